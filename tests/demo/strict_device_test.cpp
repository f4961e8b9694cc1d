// The demo on lavapipe dressed as a discrete ray-tracing GPU (the strict-device
// layer below validation): it runs clean there, and each fault such GPUs bring
// gets its sound behaviour: one clear line and a status within seconds, or the
// demo going on as it should; never a hang.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "gpu/swapchain.h"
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
        bool silent;          // no "penumbra:" line (on a loaded machine the sound may be taken for lost)
        std::chrono::milliseconds runOn{0}; // frames go on this long after those presents, before Escape
        // The row's own checks, after Escape, given the run's length from its start in seconds.
        std::function<void(StrictRun& run, double seconds)> check = nullptr;
    } cases[] = {
        {"no fault", {}, {}, 2, nullptr, false},
        // Where the first device has no ray tracing, the demo runs on the one
        // that has, and says nothing about the other.
        {"a device without ray tracing listed first",
         {{"PENUMBRA_STRICT_NO_RAY_TRACING_FIRST", "1"}},
         {{"VK_ICD_FILENAMES", std::string(kLavapipeIcd) + ":" + kOldLavapipeIcd}},
         1, "devices 2", true},
        // A system that reports every present suboptimal for good (Mesa on X11
        // once the server copies instead of flipping a screen-sized window):
        // frames go on, the swapchain is made again at most once every few
        // seconds, not every frame. Fast frames (the probe's), so that the run
        // spans a little over two intervals after the first present.
        {"every present suboptimal", {{"PENUMBRA_STRICT_SUBOPTIMAL", "1"}}, {{"PENUMBRA_PROBE_FAST_FRAMES", "1"}}, 1,
         nullptr, false, 2 * kSuboptimalRemakeInterval + 1s,
         [](StrictRun& run, double seconds) {
             const size_t presents = run.probe.presents(), swapchains = run.strict.count("swapchain created");
             std::printf("%zu presents, %zu swapchains in %.1f s\n", presents, swapchains, seconds);
             EXPECT_EQ(run.probe.count("present 1000001003"), presents) << "the fault was not on: " << run.said();
             ASSERT_GE(presents, 10u) << "too few frames to tell: " << run.said();
             // The first, then at most one per interval of the whole run.
             EXPECT_LE(swapchains,
                       1 + size_t(seconds / std::chrono::duration<double>(kSuboptimalRemakeInterval).count()))
                 << run.said();
             EXPECT_GE(swapchains, 2u) << "a lasting suboptimal state never remade the swapchain: " << run.said();
         }},
        // The window's size changed while a frame waited for its image: the
        // acquire reports the swapchain out of date and gives no image. The
        // frame is skipped with nothing left waiting (the acquire semaphore
        // unsignalled and unwaited, the fence still signalled), the swapchain
        // is made again, frames go on.
        {"an acquire out of date", {{"PENUMBRA_STRICT_OUT_OF_DATE_AT_ACQUIRE", "2"}},
         {{"PENUMBRA_PROBE_FAST_FRAMES", "1"}}, 3, "acquire out of date", false, 0ms,
         [](StrictRun& run, double) { EXPECT_EQ(run.strict.count("swapchain created"), 2u) << run.said(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        StrictRun run(c.faults, c.extra);
        ASSERT_TRUE(run.presents(c.presents)) << run.said();
        ASSERT_TRUE(run.probe.loaded() && run.strict.loaded()) << run.said();
        if (c.runOn > 0ms) {
            std::this_thread::sleep_for(c.runOn);
            ASSERT_TRUE(run.demo->running()) << run.said();
        }
        EXPECT_TRUE(escapeEnds(run.x, *run.demo, kQuitTimeout));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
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
        if (c.presents >= 2) {
            EXPECT_GT(run.strict.outOfOrderAcquires(), 0u) << "the images were handed out in order: " << run.strict.log();
            std::printf("%s: %zu of %zu acquires out of order\n", c.name, run.strict.outOfOrderAcquires(),
                        run.strict.count("acquired"));
        }
        if (c.check) c.check(run, seconds);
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
        // The driver's own version text, and what to do.
        {"a driver without ray tracing", {}, {{"VK_ICD_FILENAMES", kOldLavapipeIcd}},
         "'llvmpipe (LLVM 15.0.6, 256 bits)' has no ray tracing (VK_KHR_acceleration_structure is missing; driver "
         "Mesa 22.3.6 (LLVM 15.0.6): update the graphics driver)"},
        {"a driver too old for Vulkan 1.3", {{"PENUMBRA_STRICT_VULKAN_1_2", "1"}}, {},
         "'llvmpipe (LLVM 15.0.6, 256 bits)' does not support Vulkan 1.3 (it offers 1.2; driver Mesa "},
        // A surface query that fails rules out that device only: each device
        // is still named with what it lacks.
        {"a surface query failing for one device",
         {{"PENUMBRA_STRICT_SURFACE", "query-fails-with-ray-tracing"}},
         {{"VK_ICD_FILENAMES", twoDrivers}},
         "no Vulkan device can run the demo: device 0 'llvmpipe (LLVM 15.0.6, 256 bits)' has no ray tracing "
         "(VK_KHR_acceleration_structure is missing; driver Mesa 22.3.6 (LLVM 15.0.6): update the graphics driver); "
         "device 1 'llvmpipe (LLVM 15.0.6, 256 bits)' cannot query the window's surface "
         "(vkGetPhysicalDeviceSurfaceCapabilitiesKHR: VkResult -3)"},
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
        if (c.extra.count("VK_ICD_FILENAMES") && c.faults.count("PENUMBRA_STRICT_LIMIT")) {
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

// A surface that offers 8-bit UNORM formats and no sRGB one: the swapchain is
// B8G8R8A8_UNORM (the raw copy puts the same bytes in it) and frames go on.
TEST(OnAStrictDevice, ASurfaceWithoutSrgbGetsAUnormSwapchain) {
    StrictRun run(std::map<std::string, std::string>{{"PENUMBRA_STRICT_SURFACE", "unorm-only"}},
                  {{"PENUMBRA_PROBE_FAST_FRAMES", "1"}});
    ASSERT_TRUE(run.presents(2)) << run.said();
    EXPECT_TRUE(escapeEnds(run.x, *run.demo, kQuitTimeout));
    const size_t swapchains = run.strict.count("swapchain created");
    EXPECT_GE(swapchains, 1u) << run.said();
    const std::string unorm = ", format " + std::to_string(VK_FORMAT_B8G8R8A8_UNORM);
    std::istringstream lines(run.strict.log());
    size_t unormSwapchains = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("swapchain created", 0) == 0 && line.size() >= unorm.size() &&
            line.compare(line.size() - unorm.size(), unorm.size(), unorm) == 0)
            ++unormSwapchains;
    EXPECT_EQ(unormSwapchains, swapchains) << run.said();
    EXPECT_TRUE(validationWasActive(run.demo->output()));
    EXPECT_EQ(validationMessages(run.demo->output()), 0u) << run.demo->output().substr(0, 4000);
}

// The newest validation layer the archive carries (1.4.309, two years newer
// than the installed one; synchronisation validation and best practices on)
// over the strict device, through a stretch of the piece at a ray-tracing
// GPU's pace (the probe's fast frames, the demo's own clock): start-up, the
// picture's first steps up the ladder and some 25 s of frames, then Escape.
// Not one message, from validation or from the strict device's launch-hazard
// check.
TEST(OnAStrictDevice, UnderTheNewerValidationLayerAStretchOfThePieceRunsWithoutMessages) {
    XvfbServer x;
    FrameProbe probe;
    StrictDevice strict(ValidationLayer::Newer);
    auto environment = probe.environment(x);
    environment["PENUMBRA_PROBE_FAST_FRAMES"] = "1";
    strict.addTo(environment);
    ChildProcess demo(strict.command(demoPath()), environment);
    ASSERT_TRUE(probe.waitForPresent(demo, kFirstFrameTimeout)) << demo.output() << probe.text() << strict.log();
    ASSERT_TRUE(strict.loaded()) << strict.log();
    EXPECT_EQ(strict.count("launch hazards checked"), 1u) << "the launch-hazard check was not on: " << strict.log();
    std::this_thread::sleep_for(25s);
    ASSERT_TRUE(demo.running()) << demo.output();
    EXPECT_TRUE(escapeEnds(x, demo, kQuitTimeout));
    const std::string& output = demo.output();
    EXPECT_TRUE(newerValidationWasActive(output));
    EXPECT_EQ(validationMessages(output), 0u) << output.substr(0, 6000);
    // The frames covered a stretch of the piece, not one moment.
    double first = -1, last = -1;
    std::istringstream lines(probe.text());
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("frame ", 0) == 0) {
            const double T = std::strtod(line.c_str() + 6, nullptr);
            if (first < 0) first = T;
            last = T;
        }
    std::printf("newer validation layer: %zu presents, demo time %.1f to %.1f s\n", probe.presents(), first, last);
    EXPECT_GE(last - first, 15.0) << probe.text().substr(0, 2000);
    EXPECT_GE(probe.presents(), 20u);
}
