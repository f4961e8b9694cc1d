// The whole piece, start to end, as a viewer with a mid-range ray-tracing GPU
// would run it: the frame probe's fast frames (every launch one invocation)
// let the demo run at tens of frames a second here, every command of every
// frame still recorded, validated with synchronisation validation on and
// presented at the piece's own times; the probe's model of a mid-range GPU
// times every frame (its timestamps, and its fence at the model's pace), and
// the demo chooses its picture from those times. The soundtrack plays into a PulseAudio sink that is
// recorded; the window is resized and hidden on the way; memory, descriptors,
// threads and Vulkan objects are watched; the music heard is compared with the
// picture shown once a second.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "picture_sound.h"
#include "run_checks.h"
#include "strict_device_session.h"
#include "test_paths.h"
#include "x_session.h"

using namespace std::chrono_literals;

namespace {

constexpr double kTrackSeconds = 7370.0 * 1152.0 / 44100.0; // 192.52 s

// Frames from which nothing may grow: by then every pass, the swapchain made
// again for the restored window and the validation layer's tracking have run.
constexpr size_t kSettledFrames = 100;

// What the process holds, from /proc.
struct Holdings {
    int64_t atNs = 0;
    long residentKiB = 0;
    long descriptors = 0;
    long threads = 0;
};

std::optional<Holdings> holdings(pid_t pid) {
    Holdings h;
    h.atNs = steadyNs();
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) h.residentKiB = std::stol(line.substr(6));
        if (line.rfind("Threads:", 0) == 0) h.threads = std::stol(line.substr(8));
    }
    DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!fds) return std::nullopt;
    while (dirent* entry = readdir(fds)) h.descriptors += entry->d_name[0] != '.';
    closedir(fds);
    if (h.residentKiB == 0 || h.threads == 0) return std::nullopt;
    return h;
}

std::string hex(unsigned long window) {
    char s[32];
    std::snprintf(s, sizeof s, "0x%lx", window);
    return s;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// The demo at a GPU's pace on a fresh server, its timings in a file of its own.
struct FastDemo {
    FrameProbe probe;
    ValidationSettings validation;
    std::string timesPath;
    std::map<std::string, std::string> environment;

    FastDemo(const XvfbServer& x, bool validated, const std::string& gpuClass = kExactCapableGpu) {
        static int serial = 0;
        timesPath = "/tmp/penumbra-times-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".log";
        std::remove(timesPath.c_str());
        environment = probe.environment(x, -1, 0, gpuClass);
        environment["PENUMBRA_PROBE_FAST_FRAMES"] = "1";
        environment["PENUMBRA_PROBE_TIMES"] = timesPath;
        if (validated) {
            // Validation below the probe: it checks the commands as the driver gets them.
            environment["VK_INSTANCE_LAYERS"] += ":VK_LAYER_KHRONOS_validation";
            validation.addTo(environment);
        }
    }
    ~FastDemo() { std::remove(timesPath.c_str()); }
};

// The steady-clock moment the demo clock was at zero: a frame's uniforms are
// recorded just after its clock read, so each frame gives an upper bound; the
// earliest of the frames near the end is the closest.
int64_t clockOriginNs(const std::vector<ProbeTimes::Frame>& frames, size_t last) {
    int64_t origin = INT64_MAX;
    for (size_t k = frames.size() > last ? frames.size() - last : 0; k < frames.size(); ++k)
        origin = std::min(origin, frames[k].atNs - int64_t(std::llround(frames[k].demoTime * 1e9)));
    return origin;
}

// The picture chosen over the piece, from the GPU model's frames: settled by
// 3 s into the piece (the opening is dark; the picture of 3 s held for the
// next 10 s), at most 6 changes in any minute after that, and at least 95 % of
// the frames within the 60 Hz budget; where even the lowest step's frames are
// over it (a GPU that cannot hold 60 Hz at any size), every frame after
// settling at the lowest step.
struct PictureChoice {
    std::string summary;
    std::vector<std::string> faults;
};

PictureChoice checkPictureChoice(const std::vector<ProbeTimes::Modelled>& modelled) {
    constexpr double kSettleSeconds = 3.0, kHeldSeconds = 10.0, kBudgetMs = 1000.0 / 60.0;
    constexpr size_t kMostChangesInAMinute = 6;
    constexpr double kLeastShareWithinBudget = 0.95;
    PictureChoice result;
    std::vector<double> changesAt;
    for (size_t k = 1; k < modelled.size(); ++k)
        if (!modelled[k].samePicture(modelled[k - 1])) changesAt.push_back(modelled[k].demoTime);
    size_t mostInAMinute = 0, afterSettling = 0, withinBudget = 0, atLowest = 0, whileSettling = 0;
    for (size_t k = 0; k < changesAt.size(); ++k) {
        if (changesAt[k] < kSettleSeconds) continue;
        whileSettling += changesAt[k] < kSettleSeconds + kHeldSeconds;
        size_t inMinute = 0;
        for (size_t j = k; j < changesAt.size() && changesAt[j] < changesAt[k] + 60.0; ++j) ++inMinute;
        mostInAMinute = std::max(mostInAMinute, inMinute);
    }
    for (const auto& m : modelled) {
        if (m.demoTime < kSettleSeconds) continue;
        ++afterSettling;
        withinBudget += m.ms <= kBudgetMs;
        atLowest += m.width == 640 && m.height == 360;
    }
    std::string pictures;
    for (size_t k = 0; k < modelled.size(); ++k)
        if (k == 0 || !modelled[k].samePicture(modelled[k - 1])) {
            char line[96];
            std::snprintf(line, sizeof line, "%ux%u %s from %.2f s (%.1f ms); ", modelled[k].width,
                          modelled[k].height, modelled[k].traced ? "traced" : "walk", modelled[k].demoTime,
                          modelled[k].ms);
            pictures += line;
        }
    const double share = afterSettling ? double(withinBudget) / double(afterSettling) : 0.0;
    char line[200];
    std::snprintf(line, sizeof line, "%zu changes, at most %zu in a minute after %.0f s; %.1f %% of %zu frames within %.1f ms",
                  changesAt.size(), mostInAMinute, kSettleSeconds, 100 * share, afterSettling, kBudgetMs);
    result.summary = pictures + line;
    if (afterSettling == 0) result.faults.push_back("no frame after the opening seconds");
    if (whileSettling > 0)
        result.faults.push_back("not settled by 3 s: " + std::to_string(whileSettling) + " changes in the next 10 s");
    if (mostInAMinute > kMostChangesInAMinute)
        result.faults.push_back("the picture changed " + std::to_string(mostInAMinute) + " times in a minute");
    if (share < kLeastShareWithinBudget && atLowest != afterSettling)
        result.faults.push_back("frames over the budget while a smaller picture was there to take: " +
                                std::to_string(afterSettling - withinBudget) + " of " + std::to_string(afterSettling) +
                                " over, " + std::to_string(afterSettling - atLowest) + " above the lowest step");
    return result;
}

// Nothing grows per frame: from the settled frame to the end, no more
// descriptors, threads or live Vulkan objects, and resident memory within a
// bound far below a leak of a page a frame over the whole piece.
void expectNothingGrows(const std::vector<ProbeTimes::Present>& presents, size_t settled,
                        const std::vector<Holdings>& samples) {
    ASSERT_LT(settled, presents.size());
    long mostLive = 0;
    for (size_t k = settled; k < presents.size(); ++k) mostLive = std::max(mostLive, presents[k].liveObjects);
    EXPECT_EQ(mostLive, presents[settled].liveObjects) << "live Vulkan objects grew";
    auto baseline = std::find_if(samples.begin(), samples.end(),
                                 [&](const Holdings& h) { return h.atNs >= presents[settled].afterNs; });
    ASSERT_TRUE(baseline != samples.end() && samples.end() - baseline > 10) << "too few samples to compare";
    const Holdings& last = samples.back();
    long mostDescriptors = 0, mostThreads = 0;
    for (auto h = baseline; h != samples.end(); ++h)
        mostDescriptors = std::max(mostDescriptors, h->descriptors), mostThreads = std::max(mostThreads, h->threads);
    const size_t framesCompared = presents.size() - settled;
    const double growthKiB = double(last.residentKiB - baseline->residentKiB);
    std::printf("from frame %zu to the end (%zu frames): resident %ld -> %ld MiB (%+.0f KiB, %+.1f bytes a frame); "
                "descriptors %ld -> %ld (most %ld); threads %ld -> %ld (most %ld); live Vulkan objects %ld\n",
                settled, framesCompared, baseline->residentKiB / 1024, last.residentKiB / 1024, growthKiB,
                1024 * growthKiB / double(framesCompared), baseline->descriptors, last.descriptors, mostDescriptors,
                baseline->threads, last.threads, mostThreads, presents[settled].liveObjects);
    // A descriptor or thread may come and go (the driver's or the sound
    // server's client's own); what stays open at the end must not be more.
    constexpr long kPassing = 2;
    EXPECT_LE(last.descriptors, baseline->descriptors) << "open file descriptors grew";
    EXPECT_LE(last.threads, baseline->threads) << "threads grew";
    EXPECT_LE(mostDescriptors, baseline->descriptors + kPassing) << "open file descriptors grew on the way";
    EXPECT_LE(mostThreads, baseline->threads + kPassing) << "threads grew on the way";
    // Allocators and the driver settle in steps, and one of lavapipe's threads'
    // malloc arena creeps by 15 to 35 KiB a second of play whatever the demo
    // does (measured alike on the build before the picture ladder): up to
    // 5 MiB over the piece. 8 MiB over thousands of frames is about a kilobyte
    // a frame, where a leak of one page a frame would be 30 MiB or more even at
    // a slow GPU's pace. (Over a few hundred frames it catches only larger
    // leaks, an image a frame; live objects catch the rest.)
    constexpr double kMostGrowthKiB = 8192;
    EXPECT_LE(growthKiB, kMostGrowthKiB) << "resident memory grew";

}

// Twice a second (or as often as asked) until stopped: what the process holds.
class HoldingsSampler {
public:
    HoldingsSampler(pid_t pid, std::chrono::milliseconds period, std::function<void(int tick)> alsoEachTick = {})
        : thread_([=, this](std::stop_token stop) {
              for (int tick = 0; !stop.stop_requested(); ++tick) {
                  if (auto h = holdings(pid)) {
                      std::lock_guard<std::mutex> lock(lock_);
                      samples_.push_back(*h);
                  }
                  if (alsoEachTick) alsoEachTick(tick);
                  std::this_thread::sleep_for(period);
              }
          }) {}
    // Stops sampling; the samples so far.
    std::vector<Holdings> stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        return samples_;
    }

private:
    std::mutex lock_;
    std::vector<Holdings> samples_;
    std::jthread thread_;
};

} // namespace

TEST(FullRun, TheWholePieceAtSpeedRunsCleanInStepWithItsMusicAndEndsWithTheTrack) {
    const char* monitor = std::getenv("PENUMBRA_PULSE_MONITOR");
    ASSERT_TRUE(std::getenv("PULSE_SERVER") && monitor)
        << "no PulseAudio server: run under tests/audio/with-pulseaudio (the ctest entry does)";
    XvfbServer x;
    Display* d = x.connection();
    SinkRecorder recorder(monitor);

    // Mid-range: by the cost table its model holds the lowest step at 60 Hz
    // (the 640x360 walk, 14.9 ms a frame).
    FastDemo fast(x, /*validated=*/true, kMidRangeGpu);
    ChildProcess demo({demoPath()}, fast.environment);
    Window w = findDemoWindow(d, 120s);
    ASSERT_NE(w, 0u) << demo.output();

    // Twice a second until the demo ends: what the process holds; every few
    // seconds the sink's latency.
    std::vector<double> sinkLatencies;
    HoldingsSampler sampler(demo.pid(), 500ms, [&](int tick) {
        if (tick % 10 == 0)
            if (auto latency = sinkLatencySeconds()) sinkLatencies.push_back(*latency);
    });

    // A resized window makes the swapchain out of date; a hidden one must not
    // stop the demo either. Done while start-up or the first frames run, then
    // back to full size.
    auto xdotool = [&](const std::string& arguments) {
        return std::system(("DISPLAY=" + x.display() + " xdotool " + arguments).c_str()) == 0;
    };
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(xdotool("windowsize " + hex(w) + " 1280 720"));
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(xdotool("windowunmap " + hex(w)));
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(xdotool("windowmap " + hex(w) + " windowsize " + hex(w) + " 1920 1080"));
    const int64_t restoredNs = steadyNs();
    ASSERT_TRUE(demo.running()) << "the demo ended after the window was resized or hidden: " << demo.output();

    auto status = demo.waitFor(std::chrono::seconds(static_cast<int>(kTrackSeconds + 120)));
    const int64_t reapedNs = steadyNs();
    const std::vector<Holdings> samples = sampler.stop();
    recorder.stop();

    ASSERT_TRUE(status.has_value()) << "the demo did not end after the track";
    EXPECT_EQ(*status, 0) << demo.output().substr(0, 4000);
    const std::string& output = demo.output();
    EXPECT_TRUE(validationWasActive(output));
    EXPECT_EQ(validationMessages(output), 0u) << output.substr(0, 4000);
    // A sound server that keeps playing, however loaded the machine, was never taken as lost.
    EXPECT_EQ(output.find("sound device was lost"), std::string::npos) << output.substr(0, 4000);

    const ProbeTimes times = readProbeTimes(fast.timesPath);
    const auto& presents = times.presents;
    ASSERT_GT(presents.size(), kSettledFrames) << "too few frames to compare anything";

    // The pace: validated frames over the piece, and each frame's own CPU work.
    const double presentingSeconds = double(presents.back().afterNs - presents.front().afterNs) / 1e9;
    const double rate = double(presents.size() - 1) / presentingSeconds;
    std::vector<double> cpuMs, wallMs, intervalsMs;
    for (size_t k = kSettledFrames; k < presents.size(); ++k) {
        cpuMs.push_back(double(presents[k].cpuNs) / 1e6);
        wallMs.push_back(double(presents[k].wallNs) / 1e6);
        intervalsMs.push_back(double(presents[k].afterNs - presents[k - 1].afterNs) / 1e6);
    }
    std::printf("frames presented: %zu over %.1f s, %.1f a second (validated); frame interval median %.1f ms, "
                "p99 %.1f ms\n",
                presents.size(), presentingSeconds, rate, quantile(intervalsMs, 0.5), quantile(intervalsMs, 0.99));
    std::printf("CPU time of one frame's recording, submission and present (main thread, validation included): "
                "median %.3f ms, p99 %.3f ms; wall time median %.3f ms, p99 %.3f ms\n",
                quantile(cpuMs, 0.5), quantile(cpuMs, 0.99), quantile(wallMs, 0.5), quantile(wallMs, 0.99));
    // An image comes back from the presentation engine once shown: no wait
    // there means each present reached the screen before the next frame's.
    std::vector<double> acquireMs;
    for (const auto& a : times.acquires) acquireMs.push_back(double(a.afterNs - a.beforeNs) / 1e6);
    std::printf("acquire waited: median %.3f ms, p99 %.3f ms\n", quantile(acquireMs, 0.5), quantile(acquireMs, 0.99));
    // A real GPU's frames: every per-frame path runs thousands of times.
    EXPECT_GE(presents.size(), 2000u) << "fewer validated frames than the run is meant to exercise";

    // The end: the loop's own check ends the demo at the first clock read at
    // or past the end of the track. No frame is recorded for a time at or
    // past it, and the process ends within one frame of it: a frame's
    // interval, plus up to one playback period (25 ms through PulseAudio) by
    // which the clock, which moves a period at a time, can pass the end.
    ASSERT_FALSE(times.frames.empty());
    ASSERT_TRUE(times.exitNs.has_value()) << "the probe saw no exit";
    const ProbeTimes::Frame& lastFrame = times.frames.back();
    // The clock at the end of the track reads exactly its length, as a float.
    const double endTime = double(static_cast<float>(kTrackSeconds));
    const size_t framesAfterEnd = size_t(std::count_if(times.frames.begin(), times.frames.end(),
                                                       [&](auto& f) { return f.demoTime >= endTime; }));
    EXPECT_EQ(framesAfterEnd, 0u) << "frames were recorded after the track had ended";
    const int64_t trackEndNs = clockOriginNs(times.frames, 60) + int64_t(kTrackSeconds * 1e9);
    const double lastInterval = double(*times.exitNs - lastFrame.atNs) / 1e9;
    const double endLate = double(*times.exitNs - trackEndNs) / 1e9;
    const double stopSeconds = double(reapedNs - *times.exitNs) / 1e9;
    const double oneFrame = quantile(intervalsMs, 0.99) / 1e3;
    std::printf("end: last frame at demo time %.3f s, %zu after the end; the process ended %+.1f ms from the end of the track, "
                "%.1f ms after the last frame's clock read; gone %.0f ms later\n",
                lastFrame.demoTime, framesAfterEnd, 1000 * endLate, 1000 * lastInterval, 1000 * stopSeconds);
    constexpr double kPlaybackPeriod = 0.025;
    EXPECT_LE(endLate, oneFrame + kPlaybackPeriod) << "the demo outlasted its music";
    EXPECT_GE(endLate, -kPlaybackPeriod) << "the demo ended before its music";
    // Stopping a process of 700 MiB and a dozen threads, seen by a 10 ms poll.
    constexpr double kStopSeconds = 3.0;
    EXPECT_LE(stopSeconds, kStopSeconds) << "the process took long to go after it ended";

    // Nothing grows per frame: from the settled frame (and the restored window)
    // to the end, no more descriptors, threads or live Vulkan objects, and
    // resident memory within a bound far below a leak of a page a frame.
    const size_t settled = size_t(std::find_if(presents.begin() + kSettledFrames, presents.end(),
                                               [&](auto& p) { return p.afterNs > restoredNs + 2'000'000'000; }) -
                                  presents.begin());
    ASSERT_LT(settled + 100, presents.size()) << "the demo ended too soon after the window was restored";
    expectNothingGrows(presents, settled, samples);

    // The picture the demo chose on the mid-range GPU (checkPictureChoice),
    // and the check itself on the run's own timings tampered with.
    {
        const auto& modelled = times.modelled;
        ASSERT_GT(modelled.size(), kSettledFrames) << "the GPU model timed no frames";
        const PictureChoice choice = checkPictureChoice(modelled);
        std::printf("mid-range GPU model: %s\n", choice.summary.c_str());
        for (const std::string& fault : choice.faults) ADD_FAILURE() << fault;

        auto tampered = [&](auto change) {
            std::vector<ProbeTimes::Modelled> m = modelled;
            for (auto& f : m) change(f);
            return m;
        };
        const struct {
            const char* name;
            std::vector<ProbeTimes::Modelled> modelled;
        } tampers[] = {
            {"a change every 5 s", tampered([](auto& f) { f.width = int(f.demoTime / 5) % 2 ? 960 : 640; })},
            // Another picture than the run's own until 5 s, whichever it settled on.
            {"still climbing at 5 s", tampered([](auto& f) { f.width = f.demoTime < 5 ? f.width + 320 : f.width; })},
            {"over the budget above the lowest step", tampered([](auto& f) {
                 f.width = 1280, f.height = 720, f.ms = 20;
             })},
        };
        for (const auto& t : tampers) {
            const PictureChoice c = checkPictureChoice(t.modelled);
            std::printf("tampered, %s: %s\n", t.name, c.faults.empty() ? "ACCEPTED" : c.faults.front().c_str());
            EXPECT_FALSE(c.faults.empty()) << t.name;
        }
    }

    // Picture against sound. The recording is timed when the sink rendered each
    // sample; the sink plays it its own latency later, which belongs to the
    // system under test, as do the device's buffer and the present.
    const std::vector<float> track = decodeSoundtrackMono();
    ASSERT_GT(track.size(), size_t(180 * kSoundRate));
    const std::vector<float> recording = recorder.mono();
    ASSERT_GT(recording.size(), size_t(180 * kSoundRate)) << "the recording is short";
    const double sinkLatency = sinkLatencies.empty() ? 0.0 : quantile(sinkLatencies, 0.5);
    EXPECT_FALSE(sinkLatencies.empty()) << "the sink's latency could not be read";
    RecordingClock heard = recorder.clock();
    heard.firstNs += int64_t(sinkLatency * 1e9);
    SyncCheck sync = checkPictureAgainstSound(presents, recording, heard, track);
    std::printf("picture against sound (sink latency %.1f ms; the sink's clock %+.3f %% from the steady clock): %s\n",
                1000 * sinkLatency, 100.0 * (1e9 / heard.nsPerFrame / kSoundRate - 1.0), sync.summary().c_str());
    std::printf("offsets by demo time (s:ms): %s\n", sync.series().c_str());
    for (const std::string& fault : sync.faults) ADD_FAILURE() << fault;

    // The check itself, on this run's own log and recording tampered with:
    // each fault must be rejected, and the bounds must bite at their edges.
    struct Tamper {
        const char* name;
        std::vector<ProbeTimes::Present> presents;
        std::vector<float> recording;
        bool accepted;
        // Moved to a bound's edge: outside, a moment beyond the bound; inside,
        // none (and accepted, unless the moved run leans on the slow frames'
        // allowance more often than allowed, a rule of its own).
        bool atAnEdge = false;
    };
    const size_t middle = recording.size() / 2;
    auto withSilence = [&](size_t at, double seconds) {
        std::vector<float> r = recording;
        r.insert(r.begin() + at, size_t(seconds * kSoundRate), 0.0f);
        return r;
    };
    // Of a check's placed moments, the one nearest a bound: the most ahead
    // (less the slow frame's allowance it has) or the most behind.
    auto nearestBound = [](const SyncCheck& check, bool aheadBound) {
        double most = aheadBound ? -1.0 : 1.0;
        for (const SyncCheck::Moment& m : check.moments)
            if (m.found) most = aheadBound ? std::max(most, m.offset() - m.slowFrame) : std::min(most, m.offset());
        return most;
    };
    // Every frame showing a demo time this much earlier: the sound that much
    // further ahead at every moment (behind where negative). The recording
    // stays as it was, and so does every window placed in it, gaps and all:
    // each moment's offset moves by exactly this much. Moved so that the
    // run's one moment nearest a bound lies just outside it (rejected) or
    // just inside it (accepted).
    auto picturesEarlier = [&](double seconds) {
        std::vector<ProbeTimes::Present> moved = presents;
        for (auto& p : moved) p.demoTime -= seconds;
        return moved;
    };
    const double mostAhead = nearestBound(sync, true), mostBehind = nearestBound(sync, false);
    std::vector<ProbeTimes::Present> slowClock = presents;
    for (auto& p : slowClock) p.demoTime *= 0.995;
    std::vector<float> skipped = recording;
    skipped.erase(skipped.begin() + middle, skipped.begin() + middle + kSoundRate);
    const Tamper tampers[] = {
        {"sound 100 ms late throughout", presents, withSilence(0, 0.100), false},
        {"a clock 0.5 % slow", slowClock, recording, false},
        {"the sound stalled for 300 ms", presents, withSilence(middle, 0.300), false},
        {"the sound skipping 1 s", presents, skipped, false},
        {"the sound 45 ms ahead at its most", picturesEarlier(0.045 - mostAhead), recording, false, true},
        {"the sound 35 ms ahead at its most", picturesEarlier(0.035 - mostAhead), recording, true, true},
        {"the sound 65 ms behind at its most", picturesEarlier(-0.065 - mostBehind), recording, false, true},
        {"the sound 55 ms behind at its most", picturesEarlier(-0.055 - mostBehind), recording, true, true},
    };
    for (const Tamper& t : tampers) {
        SyncCheck tampered = checkPictureAgainstSound(t.presents, t.recording, heard, track);
        std::printf("tampered, %s (nearest the bounds: %+.1f ms ahead, %+.1f ms): %s%s\n", t.name,
                    1000 * nearestBound(tampered, true), 1000 * nearestBound(tampered, false),
                    tampered.accepted() ? "ACCEPTED " : "rejected: ",
                    tampered.accepted() ? tampered.summary().c_str() : tampered.faults.front().c_str());
        if (!t.atAnEdge) {
            EXPECT_EQ(tampered.accepted(), t.accepted) << t.name;
        } else if (!t.accepted) {
            EXPECT_GT(tampered.beyondBounds, 0u) << t.name;
            EXPECT_FALSE(tampered.accepted()) << t.name;
        } else {
            EXPECT_EQ(tampered.beyondBounds, 0u) << t.name;
            if (tampered.slowed <= kMostSlowed) {
                EXPECT_TRUE(tampered.accepted()) << t.name;
            }
        }
    }
}

// The scaled picture path frame after frame: on a 1366x768 screen the
// swapchain's images are the screen's size and every frame blits the picture
// to fit. A few hundred fast frames on the strict device (validation above
// it; its images handed out of order, a present semaphore signalled again
// flagged) under the whole piece's growth checks, then Escape.
TEST(FullRun, TheScaledPictureFrameAfterFrameRunsCleanAndGrowsNothing) {
    XvfbServer x("1366x768x24");
    FastDemo fast(x, /*validated=*/false);
    StrictDevice strict;
    strict.addTo(fast.environment);
    ChildProcess demo({demoPath()}, fast.environment);
    ASSERT_NE(findDemoWindow(x.connection(), 120s), 0u) << demo.output();
    // Sampled often: the run lasts seconds, not minutes.
    HoldingsSampler sampler(demo.pid(), 100ms);
    constexpr size_t kScaledFrames = 400;
    auto deadline = std::chrono::steady_clock::now() + 600s;
    while (demo.running() && fast.probe.presents() < kSettledFrames + kScaledFrames &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(demo.running()) << demo.output().substr(0, 4000);
    ASSERT_TRUE(escapeEnds(x, demo, 10s));
    const std::vector<Holdings> samples = sampler.stop();

    const std::string& output = demo.output();
    EXPECT_TRUE(validationWasActive(output));
    EXPECT_EQ(validationMessages(output), 0u) << output.substr(0, 4000);
    // One swapchain, of the screen's size: the scaled path, not the picture's own.
    EXPECT_EQ(strict.count("swapchain created"), 1u) << strict.log().substr(0, 4000);
    EXPECT_EQ(strict.count("swapchain created 1366x768"), 1u) << strict.log().substr(0, 4000);
    EXPECT_EQ(strict.count("present semaphore signalled again"), 0u) << strict.log().substr(0, 4000);
    EXPECT_GT(strict.outOfOrderAcquires(), kScaledFrames / 4) << "the images were handed out in order";
    const ProbeTimes times = readProbeTimes(fast.timesPath);
    ASSERT_GE(times.presents.size(), kSettledFrames + kScaledFrames) << "the frames were not presented";
    std::printf("scaled picture: %zu frames presented, %zu of %zu acquires out of order\n", times.presents.size(),
                strict.outOfOrderAcquires(), strict.count("acquired"));
    expectNothingGrows(times.presents, kSettledFrames, samples);
}

// Escape at a GPU's pace: the frame in flight may still be presented, then
// the demo ends, status 0. Its end is the moment it began to end (exit
// called): what the driver's and the other libraries' exit handlers take
// after that is no frame of the demo's, and under load it can be hundreds of
// milliseconds. The frames counted before Escape are those the test waited
// for: Escape may end the demo before it presents another.
TEST(FullRun, EscapeAtSpeedEndsItWithinOneFrame) {
    XvfbServer x;
    FastDemo fast(x, /*validated=*/false);
    ChildProcess demo({demoPath()}, fast.environment);
    ASSERT_NE(findDemoWindow(x.connection(), 120s), 0u) << demo.output();
    constexpr size_t kFramesFirst = 200;
    ASSERT_TRUE(fast.probe.waitForEvent(demo, "present", 120s)) << demo.output();
    while (demo.running() && fast.probe.presents() < kFramesFirst) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(demo.running()) << demo.output();
    EscapeOutcome escape;
    ASSERT_TRUE(escapeEnds(x, demo, 10s, &escape));
    // The key's moments on the probe's clock: just before it was sent, and
    // when the server had taken it (the frame then in flight may still be
    // presented; one whose present began between the two could not know).
    auto ns = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    const int64_t keySentNs = ns(escape.key.sent), keyTakenNs = ns(escape.key.taken);

    const ProbeTimes times = readProbeTimes(fast.timesPath);
    ASSERT_TRUE(times.exitBegunNs.has_value());
    ASSERT_TRUE(times.exitNs.has_value());
    ASSERT_GE(times.presents.size(), kFramesFirst);
    std::vector<double> intervals;
    for (size_t k = 1; k < times.presents.size(); ++k)
        intervals.push_back(double(times.presents[k].afterNs - times.presents[k - 1].afterNs) / 1e9);
    const size_t presentsAfter = size_t(std::count_if(times.presents.begin(), times.presents.end(),
                                                      [&](auto& p) { return p.beforeNs > keyTakenNs; }));
    const double endedAfter = double(*times.exitBegunNs - keySentNs) / 1e9;
    std::printf("Escape: taken by the server %.1f ms after it was sent; %zu present(s) after that, ended %.1f ms "
                "after the key was sent (frame interval median %.1f ms), the exit handlers then took %.1f ms\n",
                double(keyTakenNs - keySentNs) / 1e6, presentsAfter, 1000 * endedAfter,
                1000 * quantile(intervals, 0.5), double(*times.exitNs - *times.exitBegunNs) / 1e6);
    EXPECT_LE(presentsAfter, 1u) << "frames went on after Escape";
    EXPECT_LE(endedAfter, quantile(intervals, 0.99) + 0.010) << "the demo took more than a frame to end";
}
