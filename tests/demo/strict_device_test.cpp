// The demo on lavapipe dressed as a discrete ray-tracing GPU (the strict-device
// layer below validation): it runs clean there, and each fault such GPUs bring
// gets its sound behaviour: one clear line and a status within seconds, or the
// demo going on as it should; never a hang.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "strict_device_session.h"
#include "x_session.h"

using namespace std::chrono_literals;

namespace {

// Start-up uploads 250 MB and compiles the pipeline, slower with validation.
constexpr auto kStartUpTimeout = 300s;
constexpr auto kFirstFrameTimeout = 900s;
// A lost device or a start-up refusal must end the demo at once.
constexpr auto kEndTimeout = 10s;
constexpr auto kQuitTimeout = 5s;
// Every frame renders this moment, among the cheapest of the piece, with cheap
// frames' few rows: several frames fit into the track even on a busy machine
// (validation adds its own cost); the picture is not what these tests look at.
constexpr double kCheapMoment = 180.0;

struct StrictRun {
    XvfbServer x;
    FrameProbe probe;
    StrictDevice strict;
    std::unique_ptr<ChildProcess> demo;

    explicit StrictRun(const std::map<std::string, std::string>& faults,
                       const std::map<std::string, std::string>& extra = {}) {
        auto environment = probe.environment(x, kCheapMoment, kCheapFrameRows);
        strict.addTo(environment, faults);
        for (const auto& [name, value] : extra) environment[name] = value;
        demo = std::make_unique<ChildProcess>(demoPath(), environment);
    }
    // Until the first frame is recorded (true) or the demo ends (false).
    bool firstFrame() {
        probe.waitForEvent(*demo, "frame", kFirstFrameTimeout);
        return probe.count("frame") > 0;
    }
    // Until that many presents succeeded (true) or the demo ends (false).
    bool presents(size_t count) {
        auto deadline = std::chrono::steady_clock::now() + kFirstFrameTimeout;
        while (probe.presents() < count && demo->running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(200ms);
        return probe.presents() >= count;
    }
    std::string said() { return demo->output() + probe.text() + strict.log(); }
};

} // namespace

// The window test's path (cheap frames) with validation checking every call
// against the discrete GPU's memory layout, alignments and limits, and each
// fault with which the demo must go on: frames presented, Escape answered, not
// one validation message. Two presents where the row asks: the second frame's
// submission signals a present semaphore while the first present may still
// wait on its own (the layer checks that it is not the same one), and the
// layer hands out the second image out of turn. A busy machine may fit only a
// few frames into the track.
TEST(OnAStrictDevice, TheDemoPresentsFramesWithoutValidationMessagesWithEachFaultItOutlives) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> faults;
        std::map<std::string, std::string> extra;
        size_t presents;      // waited for before Escape
        const char* loggedOnce; // a strict-device event the row must show exactly once, or null
        bool allSuboptimal;   // every present reported suboptimal (the fault was on)
        bool silent;          // no "penumbra:" line (on a loaded machine the sound may be taken for lost)
    } cases[] = {
        {"no fault", {}, {}, 2, nullptr, false, false},
        // A screen-sized topmost window changing flip modes: frames go on in
        // the one swapchain, not a new one each.
        {"every present suboptimal", {{"PENUMBRA_STRICT_SUBOPTIMAL", "1"}}, {}, 2, "swapchain created", true, false},
        // Where the first device has no ray tracing, the demo runs on the one
        // that has, and says nothing about the other.
        {"a device without ray tracing listed first",
         {{"PENUMBRA_STRICT_NO_RAY_TRACING_FIRST", "1"}},
         {{"VK_ICD_FILENAMES", std::string(kLavapipeIcd) + ":" + kOldLavapipeIcd}},
         1, "devices 2", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StrictRun run(c.faults, c.extra);
        ASSERT_TRUE(run.presents(c.presents)) << run.said();
        ASSERT_TRUE(run.probe.loaded() && run.strict.loaded()) << run.said();
        EXPECT_TRUE(escapeEnds(run.x, *run.demo, kQuitTimeout));
        const std::string& output = run.demo->output();
        if (c.silent) {
            EXPECT_EQ(output.find("penumbra:"), std::string::npos) << output;
        }
        EXPECT_TRUE(validationWasActive(output));
        EXPECT_EQ(validationMessages(output), 0u) << output.substr(0, 4000);
        EXPECT_EQ(run.strict.count("present semaphore signalled again"), 0u) << run.said();
        if (c.loggedOnce) {
            EXPECT_EQ(run.strict.count(c.loggedOnce), 1u) << run.said();
        }
        if (c.allSuboptimal) {
            EXPECT_EQ(run.probe.count("present 1000001003"), run.probe.presents()) << "the fault was not on: " << run.said();
        }
        if (c.presents >= 2) {
            EXPECT_GT(run.strict.outOfOrderAcquires(), 0u) << "the images were handed out in order: " << run.strict.log();
            std::printf("%s: %zu of %zu acquires out of order\n", c.name, run.strict.outOfOrderAcquires(),
                        run.strict.count("acquired"));
        }
    }
}

// Start-up refusals: one line naming what is missing, at once.
TEST(OnAStrictDevice, ADeviceOrSurfaceThatFallsShortIsNamedInOneLine) {
    const std::string twoDrivers = std::string(kLavapipeIcd) + ":" + kOldLavapipeIcd;
    struct Case {
        const char* name;
        std::map<std::string, std::string> faults;
        std::map<std::string, std::string> extra;
        std::string text;
    } cases[] = {
        {"a limit one short", {{"PENUMBRA_STRICT_LIMIT", "maxPerStageDescriptorStorageImages=34"}}, {},
         "offers 34 storage images per ray-generation program (the demo needs 35)"},
        {"a 30-bit screen", {{"PENUMBRA_STRICT_SURFACE", "no-format"}}, {},
         "the window's surface offers A2R10G10B10_UNORM sRGB, A2B10G10R10_UNORM sRGB"},
        {"no transfer-destination use", {{"PENUMBRA_STRICT_SURFACE", "no-transfer-destination"}}, {},
         "its surface offers no transfer-destination use"},
        // Room for each allocation (the largest is 128 MiB), not for all of them.
        {"video memory too small", {{"PENUMBRA_STRICT_DEVICE_LOCAL_MIB", "200"}}, {}, "MiB of GPU memory"},
        {"no device qualifies",
         {{"PENUMBRA_STRICT_NO_RAY_TRACING_FIRST", "1"},
          {"PENUMBRA_STRICT_LIMIT", "maxPerStageDescriptorStorageImages=34"}},
         {{"VK_ICD_FILENAMES", twoDrivers}},
         "no Vulkan device can run the demo: device 0 'llvmpipe (LLVM 15.0.6, 256 bits)' has no ray tracing ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StrictRun run(c.faults, c.extra);
        auto status = run.demo->waitFor(kStartUpTimeout);
        EXPECT_TRUE(endedWithOneLine(status, run.demo->output(), c.text));
        EXPECT_EQ(run.probe.count("frame"), 0u) << run.said();
        EXPECT_TRUE(validationWasActive(run.demo->output()));
        EXPECT_EQ(validationMessages(run.demo->output()), 0u) << run.demo->output().substr(0, 4000);
        if (c.extra.count("VK_ICD_FILENAMES")) {
            EXPECT_EQ(run.strict.count("devices 2"), 1u) << run.said();
            EXPECT_NE(run.demo->output().find("; device 1 'llvmpipe (LLVM 15.0.6, 256 bits)' offers 34 storage images"),
                      std::string::npos)
                << run.said();
        }
    }
}

// The GPU reset under the demo (a frame past Windows' time-out): the submit or
// the fence wait reports the device lost, and so does every call after it.
TEST(OnAStrictDevice, ALostDeviceEndsTheDemoAtOnceWithOneLine) {
    struct Case {
        const char* fault;
        const char* call; // the one that reports it
    } cases[] = {
        {"PENUMBRA_STRICT_LOST_AT_SUBMIT", "vkQueueSubmit"},
        {"PENUMBRA_STRICT_LOST_AT_WAIT", "vkWaitForFences"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        StrictRun run(std::map<std::string, std::string>{{c.fault, "1"}});
        ASSERT_TRUE(run.firstFrame()) << "the demo ended before its first frame: " << run.said();
        auto status = run.demo->waitFor(kEndTimeout);
        EXPECT_TRUE(endedWithOneLine(status, run.demo->output(),
                                     std::string("the GPU stopped working (device lost, reported by ") + c.call + ")"));
        EXPECT_EQ(run.strict.count("device lost"), 1u) << run.said();
        EXPECT_EQ(run.probe.count("present"), 0u) << run.said();
        EXPECT_TRUE(validationWasActive(run.demo->output()));
    }
}
