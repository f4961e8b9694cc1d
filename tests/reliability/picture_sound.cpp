#include "picture_sound.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <miniaudio.h>

#include "test_paths.h"

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ProbeTimes readProbeTimes(const std::string& path) {
    ProbeTimes times;
    std::istringstream file(readWholeFile(path));
    std::string line;
    int64_t recordedNs = 0;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string event, demoTime;
        words >> event;
        if (event == "frame") {
            ProbeTimes::Frame f{};
            words >> demoTime >> f.atNs;
            f.demoTime = std::strtod(demoTime.c_str(), nullptr);
            if (words) times.frames.push_back(f), recordedNs = f.atNs;
        } else if (event == "present") {
            ProbeTimes::Present p{};
            words >> demoTime >> p.beforeNs >> p.afterNs >> p.cpuNs >> p.wallNs >> p.liveObjects >> p.image;
            p.demoTime = std::strtod(demoTime.c_str(), nullptr);
            p.recordedNs = recordedNs;
            if (words) times.presents.push_back(p);
        } else if (event == "acquire") {
            ProbeTimes::Acquire a{};
            if (words >> a.image >> a.beforeNs >> a.afterNs) times.acquires.push_back(a);
        } else if (event == "gpu") {
            ProbeTimes::Modelled m{};
            std::string way;
            long long ns = 0, longest = 0;
            words >> demoTime >> m.width >> m.height >> way >> ns >> longest;
            m.demoTime = std::strtod(demoTime.c_str(), nullptr);
            m.traced = way == "traced";
            m.ms = double(ns) / 1e6;
            m.longestLaunchMs = double(longest) / 1e6;
            if (words) times.modelled.push_back(m);
        } else if (event == "exit") {
            int64_t at = 0;
            if (words >> at) times.exitNs = at;
        } else if (event == "exit-begun") {
            int64_t at = 0;
            if (words >> at) times.exitBegunNs = at;
        }
    }
    return times;
}

SinkRecorder::SinkRecorder(const std::string& monitor) {
    // One FIFO each: a run may record several sinks at once.
    static int recorders = 0;
    fifo_ = "/tmp/penumbra-sink-" + std::to_string(getpid()) + "-" + std::to_string(recorders++) + ".fifo";
    std::remove(fifo_.c_str());
    if (mkfifo(fifo_.c_str(), 0600) != 0) return;
    // Small fragments: each read's arrival is close to when the sink rendered it.
    parec_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"parec", "--device=" + monitor, "--raw", "--format=s16le", "--rate=44100",
                                 "--channels=2", "--latency-msec=5"},
        std::map<std::string, std::string>{}, fifo_);
    reader_ = std::thread([this] {
        int fd = open(fifo_.c_str(), O_RDONLY);
        if (fd < 0) return;
        char buffer[1 << 16];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
            const int64_t arrived = steadyNs();
            bytes_.insert(bytes_.end(), buffer, buffer + n);
            arrivals_.push_back({bytes_.size() / 4, arrived});
        }
        close(fd);
    });
}

SinkRecorder::~SinkRecorder() { stop(); }

void SinkRecorder::stop() {
    if (parec_) {
        parec_->interrupt();
        parec_->waitFor(std::chrono::seconds(5));
        parec_.reset();  // killed if it still runs, which closes the FIFO
    }
    if (reader_.joinable()) reader_.join();
    std::remove(fifo_.c_str());
}

RecordingClock SinkRecorder::clock() const {
    // The earliest arrival, less the samples before it at the nominal rate, in
    // each of many stretches; a least-squares line through those points.
    constexpr size_t kStretches = 40;
    const double nominal = 1e9 / kSoundRate;
    std::vector<std::pair<double, double>> points(kStretches, {0.0, 1e300});
    const size_t all = frames();
    if (all == 0) return {0, nominal};
    for (const auto& [frames, arrived] : arrivals_) {
        auto& p = points[std::min(kStretches - 1, frames * kStretches / all)];
        const double lead = double(arrived) - double(frames) * nominal;
        if (lead < p.second) p = {double(frames), lead};
    }
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    const double origin = points.front().second;
    for (const auto& [x, lead] : points) {
        if (lead > 1e299) continue;
        const double y = lead - origin;  // small numbers: no cancellation
        n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    if (n < 2) return {int64_t(origin), nominal};
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double intercept = (sy - slope * sx) / n;
    return {int64_t(std::llround(origin + intercept)), nominal + slope};
}

std::vector<float> SinkRecorder::mono() const {
    std::vector<float> m(bytes_.size() / 4);
    const int16_t* s = reinterpret_cast<const int16_t*>(bytes_.data());
    for (size_t i = 0; i < m.size(); ++i) m[i] = (s[2 * i] + s[2 * i + 1]) / 65536.0f;
    return m;
}

std::optional<double> sinkLatencySeconds(const std::string& sink) {
    FILE* p = popen("pactl list sinks 2>/dev/null", "r");
    if (!p) return std::nullopt;
    std::optional<double> latency;
    bool named = sink.empty();
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        double usec = 0;
        char name[256];
        if (std::sscanf(line, " Name: %255s", name) == 1) named = sink.empty() || sink == name;
        if (named && !latency && std::sscanf(line, " Latency: %lf usec", &usec) == 1) latency = usec / 1e6;
    }
    pclose(p);
    return latency;
}

std::vector<float> decodeSoundtrackMono() {
    ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 2, kSoundRate);
    ma_decoder decoder;
    std::string path = testAssetDir() + "/soundtrack.mp3";
    if (ma_decoder_init_file(path.c_str(), &config, &decoder) != MA_SUCCESS) return {};
    ma_uint64 length = 0;
    ma_decoder_get_length_in_pcm_frames(&decoder, &length);
    ma_decoder_seek_to_pcm_frame(&decoder, 0);
    std::vector<float> stereo(length * 2);
    ma_uint64 read = 0;
    ma_decoder_read_pcm_frames(&decoder, stereo.data(), length, &read);
    ma_decoder_uninit(&decoder);
    std::vector<float> mono(read);
    for (size_t i = 0; i < read; ++i) mono[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
    return mono;
}

namespace {

// A recorded window of about 93 ms is placed in the track within 0.35 s of
// where the picture is: far more than the bounds, far less than the bars and
// beats the music repeats. Coarse on sums of 8 samples, then sample by sample
// around the best few coarse peaks.
constexpr size_t kWindow = 4096, kBlock = 8, kCoarsePeaks = 4, kRefine = 12;
constexpr double kSearchSeconds = 0.35;
constexpr double kFound = 0.9;       // a match of the right music scores above 0.99
constexpr double kQuiet = 0.001;     // RMS below which a window of the track cannot be placed (fade in/out)
constexpr double kCheckEvery = 1.0;  // seconds of the run between checked moments
// Playback gaps last 5 to 90 ms here: a window spoilt by one is tried again
// 0.1 s later, up to 0.5 s from the moment.
constexpr double kGapStep = 0.1, kMoveSeconds = 0.5;
// The track fades in over its first second and out over its last: from 0.4 s
// in it is loud enough to place (RMS 0.0056 there), and only until 0.87 s
// before its end (RMS 0.00135 a second before it, 0.00100 there). So the
// fade-out's moment is the first frame of the last second whose window is
// loud enough, not a fixed time: a slow frame there would skip past it.
constexpr double kFadeInPlaced = 0.4, kLastSecond = 1.0;

std::vector<float> blockSums(const float* v, size_t n) {
    std::vector<float> out(n / kBlock);
    for (size_t i = 0; i < out.size(); ++i) {
        float sum = 0;
        for (size_t k = 0; k < kBlock; ++k) sum += v[i * kBlock + k];
        out[i] = sum;
    }
    return out;
}

double dot(const float* a, const float* b, size_t n) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) s0 += a[i] * b[i], s1 += a[i + 1] * b[i + 1], s2 += a[i + 2] * b[i + 2], s3 += a[i + 3] * b[i + 3];
    for (; i < n; ++i) s0 += a[i] * b[i];
    return s0 + s1 + s2 + s3;
}

double correlation(const float* a, const float* b, size_t n) {
    double ab = dot(a, b, n), aa = dot(a, a, n), bb = dot(b, b, n);
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

struct Track {
    const std::vector<float>& samples;
    std::vector<float> coarse;
    std::vector<double> coarseEnergy;  // prefix sums of squares
};

// Where in the track the window is heard, searched around the expected sample.
struct Match {
    size_t at = 0;
    double score = -2;
};
Match place(const Track& track, const float* window, size_t expected) {
    const size_t radius = size_t(kSearchSeconds * kSoundRate);
    const size_t from = expected > radius ? expected - radius : 0;
    const size_t to = std::min(expected + radius, track.samples.size() - kWindow);
    if (from >= to) return {};
    std::vector<float> w = blockSums(window, kWindow);
    const double ww = dot(w.data(), w.data(), w.size());
    if (ww <= 0) return {};
    std::vector<std::pair<double, size_t>> coarse;
    for (size_t o = from / kBlock; o <= to / kBlock && o + w.size() <= track.coarse.size(); ++o) {
        double tt = track.coarseEnergy[o + w.size()] - track.coarseEnergy[o];
        double score = tt > 0 ? dot(&track.coarse[o], w.data(), w.size()) / std::sqrt(ww * tt) : 0.0;
        coarse.push_back({score, o * kBlock});
    }
    std::sort(coarse.begin(), coarse.end(), [](auto& a, auto& b) { return a.first > b.first; });
    Match best;
    std::vector<size_t> tried;
    for (const auto& [score, centre] : coarse) {
        if (tried.size() == kCoarsePeaks) break;
        if (std::any_of(tried.begin(), tried.end(),
                        [&](size_t t) { return (t > centre ? t - centre : centre - t) < kSoundRate / 20; }))
            continue;
        tried.push_back(centre);
        for (size_t o = centre > kRefine ? centre - kRefine : 0; o <= centre + kRefine && o + kWindow <= track.samples.size(); ++o) {
            double s = correlation(&track.samples[o], window, kWindow);
            // Equal scores: the place nearer the expected one.
            auto distance = [&](size_t at) { return at > expected ? at - expected : expected - at; };
            if (s > best.score + 1e-6 || (s > best.score - 1e-6 && distance(o) < distance(best.at))) best = {o, s};
        }
    }
    return best;
}

double rms(const float* v, size_t n) { return std::sqrt(dot(v, v, n) / double(n)); }

} // namespace

std::string SyncCheck::summary() const {
    std::vector<double> offsets;
    for (const Moment& m : moments)
        if (m.found) offsets.push_back(m.offset());
    if (offsets.empty()) return "no moment placed";
    std::sort(offsets.begin(), offsets.end());
    char s[320];
    std::snprintf(s, sizeof s,
                  "%zu moments placed (%zu a little later, past a playback gap; %zu after a slow frame), %zu quiet; "
                  "sound against picture: median %+.1f ms, min %+.1f ms, max %+.1f ms",
                  offsets.size(), moved, slowed, quiet, 1000 * offsets[offsets.size() / 2], 1000 * offsets.front(),
                  1000 * offsets.back());
    return s;
}

std::string SyncCheck::series() const {
    std::string s;
    for (size_t k = 0; k < moments.size(); k += 10) {
        char one[32];
        std::snprintf(one, sizeof one, "%s%.0f:%+.0f", s.empty() ? "" : " ", moments[k].pictureTime,
                      moments[k].found ? 1000 * moments[k].offset() : 9999.0);
        s += one;
    }
    return s;
}

namespace {

// The moments of a run checked against the recordings, each placed in the one
// that holds the music then; the checks common to a whole piece and a stretch.
SyncCheck checkMoments(const std::vector<ProbeTimes::Present>& presents,
                       const std::vector<HeardRecording>& recordings, const std::vector<float>& trackSamples) {
    SyncCheck check;
    if (presents.empty() || trackSamples.size() < kWindow) {
        check.faults.push_back("nothing presented or no track");
        return check;
    }
    Track track{trackSamples, blockSums(trackSamples.data(), trackSamples.size()), {}};
    track.coarseEnergy.assign(track.coarse.size() + 1, 0.0);
    for (size_t i = 0; i < track.coarse.size(); ++i)
        track.coarseEnergy[i + 1] = track.coarseEnergy[i] + double(track.coarse[i]) * track.coarse[i];
    const double trackSeconds = double(trackSamples.size()) / kSoundRate;

    // Too quiet to place: the track's window at a demo time.
    auto quietAt = [&](double demoTime) {
        const size_t at = size_t(std::max(0.0, demoTime * kSoundRate));
        return at + kWindow > trackSamples.size() || rms(&trackSamples[at], kWindow) < kQuiet;
    };
    // The moments: a frame appearing once a second of the run, the first frame
    // late enough into the fade-in, and the first frame of the last second
    // loud enough to be placed.
    std::vector<size_t> checked;
    for (size_t k = 0; k < presents.size(); ++k)
        if (checked.empty() || presents[k].afterNs >= presents[checked.back()].afterNs + int64_t(kCheckEvery * 1e9))
            checked.push_back(k);
    auto fadeIn = std::find_if(presents.begin(), presents.end(), [&](auto& p) { return p.demoTime >= kFadeInPlaced; });
    auto fadeOut = std::find_if(presents.begin(), presents.end(), [&](auto& p) {
        return p.demoTime >= trackSeconds - kLastSecond && !quietAt(p.demoTime);
    });
    for (auto edge : {fadeIn, fadeOut})
        if (edge != presents.end()) checked.push_back(size_t(edge - presents.begin()));
    std::sort(checked.begin(), checked.end());
    checked.erase(std::unique(checked.begin(), checked.end()), checked.end());

    auto fault = [&](const char* format, double a, double b = 0, double c = 0) {
        char s[240];
        std::snprintf(s, sizeof s, format, a, b, c);
        if (check.faults.size() < 12) check.faults.push_back(s);
    };
    for (size_t k : checked) {
        const double expectedTime = presents[k].demoTime;
        if (quietAt(expectedTime)) {
            ++check.quiet;
            continue;
        }
        // A playback gap inside the window (the sound server starved for a
        // moment) spoils the match: then a frame appearing a little later,
        // up to kMoveSeconds, stands for the moment.
        SyncCheck::Moment m{};
        bool covered = false;  // the recording reaches the moment
        for (size_t j = k; j < presents.size() && presents[j].afterNs <= presents[k].afterNs + int64_t(kMoveSeconds * 1e9);
             ++j) {
            const ProbeTimes::Present& p = presents[j];
            const size_t near = size_t(std::max(0.0, p.demoTime * kSoundRate));
            if (near + kWindow > trackSamples.size()) break;
            // The frame is on the screen once its present has returned.
            Match match;
            size_t placedIn = 0;
            bool reached = false;
            for (size_t r = 0; r < recordings.size(); ++r) {
                const HeardRecording& recording = recordings[r];
                const int64_t at = int64_t(std::llround(recording.heard.frameAt(p.afterNs)));
                if (at < 0 || size_t(at) + kWindow > recording.samples.size()) continue;
                reached = true;
                Match here = place(track, &recording.samples[size_t(at)], near);
                if (here.score > match.score) match = here, placedIn = r;
            }
            if (!reached) break;
            covered = true;
            if (j == k || match.score > m.score) {
                m = {p.demoTime, double(match.at) / kSoundRate, match.score, match.score >= kFound,
                     std::max(0.0, double(p.afterNs - p.recordedNs) / 1e9 - kHomeFrame), placedIn};
            }
            if (m.found) {
                check.moved += j != k;
                break;
            }
            // Past the gap: about a window later.
            while (j + 1 < presents.size() && presents[j + 1].afterNs < p.afterNs + int64_t(kGapStep * 1e9)) ++j;
        }
        check.moments.push_back(m);
        if (!covered)
            fault("at demo time %.2f s the recording has nothing (it covers %.1f s)", expectedTime,
                  double(recordings.front().samples.size()) / kSoundRate);
        else if (!m.found)
            fault("at demo time %.2f s the music heard is not the track within %.2f s of it (best match %.3f; "
                  "silence scores -2)",
                  expectedTime, kSearchSeconds, m.score);
        else if (m.offset() > kMostSoundAhead + m.slowFrame || m.offset() < -kMostSoundBehind)
            ++check.beyondBounds, fault("at demo time %.2f s the sound is %+.0f ms from the picture (track at %.3f s)", m.pictureTime,
                  1000 * m.offset(), m.heardTime);
        check.slowed += m.found && m.offset() > kMostSoundAhead && m.offset() <= kMostSoundAhead + m.slowFrame;
    }
    // Stalls of a loaded machine are occasional; a picture always late is a
    // fault of the loop, not the machine's.
    if (check.slowed > kMostSlowed)
        fault("%.0f moments were ahead of the picture by more than the bound, each after a slow frame",
              double(check.slowed));
    return check;
}

} // namespace

SyncCheck checkPictureAgainstSound(const std::vector<ProbeTimes::Present>& presents,
                                   const std::vector<float>& recording, const RecordingClock& heard,
                                   const std::vector<float>& trackSamples) {
    SyncCheck check = checkMoments(presents, {{recording, heard}}, trackSamples);
    if (presents.empty() || trackSamples.size() < kWindow) return check;
    const double trackSeconds = double(trackSamples.size()) / kSoundRate;
    auto fault = [&](const char* format, double a) {
        char s[240];
        std::snprintf(s, sizeof s, format, a);
        if (check.faults.size() < 12) check.faults.push_back(s);
    };
    // The whole piece: its first and last seconds too.
    auto placed = [&](auto predicate) {
        return std::any_of(check.moments.begin(), check.moments.end(),
                           [&](const SyncCheck::Moment& m) { return m.found && predicate(m.pictureTime); });
    };
    if (!placed([](double t) { return t <= 1.0; })) fault("no moment of the first second was placed", 0);
    if (!placed([&](double t) { return t >= trackSeconds - kLastSecond; }))
        fault("no moment of the last second was placed", 0);
    if (check.moments.size() < size_t(trackSeconds / kCheckEvery) * 9 / 10)
        fault("only %.0f moments checked", double(check.moments.size()));
    return check;
}

SyncCheck checkPictureAgainstSoundOnSinks(const std::vector<ProbeTimes::Present>& presents,
                                          const std::vector<HeardRecording>& recordings,
                                          const std::vector<float>& trackSamples) {
    SyncCheck check = checkMoments(presents, recordings, trackSamples);
    if (presents.empty() || recordings.empty()) return check;
    const double seconds = double(presents.back().afterNs - presents.front().afterNs) / 1e9;
    if (double(check.moments.size()) < seconds / kCheckEvery * 0.9) {
        char s[120];
        std::snprintf(s, sizeof s, "only %zu moments checked over %.1f s", check.moments.size(), seconds);
        check.faults.push_back(s);
    }
    return check;
}
