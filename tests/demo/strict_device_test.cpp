// The demo on lavapipe dressed as a discrete ray-tracing GPU (the strict-device
// layer below validation): it runs clean there, and each fault such GPUs bring
// gets its sound behaviour: one clear line and a status within seconds, or the
// demo going on as it should; never a hang.
#include <gtest/gtest.h>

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

// The demo ended with status 1 and one "penumbra:" line holding text.
void expectOneLine(ChildProcess& demo, std::optional<int> status, const std::string& text) {
    ASSERT_TRUE(status.has_value()) << "the demo did not end";
    EXPECT_NE(*status, 0);
    EXPECT_LT(*status, 128) << "crashed instead of reporting";
    const std::string& output = demo.output();
    size_t line = output.find("penumbra: ");
    ASSERT_NE(line, std::string::npos) << output;
    EXPECT_EQ(line, output.rfind("penumbra: ")) << "more than one message: " << output;
    std::string message = output.substr(line, output.find('\n', line) - line);
    EXPECT_NE(message.find(text), std::string::npos) << message;
}

void escapeEndsIt(StrictRun& run) {
    runCommand("DISPLAY=" + run.x.display() + " xdotool key Escape");
    auto status = run.demo->waitFor(kQuitTimeout);
    ASSERT_TRUE(status.has_value()) << "Escape did not end the demo";
    EXPECT_EQ(*status, 0) << run.demo->output();
}

} // namespace

// The window test's path (cheap frames) with validation checking every call
// against the discrete GPU's memory layout, alignments and limits.
// Two presents: the second frame's submission signals a present semaphore
// while the first present may still wait on its own (the layer checks that
// it is not the same one). A busy machine may fit only a few frames into the
// track.
TEST(OnAStrictDevice, TheDemoPresentsFramesWithoutValidationMessages) {
    StrictRun run(std::map<std::string, std::string>{});
    ASSERT_TRUE(run.presents(2)) << run.said();
    ASSERT_TRUE(run.probe.loaded() && run.strict.loaded()) << run.said();
    escapeEndsIt(run);
    EXPECT_TRUE(validationWasActive(run.demo->output()));
    EXPECT_EQ(validationMessages(run.demo->output()), 0u) << run.demo->output().substr(0, 4000);
    EXPECT_EQ(run.strict.count("present semaphore signalled again"), 0u) << run.said();
    EXPECT_GT(run.strict.outOfOrderAcquires(), 0u) << "the images were handed out in order: " << run.strict.log();
    std::printf("%zu of %zu acquires out of order\n", run.strict.outOfOrderAcquires(), run.strict.count("acquired"));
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
        expectOneLine(*run.demo, status, c.text);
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
        expectOneLine(*run.demo, status, std::string("the GPU stopped working (device lost, reported by ") + c.call + ")");
        EXPECT_EQ(run.strict.count("device lost"), 1u) << run.said();
        EXPECT_EQ(run.probe.count("present"), 0u) << run.said();
        EXPECT_TRUE(validationWasActive(run.demo->output()));
    }
}

// Where the first device has no ray tracing, the demo runs on the one that has.
TEST(OnAStrictDevice, ADeviceWithoutRayTracingListedFirstIsPassedOver) {
    StrictRun run({{"PENUMBRA_STRICT_NO_RAY_TRACING_FIRST", "1"}},
            {{"VK_ICD_FILENAMES", std::string(kLavapipeIcd) + ":" + kOldLavapipeIcd}});
    ASSERT_TRUE(run.probe.waitForPresent(*run.demo, kFirstFrameTimeout)) << run.said();
    EXPECT_EQ(run.strict.count("devices 2"), 1u) << "the second driver was not loaded: " << run.said();
    escapeEndsIt(run);
    EXPECT_EQ(run.demo->output().find("penumbra:"), std::string::npos) << run.demo->output();
    EXPECT_TRUE(validationWasActive(run.demo->output()));
    EXPECT_EQ(validationMessages(run.demo->output()), 0u) << run.demo->output().substr(0, 4000);
}

// A system that reports every present suboptimal (a screen-sized topmost window
// changing flip modes): frames go on in the one swapchain, not a new one each.
TEST(OnAStrictDevice, EveryPresentSuboptimalKeepsTheSwapchain) {
    StrictRun run(std::map<std::string, std::string>{{"PENUMBRA_STRICT_SUBOPTIMAL", "1"}});
    ASSERT_TRUE(run.presents(2)) << run.said();
    EXPECT_EQ(run.probe.count("present 1000001003"), run.probe.presents()) << "the fault was not on: " << run.said();
    EXPECT_EQ(run.strict.count("swapchain created"), 1u) << run.said();
    EXPECT_EQ(run.strict.count("present semaphore signalled again"), 0u) << run.said();
    escapeEndsIt(run);
    EXPECT_TRUE(validationWasActive(run.demo->output()));
    EXPECT_EQ(validationMessages(run.demo->output()), 0u) << run.demo->output().substr(0, 4000);
}
