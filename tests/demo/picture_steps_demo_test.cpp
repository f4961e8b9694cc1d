// The demo choosing its picture, frame by frame, on the frame probe's models
// of ray-tracing GPUs: every launch one invocation on lavapipe, every frame
// timed (its timestamps and its fence) as the model's GPU would run it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "app/frame_estimate.h"
#include "app/gpu_costs.h"
#include "app/picture_steps.h"
#include "shaders/shared.h"
#include "x_session.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kWindowTimeout = 120s;
// Start-up on a loaded machine, then a few seconds of the piece.
constexpr auto kRunTimeout = 300s;

// One frame as the model timed it (the probe's "gpu" lines).
struct ModelledFrame {
    double demoTime;
    unsigned width, height;
    bool traced;
    std::string way; // traced, walk, resolve2 or resolve3
    double ms, longestLaunchMs;
    bool boundSkips; // the frame skipped the reads its bounds show idle
};

std::vector<ModelledFrame> modelledFrames(const std::string& path) {
    std::vector<ModelledFrame> frames;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("gpu ", 0) != 0) continue;
        std::istringstream in(line.substr(4));
        std::string time, way;
        long long ns = 0, longest = 0;
        ModelledFrame m{};
        std::string skipsWord;
        int skips = 0;
        in >> time >> m.width >> m.height >> way >> ns >> longest >> skipsWord >> skips;
        m.boundSkips = skipsWord == "skips" && skips == 1;
        m.demoTime = std::strtod(time.c_str(), nullptr);
        m.traced = way == "traced";
        m.way = way;
        m.ms = double(ns) / 1e6;
        m.longestLaunchMs = double(longest) / 1e6;
        frames.push_back(m);
    }
    return frames;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
}

// The frame probe's model of a GPU class, from the cost table.
const gpu_costs::InvocationCosts& gpuClassCosts(const std::string& name) {
    for (const gpu_costs::GpuClass& c : gpu_costs::kGpuClasses)
        if (name == c.name) return c.costs;
    throw std::runtime_error("no GPU class " + name);
}

// The top picture step: full size and traced. A 1920x1080 grid walk does not count.
bool isExact(const ModelledFrame& f) { return f.width == 1920 && f.height == 1080 && f.traced; }

struct Case {
    const char* name;
    const char* gpuClass;
    // Set after the probe's own variables, so a value here replaces one of the same name.
    std::map<std::string, std::string> extra;
    double untilDemoTime; // the run ends with Escape once a frame of this demo time was timed
    // Runs after the demo has ended with its full list of frames. A failed ASSERT inside leaves
    // only this function, so the remaining cases still run.
    std::function<void(const std::vector<ModelledFrame>&, const std::string& output)> check;
};

constexpr double kSlowerAt = 6.0;
// The first choice waits for the fastest of the first frames (kFirstFrames in
// app/picture_steps.h): these many are at the start's 960x540.
constexpr size_t kFirstFrames = 3;

// The bound skips, timed both ways at one step, then the faster kept: the
// frames from the second half of the run on all have it, the line says it,
// and both were tried before.
void expectBoundSkipsKept(const std::vector<ModelledFrame>& frames, const std::string& output, bool on) {
    ASSERT_GE(frames.size(), 20u);
    EXPECT_EQ(occurrences(output, "bound skips "), 1u) << output;
    EXPECT_NE(output.find(on ? "bound skips on: " : "bound skips off: "), std::string::npos) << output;
    const auto tried = [&](bool setting) {
        return std::any_of(frames.begin(), frames.begin() + 20,
                           [&](const ModelledFrame& f) { return f.boundSkips == setting; });
    };
    EXPECT_TRUE(tried(true) && tried(false)) << "not timed both ways";
    for (size_t k = frames.size() / 2; k < frames.size(); ++k)
        ASSERT_EQ(frames[k].boundSkips, on) << "frame " << k << " of " << frames.size() << " keeps the slower setting";
}

std::vector<Case> cases() {
    return {
        {"a GPU that holds the exact picture: after the first frames, for good", kExactCapableGpu, {}, 4.0,
         [](const std::vector<ModelledFrame>& frames, const std::string& output) {
             ASSERT_GE(frames.size(), kFirstFrames + 2);
             for (size_t k = 0; k < kFirstFrames; ++k)
                 EXPECT_EQ(frames[k].width, 960u) << "frame " << k << " is not the start's 960x540";
             auto other =
                 std::find_if(frames.begin() + kFirstFrames, frames.end(), [](auto& f) { return !isExact(f); });
             EXPECT_EQ(other, frames.end()) << "frame " << (other - frames.begin()) << ": " << other->width << "x"
                                            << other->height << (other->traced ? " traced" : " walk");
             EXPECT_EQ(occurrences(output, "picture step"), 1u) << output;
             EXPECT_NE(output.find("picture step 0: 1920x1080 traced (trial-started"), std::string::npos) << output;
         }},
        // The cost table's high-end model: the best step whose frame is under
        // 70 % of the budget (heldStep). Straight there from the start's step,
        // no trial (no line where that is the start's own).
        {"a high-end GPU: straight to the best step it holds", kHighEndGpu, {}, 4.0,
         [](const std::vector<ModelledFrame>& frames, const std::string& output) {
             ASSERT_GE(frames.size(), kFirstFrames + 2);
             const int held = heldStep(gpuClassCosts(kHighEndGpu));
             const PictureStep& step = kPictureSteps[size_t(held)];
             ASSERT_EQ(step.way, RenderWay::Walk);
             const std::string way = stepWayName(step);
             auto other = std::find_if(frames.begin() + kFirstFrames, frames.end(), [&](auto& f) {
                 return f.width != step.width || f.height != step.height || f.way != way;
             });
             EXPECT_EQ(other, frames.end()) << "frame " << (other - frames.begin()) << ": " << other->width << "x"
                                            << other->height << " " << other->way;
             const char* named = step.coarseFactor == 2   ? "grid walk resolved from half"
                                 : step.coarseFactor == 3 ? "grid walk resolved from a third"
                                                          : "grid walk";
             const std::string line = "picture step " + std::to_string(held) + ": " + std::to_string(step.width) +
                                      "x" + std::to_string(step.height) + " " + named + " (first-measured";
             EXPECT_EQ(occurrences(output, "picture step"), held == kStartStep ? 0u : 1u) << output;
             if (held != kStartStep) {
                 EXPECT_NE(output.find(line), std::string::npos) << output;
             }
         }},
        // The cost table's mid-range model: the lowest step, every frame within
        // the 60 Hz budget (holdsAt60Hz), from the first choice on.
        {"a mid-range GPU: the lowest step, every frame within the 60 Hz budget", kMidRangeGpu, {}, 4.0,
         [](const std::vector<ModelledFrame>& frames, const std::string& output) {
             ASSERT_GE(frames.size(), kFirstFrames + 2);
             ASSERT_EQ(heldStep(gpuClassCosts(kMidRangeGpu)), kLowestStep);
             ASSERT_TRUE(holdsAt60Hz(gpuClassCosts(kMidRangeGpu)));
             const PictureStep& lowest = kPictureSteps[size_t(kLowestStep)];
             auto other = std::find_if(frames.begin() + kFirstFrames, frames.end(), [&](auto& f) {
                 return f.width != lowest.width || f.height != lowest.height || f.way != "walk";
             });
             EXPECT_EQ(other, frames.end()) << "frame " << (other - frames.begin()) << ": " << other->width << "x"
                                            << other->height << " " << other->way;
             for (auto f = frames.begin() + kFirstFrames; f != frames.end(); ++f)
                 EXPECT_LT(f->ms, 1000.0 / 60.0) << "frame " << (f - frames.begin());
             EXPECT_NE(output.find("picture step " + std::to_string(kLowestStep) + ": 640x360"), std::string::npos)
                 << output;
         }},
        {"an entry-level GPU: no launch over half a second, the first frame's included", kEntryLevelGpu, {}, 4.0,
         [](const std::vector<ModelledFrame>& frames, const std::string&) {
             ASSERT_GE(frames.size(), 2u);
             auto longest = std::max_element(frames.begin(), frames.end(), [](auto& a, auto& b) {
                 return a.longestLaunchMs < b.longestLaunchMs;
             });
             std::printf("longest launch %.1f ms (frame %zu, %ux%u)\n", longest->longestLaunchMs,
                         size_t(longest - frames.begin()), longest->width, longest->height);
             EXPECT_LT(longest->longestLaunchMs, 500.0);
             EXPECT_EQ(frames.back().width, 640u) << "not at the lowest step";
         }},
        {"a GPU that turns twice as slow: a step down within a second",
         kExactCapableGpu,
         {{"PENUMBRA_PROBE_GPU_SLOWER_AT", std::to_string(kSlowerAt)}},
         kSlowerAt + 3.0,
         [](const std::vector<ModelledFrame>& frames, const std::string& output) {
             auto slower = std::find_if(frames.begin(), frames.end(),
                                        [](const ModelledFrame& f) { return f.demoTime >= kSlowerAt; });
             ASSERT_NE(slower, frames.end());
             EXPECT_TRUE(isExact(*(slower - 1))) << "not at the exact picture before the GPU slowed";
             auto down = std::find_if(slower, frames.end(), [](const ModelledFrame& f) { return !isExact(f); });
             ASSERT_NE(down, frames.end()) << "no step down";
             // Within a second of the model's GPU time: lavapipe's own pace
             // (tens of milliseconds a frame here, more when loaded) is not the GPU's.
             double gpuMs = 0;
             for (auto f = slower; f != down; ++f) gpuMs += f->ms;
             std::printf("first slower frame at %.3f s (%.1f ms); first frame a step down at %.3f s, after %zu frames "
                         "and %.0f ms of the GPU's time\n",
                         slower->demoTime, slower->ms, down->demoTime, size_t(down - slower), gpuMs);
             EXPECT_LT(gpuMs, 1000.0);
             EXPECT_NE(output.find("picture step 1: 1920x1080"), std::string::npos) << output;
         }},
        // Timed on the host, from submission to fence: no longer kept at the
        // exact picture, however slow, from the first frame. (The host's
        // times here are lavapipe's own for the frames' recorded work, tens
        // of milliseconds, plus the model's: where the steps go depends on
        // the machine's load; the entry-level case below is the one whose
        // outcome is certain.)
        {"a queue without timestamps: timed on the host, said once, from the start's 960x540",
         kExactCapableGpu,
         {{"PENUMBRA_PROBE_NO_TIMESTAMPS", "1"}},
         2.0,
         [](const std::vector<ModelledFrame>& frames, const std::string& output) {
             ASSERT_GE(frames.size(), kFirstFrames + 2);
             for (size_t k = 0; k < kFirstFrames; ++k)
                 EXPECT_EQ(frames[k].width, 960u) << "frame " << k << " is not the start's 960x540";
             EXPECT_EQ(occurrences(output, "cannot time its work: frames are timed on the host"), 1u) << output;
         }},
        {"a queue without timestamps on an entry-level GPU: no launch over half a second, the lowest step",
         kEntryLevelGpu,
         {{"PENUMBRA_PROBE_NO_TIMESTAMPS", "1"}},
         4.0,
         [](const std::vector<ModelledFrame>& frames, const std::string& output) {
             ASSERT_GE(frames.size(), 2u);
             auto longest = std::max_element(frames.begin(), frames.end(), [](auto& a, auto& b) {
                 return a.longestLaunchMs < b.longestLaunchMs;
             });
             EXPECT_LT(longest->longestLaunchMs, 500.0);
             EXPECT_FALSE(std::any_of(frames.begin(), frames.end(), isExact)) << "the exact picture tried";
             EXPECT_EQ(frames.back().width, 640u) << "not at the lowest step";
             EXPECT_NE(output.find("640x360 grid walk (first-measured"), std::string::npos) << output;
         }},
        // The skips make the volume trace and the main render 30 % cheaper on
        // this GPU, or 30 % dearer: the faster setting stays, whatever the
        // device's type (lavapipe's, a CPU, under the model).
        {"the bound skips pay: on", kHighEndGpu, {{"PENUMBRA_PROBE_GPU_SKIPS", "0.7"}}, 3.0,
         [](const std::vector<ModelledFrame>& frames, const std::string& output) {
             expectBoundSkipsKept(frames, output, true);
         }},
        {"the bound skips cost: off", kHighEndGpu, {{"PENUMBRA_PROBE_GPU_SKIPS", "1.3"}}, 3.0,
         [](const std::vector<ModelledFrame>& frames, const std::string& output) {
             expectBoundSkipsKept(frames, output, false);
         }},
    };
}

} // namespace

TEST(PictureStepsOnGpuModels, EachClassGetsThePictureItCanHold) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        XvfbServer x;
        FrameProbe probe;
        const std::string timesPath = "/tmp/penumbra-steps-" + std::to_string(getpid()) + ".log";
        std::remove(timesPath.c_str());
        auto environment = probe.environment(x, -1, 0, c.gpuClass);
        environment["PENUMBRA_PROBE_FAST_FRAMES"] = "1";
        environment["PENUMBRA_PROBE_TIMES"] = timesPath;
        for (const auto& [name, value] : c.extra) environment[name] = value;
        ChildProcess demo(demoPath(), environment);
        ASSERT_NE(findDemoWindow(x.connection(), kWindowTimeout), 0u) << demo.output();
        const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
        while (demo.running() && std::chrono::steady_clock::now() < deadline) {
            const auto frames = modelledFrames(timesPath);
            if (!frames.empty() && frames.back().demoTime >= c.untilDemoTime) break;
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(demo.running()) << demo.output();
        runCommand("DISPLAY=" + x.display() + " xdotool key Escape");
        auto status = demo.waitFor(10s);
        ASSERT_TRUE(status.has_value()) << "Escape did not end the demo";
        EXPECT_EQ(*status, 0) << demo.output();
        const auto frames = modelledFrames(timesPath);
        std::remove(timesPath.c_str());
        std::printf("%s: %zu frames timed; the demo said:\n%s", c.name, frames.size(), demo.output().c_str());
        c.check(frames, demo.output());
        // Every frame the model timed takes the cost table's time for its
        // picture and way (twice that once the GPU has turned slower); a
        // frame with the bound skips also its two bounds passes, priced as a
        // composite invocation each (the medium's cells, the shadow volume's
        // quarter rows).
        const gpu_costs::InvocationCosts& costs = gpuClassCosts(c.gpuClass);
        const double slowerAt = c.extra.count("PENUMBRA_PROBE_GPU_SLOWER_AT") ? kSlowerAt : 1e30;
        const double skipsFactor =
            c.extra.count("PENUMBRA_PROBE_GPU_SKIPS") ? std::stod(c.extra.at("PENUMBRA_PROBE_GPU_SKIPS")) : 1.0;
        const double boundsPassesMs =
            (double(CELL_GRID) * CELL_GRID * CELL_GRID + double(SHADOW_SIZE / 4) * SHADOW_SIZE * SHADOW_SIZE) *
            costs.composite / 1e6;
        for (const ModelledFrame& f : frames) {
            // A resolved walk's main render costs its share of the walk's.
            const double share = f.way == "resolve2"   ? kResolveHalfCostShare
                                 : f.way == "resolve3" ? kResolveThirdCostShare
                                                       : 1.0;
            const double pixels = double(f.width) * double(f.height) * share;
            // With the skips, the volume trace and the main render cost the
            // probe's factor (PENUMBRA_PROBE_GPU_SKIPS) times as much.
            gpu_costs::InvocationCosts frameCosts = costs;
            if (f.boundSkips) {
                for (double* ns : {&frameCosts.volumeTraceTraced, &frameCosts.volumeTraceWalk, &frameCosts.mainTraced,
                                   &frameCosts.mainWalk})
                    *ns *= skipsFactor;
            }
            const double expected = (gpu_costs::frameMs(frameCosts, pixels, f.traced) +
                                     (f.boundSkips ? boundsPassesMs : 0.0)) *
                                    (f.demoTime >= slowerAt ? 2.0 : 1.0);
            EXPECT_NEAR(f.ms, expected, 1e-3 * expected) << f.width << "x" << f.height << " at " << f.demoTime;
        }
    }
}
