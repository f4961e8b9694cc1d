// The whole piece, start to end, as a viewer would run it: validation and its
// synchronisation checks on, the soundtrack playing into a PulseAudio sink that
// is recorded, the window resized and hidden on the way, memory watched. The
// frame probe makes frames cheap (the main render traces its top rows only):
// on lavapipe a whole frame near T = 0 can outlast the track on a busy machine,
// and a run that shows a frame or none would check little; this way many
// frames of the piece's own times run, each with every command of a frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <cmath>
#include <fstream>
#include <optional>
#include <thread>

#include <miniaudio.h>

#include "test_paths.h"
#include "x_session.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kTrackSeconds = 7370.0 * 1152.0 / 44100.0; // 192.52 s

// Resident memory of the demo, split in two. lavapipe gives every image its
// own mapping; a 1920x1080 BGRA image is one of exactly 8,294,400 bytes. Those
// are the swapchain images, whose memory the driver commits at each image's
// first present (minutes into the piece on this device), and the passes' and
// overlays' fixed images. Their residency is bounded by their number, which
// must not grow; everything else must stay flat.
constexpr unsigned long kImageBytes = 1920ul * 1080ul * 4ul;

struct Resident {
    long totalKiB = 0;
    long imagesKiB = 0;   // in mappings of one 1920x1080 image each
    int imageMappings = 0;
    long otherKiB() const { return totalKiB - imagesKiB; }
};

std::optional<Resident> residentMemory(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    Resident r;
    bool imageMapping = false, any = false;
    while (std::getline(smaps, line)) {
        unsigned long from = 0, to = 0;
        char permissions[8];
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &from, &to, permissions) == 3) {
            imageMapping = to - from == kImageBytes;
            r.imageMappings += imageMapping;
        } else if (line.rfind("Rss:", 0) == 0) {
            long kib = std::stol(line.substr(4));
            r.totalKiB += kib;
            if (imageMapping) r.imagesKiB += kib;
            any = true;
        }
    }
    if (!any) return std::nullopt;
    return r;
}

std::string hex(unsigned long window) {
    char s[32];
    std::snprintf(s, sizeof s, "0x%lx", window);
    return s;
}

size_t countValidationMessages(const std::string& output) {
    size_t count = 0;
    for (size_t at = 0; (at = output.find("Validation ", at)) != std::string::npos; ++at) {
        bool message = output.compare(at, 16, "Validation Error") == 0 ||
                       output.compare(at, 18, "Validation Warning") == 0;
        count += message;
    }
    return count;
}

std::vector<float> decodeSoundtrackMono() {
    ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 2, 44100);
    ma_decoder decoder;
    std::string path = testAssetDir() + "/soundtrack.mp3";
    if (ma_decoder_init_file(path.c_str(), &config, &decoder) != MA_SUCCESS) return {};
    std::vector<float> stereo(static_cast<size_t>(kTrackSeconds * 44100.0 + 1) * 2);
    ma_uint64 read = 0;
    ma_decoder_read_pcm_frames(&decoder, stereo.data(), stereo.size() / 2, &read);
    ma_decoder_uninit(&decoder);
    std::vector<float> mono(read);
    for (size_t i = 0; i < read; ++i) mono[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
    return mono;
}

std::vector<float> recordingMono(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<float> mono(bytes.size() / 4);
    const int16_t* s = reinterpret_cast<const int16_t*>(bytes.data());
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = (s[2 * i] + s[2 * i + 1]) / 65536.0f;
    return mono;
}

double correlation(const float* a, const float* b, size_t n) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) ab += double(a[i]) * b[i], aa += double(a[i]) * a[i], bb += double(b[i]) * b[i];
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// Where in the recording the decoded excerpt appears, and how well it matches.
// A coarse search on averaged blocks keeps the peaks; the music repeats itself,
// and a block grid that falls between the right samples can make another bar
// look as good at that coarseness, so the best few peaks are each searched
// sample by sample.
std::pair<size_t, double> locate(const std::vector<float>& recording, const std::vector<float>& excerpt) {
    constexpr size_t kBlock = 16, kCandidates = 12;
    auto decimate = [](const std::vector<float>& v) {
        std::vector<float> out(v.size() / kBlock);
        for (size_t i = 0; i < out.size(); ++i) {
            float sum = 0;
            for (size_t k = 0; k < kBlock; ++k) sum += v[i * kBlock + k];
            out[i] = sum;
        }
        return out;
    };
    std::vector<float> r = decimate(recording), e = decimate(excerpt);
    if (r.size() <= e.size() || excerpt.size() > recording.size()) return {0, 0.0};
    std::vector<double> coarse(r.size() - e.size() + 1);
    for (size_t o = 0; o < coarse.size(); ++o) coarse[o] = correlation(&r[o], e.data(), e.size());

    // Peaks: the best offsets, best first, each at least a quarter of a second
    // from every better one.
    constexpr size_t kPeakRadius = 44100 / 4 / kBlock;
    std::vector<size_t> order(coarse.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return coarse[a] > coarse[b]; });
    std::vector<size_t> peaks;
    for (size_t o : order) {
        if (peaks.size() == kCandidates) break;
        bool apart = std::all_of(peaks.begin(), peaks.end(),
                                 [&](size_t p) { return (o > p ? o - p : p - o) > kPeakRadius; });
        if (apart) peaks.push_back(o);
    }

    size_t best = 0;
    double bestScore = -2;
    for (size_t peak : peaks) {
        size_t centre = peak * kBlock;
        for (size_t o = centre > 64 ? centre - 64 : 0; o < centre + 64 && o + excerpt.size() <= recording.size(); ++o) {
            double score = correlation(&recording[o], excerpt.data(), excerpt.size());
            if (score > bestScore) bestScore = score, best = o;
        }
    }
    return {best, bestScore};
}

} // namespace

TEST(FullRun, TheWholePieceRunsCleanAndEndsWithTheTrack) {
    XvfbServer x;
    Display* d = x.connection();
    const char* pulse = std::getenv("PULSE_SERVER");
    const char* monitor = std::getenv("PENUMBRA_PULSE_MONITOR");
    std::string recordingPath = "/tmp/penumbra-full-run-" + std::to_string(getpid()) + ".raw";
    std::unique_ptr<ChildProcess> recorder;
    if (pulse && monitor)
        recorder = std::make_unique<ChildProcess>(
            std::vector<std::string>{"parec", "--device=" + std::string(monitor), "--raw", "--format=s16le",
                                     "--rate=44100", "--channels=2", "--latency-msec=20"},
            std::map<std::string, std::string>{}, recordingPath);

    FrameProbe probe;
    std::map<std::string, std::string> environment = probe.environment(x, -1, kCheapFrameRows);
    // Validation below the probe: it checks the commands as the driver gets them.
    environment["VK_INSTANCE_LAYERS"] += ":VK_LAYER_KHRONOS_validation";
    environment.insert({{"VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"},
                        {"VK_LOADER_DEBUG", "layer"}});
    auto start = Clock::now();
    ChildProcess demo({demoPath()}, environment);
    Window w = findDemoWindow(d, 120s);
    ASSERT_NE(w, 0u) << demo.output();
    auto windowShown = Clock::now();

    // Memory: sampled twice a second until the demo ends.
    std::vector<Resident> resident;
    std::mutex residentLock;
    auto samples = [&] {
        std::lock_guard<std::mutex> lock(residentLock);
        return resident;
    };
    std::jthread sampler([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (auto r = residentMemory(demo.pid())) {
                std::lock_guard<std::mutex> lock(residentLock);
                resident.push_back(*r);
            }
            std::this_thread::sleep_for(500ms);
        }
    });

    // A resized window makes the swapchain out of date; a hidden one must not
    // stop the demo either. Done at once, while start-up or the first frame
    // runs, then back to full size.
    auto xdotool = [&](const std::string& arguments) {
        return std::system(("DISPLAY=" + x.display() + " xdotool " + arguments).c_str()) == 0;
    };
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(xdotool("windowsize " + hex(w) + " 1280 720"));
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(xdotool("windowunmap " + hex(w)));
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(xdotool("windowmap " + hex(w) + " windowsize " + hex(w) + " 1920 1080"));
    ASSERT_TRUE(demo.running()) << "the demo ended after the window was resized or hidden: " << demo.output();

    while (!probe.presented() && demo.running()) std::this_thread::sleep_for(200ms);
    bool presented = demo.running();
    auto firstPresent = Clock::now();
    double firstFrameSeconds = std::chrono::duration<double>(firstPresent - windowShown).count();
    EXPECT_TRUE(presented) << "no frame was presented before the track ended (a very slow or loaded machine?)";

    // Memory is compared from just after the third presented frame on. The
    // first may still have been acquired before the window was restored; its
    // present reports the size change and the swapchain is made again for the
    // restored window, with new 1920x1080 images. By the third, that swapchain
    // has presented and every pass has run.
    while (probe.presents() < 3 && demo.running()) std::this_thread::sleep_for(200ms);
    std::this_thread::sleep_for(2s);
    size_t baselineSample = samples().size();

    auto status = demo.waitFor(std::chrono::seconds(static_cast<int>(kTrackSeconds + 120)));
    auto ended = Clock::now();
    sampler.request_stop();
    sampler.join();
    if (recorder) recorder->interrupt(), recorder->waitFor(5s);

    ASSERT_TRUE(status.has_value()) << "the demo did not end after the track";
    EXPECT_EQ(*status, 0) << demo.output();
    const size_t frames = probe.presents();
    std::printf("frames presented: %zu\n", frames);
    EXPECT_GE(frames, 3u) << probe.text();
    const std::string& output = demo.output();
    EXPECT_NE(output.find("VK_LAYER_KHRONOS_validation"), std::string::npos) << "validation was not active";
    EXPECT_EQ(countValidationMessages(output), 0u) << output.substr(0, 4000);
    // A sound server that keeps playing, however loaded the machine, was never taken as lost.
    EXPECT_EQ(output.find("sound device was lost"), std::string::npos) << output.substr(0, 4000);

    // The track ends 192.5 s after the music started, which was after the window
    // appeared and before the first frame was presented; the demo ends with it,
    // even while a frame is still rendering.
    double sinceFirstFrame = std::chrono::duration<double>(ended - windowShown).count();
    double runSeconds = std::chrono::duration<double>(ended - start).count();
    std::printf("full run: %.1f s in all, first frame after %.1f s, ended %.1f s after the window appeared\n",
                runSeconds, firstFrameSeconds, sinceFirstFrame);
    EXPECT_GE(sinceFirstFrame, kTrackSeconds - 1.0);
    EXPECT_LE(sinceFirstFrame, kTrackSeconds + 30.0) << "the demo outlasted its music";

    // Twice a second: the third frame comes well before the track ends, so
    // there are many samples to compare; without them nothing was checked.
    if (!presented || resident.size() < baselineSample + 10) {
        ADD_FAILURE() << "fewer than three frames, or the demo ended within 5 s of its third: the memory rule had nothing to compare";
    } else {
        const Resident& baseline = resident[baselineSample];
        const Resident& last = resident.back();
        auto peak = std::max_element(resident.begin(), resident.end(),
                                     [](const Resident& a, const Resident& b) { return a.totalKiB < b.totalKiB; });
        std::printf("resident memory: %ld MiB after the third frame (%ld MiB outside the %d image mappings), "
                    "%ld MiB at the end (%ld MiB outside %d), peak %ld MiB\n",
                    baseline.totalKiB / 1024, baseline.otherKiB() / 1024, baseline.imageMappings,
                    last.totalKiB / 1024, last.otherKiB() / 1024, last.imageMappings, peak->totalKiB / 1024);
        EXPECT_LE(last.otherKiB(), baseline.otherKiB() + baseline.otherKiB() / 100)
            << "resident memory outside the images grew by more than 1 %";
        EXPECT_LE(last.imageMappings, baseline.imageMappings) << "images were made and never released";
    }

    if (!recorder) {
        std::printf("no PulseAudio server: the recorded-output check was skipped\n");
        return;
    }
    // What the sink played is the soundtrack, at its own pace: one-second
    // excerpts of the decoded track, every 20 s, are found in the recording the
    // right distance apart. With lavapipe holding both cores, the sound server
    // or the playback thread is sometimes starved for a moment and the sink
    // plays a short gap (5 to 90 ms, one to five per run, measured), which
    // delays everything after it: a spacing up to 250 ms longer than the
    // track's is at pace, and all such delays together stay under a second (a
    // rate even 1 % off would add 1.6 s). Music never arrives early. A gap
    // inside an excerpt can make a repeated bar elsewhere match it better: an
    // excerpt far from where the others place the music is misplaced. Two
    // excerpts may be missing or misplaced, or spacings off pace; a wrong rate,
    // a skip, a repeat, silence or other audio fail.
    std::vector<float> recording = recordingMono(recordingPath);
    std::vector<float> track = decodeSoundtrackMono();
    ASSERT_GT(track.size(), size_t(180 * 44100));
    constexpr size_t kRate = 44100, kStride = 20 * kRate;
    constexpr double kExact = 0.010 * kRate, kLongestGaps = 0.250 * kRate, kMostDelay = 1.0 * kRate;
    struct Found {
        size_t trackAt, recordingAt;
        double lateness() const { return double(recordingAt) - double(trackAt); }
    };
    std::vector<Found> found;
    size_t excerpts = 0;
    double lowest = 1.0;
    for (size_t at = kStride; at + kRate <= track.size(); at += kStride, ++excerpts) {
        std::vector<float> excerpt(track.begin() + at, track.begin() + at + kRate);
        auto [where, score] = locate(recording, excerpt);
        lowest = std::min(lowest, score);
        if (score > 0.9) found.push_back({at, where});
        else std::printf("excerpt at %zu s: best match %.3f\n", at / kRate, score);
    }
    std::vector<Found> placed;
    if (!found.empty()) {
        std::vector<double> lateness;
        for (const Found& f : found) lateness.push_back(f.lateness());
        std::nth_element(lateness.begin(), lateness.begin() + lateness.size() / 2, lateness.end());
        const double median = lateness[lateness.size() / 2];
        for (const Found& f : found) {
            if (std::abs(f.lateness() - median) <= kMostDelay) placed.push_back(f);
            else std::printf("excerpt at %zu s matched %.3f s away from where the others place it\n",
                             f.trackAt / kRate, (f.lateness() - median) / kRate);
        }
    }
    size_t exactSpacings = 0, delayedSpacings = 0, spacings = placed.empty() ? 0 : placed.size() - 1;
    double delay = 0;
    for (size_t k = 1; k < placed.size(); ++k) {
        const double late = placed[k].lateness() - placed[k - 1].lateness();
        const double strides = double(placed[k].trackAt - placed[k - 1].trackAt) / kStride;
        const double apart = double(placed[k].recordingAt - placed[k - 1].recordingAt) / kRate;
        if (std::abs(late) <= kExact) {
            ++exactSpacings;
            continue;
        }
        const bool shortGaps = late > 0 && late <= kLongestGaps * strides;
        if (shortGaps) ++delayedSpacings, delay += late;
        std::printf("excerpts at %zu s and %zu s are %.3f s apart in the recording%s\n", placed[k - 1].trackAt / kRate,
                    placed[k].trackAt / kRate, apart, shortGaps ? " (short gaps)" : "");
    }
    const size_t atPace = exactSpacings + delayedSpacings;
    const size_t misses = (excerpts - placed.size()) + (spacings - atPace);
    std::printf("recorded %.1f s of output; %zu of %zu one-second excerpts found (lowest correlation %.3f), %zu in "
                "place; %zu of %zu spacings exact, %zu more after short gaps (%.0f ms in all)\n",
                recording.size() / double(kRate), found.size(), excerpts, lowest, placed.size(), exactSpacings,
                spacings, delayedSpacings, 1000.0 * delay / kRate);
    EXPECT_GE(found.size() + 2, excerpts) << "the sink did not play the soundtrack";
    EXPECT_LE(misses, size_t(2)) << "the music did not play at its own pace";
    EXPECT_GE(atPace, size_t(5));
    EXPECT_LE(delay, kMostDelay) << "the short gaps add up to more than a second";
    if (HasFailure()) std::printf("recording kept: %s\n", recordingPath.c_str());
    else std::remove(recordingPath.c_str());
}
