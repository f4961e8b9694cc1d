// The demo executable on a private X server: its window, its cursor, its frames
// and every way it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <thread>

#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <vulkan/vulkan.h>

#include "app/demo.h"
#include "app/picture_steps.h"
#include "picture_check.h"
#include "png_file.h"
#include "reference.h"
#include "run_checks.h"
#include "test_paths.h"
#include "x_session.h"

using namespace std::chrono_literals;

namespace {

// Start-up uploads 250 MB of assets and compiles the pipeline; on lavapipe the
// first frame then takes tens of seconds.
constexpr auto kWindowTimeout = 60s;
constexpr auto kFirstFrameTimeout = 900s;
// Escape and close must end the demo promptly even while a frame renders.
constexpr auto kQuitTimeout = 3s;
// Unpacked by scripts/setup.
constexpr const char* kOldLavapipe = "/opt/penumbra/lavapipe-22.3/lvp_icd.json";

std::map<std::string, std::string> demoEnvironment(const XvfbServer& x) { return {{"DISPLAY", x.display()}}; }

bool cursorIsInvisible(Display* display) {
    XFixesCursorImage* cursor = XFixesGetCursorImage(display);
    if (!cursor) return false;
    bool invisible = true;
    for (int i = 0; i < cursor->width * cursor->height; ++i)
        if ((cursor->pixels[i] >> 24) & 0xFF) invisible = false;
    XFree(cursor);
    return invisible;
}

void sendWindowManagerClose(Display* display, Window window) {
    sendClientMessage(display, window, window, "WM_PROTOCOLS",
                      static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False)), CurrentTime, NoEventMask);
}

// The screen's pixels in a rectangle, red, green, blue per pixel, rows top to bottom.
std::vector<uint8_t> screenRgb(Display* display, int x, int y, int width, int height) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, width, height, AllPlanes, ZPixmap);
    std::vector<uint8_t> rgb;
    if (!image) return rgb;
    rgb.reserve(size_t(width) * height * 3);
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            unsigned long p = XGetPixel(image, column, row);
            rgb.push_back((p >> 16) & 0xFF);
            rgb.push_back((p >> 8) & 0xFF);
            rgb.push_back(p & 0xFF);
        }
    XDestroyImage(image);
    return rgb;
}

// The capture tool's picture at demo time t, as RGB; with the environment of a
// frame probe, the probe's cheap frame.
RgbImage captureFrame(double t, const std::map<std::string, std::string>& environment = {},
                      const std::vector<std::string>& options = {}) {
    std::string path = "/tmp/penumbra-window-reference-" + std::to_string(getpid()) + ".png";
    std::vector<std::string> argv = {testBuildDir() + "/penumbra-capture", "--time", std::to_string(t), "--out", path};
    argv.insert(argv.end(), options.begin(), options.end());
    ChildProcess capture(argv, environment);
    auto status = capture.waitFor(kFirstFrameTimeout);
    if (!status || *status != 0) throw std::runtime_error("penumbra-capture failed: " + capture.output());
    RgbImage image = readPngRgb(path);
    std::remove(path.c_str());
    return image;
}

// A frame of 180 s: a cheap one on lavapipe (about 20 s), with the red and
// cyan halves of a split overlay over the anaglyph picture, whose red comes
// from one eye and green and blue from the other: a red/blue swap or a
// clipped copy cannot go unseen.
constexpr double kPinnedTime = 180.0;

// The window's place on the screen and its size: x, y, width, height.
std::array<int, 4> windowGeometry(Display* d, Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d, w, &a);
    int rootX = -1, rootY = -1;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &rootX, &rootY, &child);
    return {rootX, rootY, a.width, a.height};
}

// The filter precision of the device the demo uses (the first one), which
// bounds how far its blit may stray from exact linear filtering.
int subTexelPrecisionBits() {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) throw std::runtime_error("no Vulkan instance");
    uint32_t count = 1;
    VkPhysicalDevice device = VK_NULL_HANDLE;
    vkEnumeratePhysicalDevices(instance, &count, &device);
    if (count == 0) throw std::runtime_error("no Vulkan device");
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(device, &properties);
    vkDestroyInstance(instance, nullptr);
    return int(properties.limits.subTexelPrecisionBits);
}

// The capture tool's still as the screen of a window of width x height should
// show it: scaled to fit with linear filtering, centred on black.
struct FittedStill {
    VkRect2D shown;
    std::vector<uint8_t> rgba; // the scaled picture, shown.extent pixels
};
FittedStill fitStill(const RgbImage& still, int width, int height) {
    std::vector<uint8_t> rgba(size_t(still.width) * still.height * 4, 255);
    for (size_t i = 0; i < size_t(still.width) * still.height; ++i)
        std::copy_n(&still.rgb[i * 3], 3, &rgba[i * 4]);
    FittedStill fitted;
    fitted.shown = fittedPicture({still.width, still.height}, {uint32_t(width), uint32_t(height)});
    const reference::Image2D picture{int(still.width), int(still.height), rgba.data()};
    fitted.rgba =
        reference::scaledPicture(picture, int(fitted.shown.extent.width), int(fitted.shown.extent.height));
    return fitted;
}

// Where the screen (width x height, RGB) differs from the still fitted to it:
// outside the picture anything but black; inside, away from its edges (one
// pixel, where drivers may treat the border differently), a colour further
// than tolerance from exact linear filtering. Empty when it matches.
std::string fitDifference(const std::vector<uint8_t>& screen, int width, int height, const FittedStill& fitted,
                          int tolerance) {
    const VkRect2D& r = fitted.shown;
    const FittedComparison c = compareFitted(screen.data(), 3, width, height, r.offset.x, r.offset.y,
                                             int(r.extent.width), int(r.extent.height), fitted.rgba.data(), 1);
    if (c.barsNotBlack == 0 && c.inside.worst <= tolerance) return "";
    std::string text = std::to_string(c.barsNotBlack) + " bar pixels not black";
    if (c.barsNotBlack > 0) text += " (the first at " + c.firstNotBlack + ")";
    if (c.inside.worst > tolerance)
        text += "; picture pixels off by up to " + std::to_string(c.inside.worst) + " (" +
                std::to_string(c.inside.byDifference[3]) + " by more than 2), the worst at " + c.inside.worstWhere +
                " (the still fitted)";
    return text;
}

// Resizes the window once the first swapchain exists and before the first
// frame is recorded, so that the frame finds the swapchain out of date. The
// first swapchain's images are the screen's size (screenWidth x screenHeight).
testing::AssertionResult resizeBeforeTheFirstFrame(ChildProcess& demo, const FrameProbe& probe, Display* d, Window w,
                                                   unsigned long screenWidth, unsigned long screenHeight,
                                                   unsigned width, unsigned height) {
    // The first swapchain exists once its images do (lavapipe maps each image
    // on its own); start-up then runs on for seconds before the first frame.
    const unsigned long kImageBytes = screenWidth * screenHeight * 4ul;
    auto deadline = std::chrono::steady_clock::now() + kWindowTimeout;
    while (mappingsOfSize(demo.pid(), kImageBytes) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    if (mappingsOfSize(demo.pid(), kImageBytes) < 3) return testing::AssertionFailure() << "no swapchain was made";
    if (probe.count("frame") != 0)
        return testing::AssertionFailure() << "too late: a frame was already recorded";
    XResizeWindow(d, w, width, height);
    XSync(d, False);
    return testing::AssertionSuccess();
}

// Waits until a frame was presented and the screen shows what it should
// (screenShows), while the demo runs; false when that never came.
template <typename Condition>
bool waitUntilShown(ChildProcess& demo, const FrameProbe& probe, Condition screenShows) {
    auto deadline = std::chrono::steady_clock::now() + kFirstFrameTimeout;
    while (demo.running() && std::chrono::steady_clock::now() < deadline) {
        if (probe.presentedTheExactPicture() && screenShows()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// Pixels of an RGB block brighter than the window's start and the black around the picture.
size_t litPixels(const std::vector<uint8_t>& rgb) {
    size_t lit = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) lit += std::max({rgb[i], rgb[i + 1], rgb[i + 2]}) > 64;
    return lit;
}

} // namespace

TEST(DemoWindow, BorderlessFullHdAtOriginWithInvisibleCursorAndClosingEndsIt) {
    XvfbServer x;
    ChildProcess demo(demoPath(), demoEnvironment(x));
    Display* d = x.connection();
    Window w = findDemoWindow(d, kWindowTimeout);
    ASSERT_NE(w, 0u) << demo.output();

    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(d, w, &attributes));
    int rootX = -1, rootY = -1;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &rootX, &rootY, &child);
    EXPECT_EQ(rootX, 0);
    EXPECT_EQ(rootY, 0);
    EXPECT_EQ(attributes.width, 1920);
    EXPECT_EQ(attributes.height, 1080);
    EXPECT_EQ(attributes.border_width, 0);

    XWarpPointer(d, None, w, 0, 0, 0, 0, 960, 540);
    XSync(d, False);
    EXPECT_TRUE(cursorIsInvisible(d)) << "the cursor over the window must not be drawn";

    // A close request from the window manager (Alt-F4) ends the demo like Escape,
    // here while it is still starting up or rendering its first frame.
    sendWindowManagerClose(d, w);
    auto status = demo.waitFor(kQuitTimeout + kWindowTimeout);
    ASSERT_TRUE(status.has_value()) << "closing the window did not end the demo";
    EXPECT_EQ(*status, 0) << demo.output();
}

// Cheap frames (a band of the main render's rows, see FrameProbe): a whole
// frame near T = 0 can outlast the track on a busy machine, and the demo would
// then end before it showed anything.
TEST(DemoWindow, PresentsFramesAndEscapeEndsItPromptly) {
    XvfbServer x;
    FrameProbe probe;
    ChildProcess demo(demoPath(), probe.environment(x, -1, kCheapFrameRows));
    Display* d = x.connection();
    Window w = findDemoWindow(d, kWindowTimeout);
    ASSERT_NE(w, 0u) << demo.output();

    // The window is black from the start and the piece opens on black: the
    // probe tells when a frame was presented.
    ASSERT_TRUE(probe.waitForPresent(demo, kFirstFrameTimeout)) << demo.output() << probe.text();
    ASSERT_TRUE(probe.presented()) << probe.text();
    ASSERT_TRUE(demo.running()) << "the demo ended by itself: " << demo.output();

    // The next frame is rendering now (seconds here): Escape must not wait for it.
    EscapeOutcome escape;
    EXPECT_TRUE(escapeEnds(x, demo, kQuitTimeout, &escape));
    std::printf("ended %.0f ms after Escape was sent\n", escape.endedMs);
}

TEST(DemoWindow, EscapeHeldDuringStartUpEndsBeforeTheFirstFrame) {
    struct Case {
        const char* name;
        bool afterTheInstance; // Escape goes down once the Vulkan instance exists, else before the demo starts
    } cases[] = {
        {"held from before the start", false},
        {"held from the Vulkan bring-up on", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XvfbServer x;
        FrameProbe probe;
        if (!c.afterTheInstance) runCommand("DISPLAY=" + x.display() + " xdotool keydown Escape");
        ChildProcess demo(demoPath(), probe.environment(x));
        if (c.afterTheInstance) {
            auto deadline = std::chrono::steady_clock::now() + kWindowTimeout;
            while (!probe.loaded() && demo.running() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(probe.loaded()) << "no Vulkan instance: " << demo.output();
            runCommand("DISPLAY=" + x.display() + " xdotool keydown Escape");
        }
        auto status = demo.waitFor(kWindowTimeout);
        runCommand("DISPLAY=" + x.display() + " xdotool keyup Escape");
        ASSERT_TRUE(status.has_value()) << "the demo kept running with Escape held";
        EXPECT_EQ(*status, 0) << demo.output();
        EXPECT_EQ(demo.output().find("penumbra:"), std::string::npos) << demo.output();
        // It ended before its first frame: nothing recorded, nothing presented
        // (held from the start, it may end before the layer is even loaded).
        if (c.afterTheInstance) {
            ASSERT_TRUE(probe.loaded()) << "the frame probe layer was not loaded";
        }
        EXPECT_EQ(probe.count("frame"), 0u) << probe.text();
        EXPECT_EQ(probe.count("present"), 0u) << probe.text();
    }
}

// A surface with no size at start-up (the probe reports none for a while, as a
// minimised window's on some systems): no swapchain, so nothing is recorded or
// acquired until it has one; meanwhile Escape is answered. Then frames follow.
TEST(DemoWindow, ASurfaceWithoutASizeAtStartUpIsWaitedFor) {
    struct Case {
        const char* name;
        double sizelessSeconds;
        bool escapeWhileSizeless;
    } cases[] = {
        {"the surface gets its size after 12 s", 12.0, false},
        {"Escape while the surface has no size", 600.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XvfbServer x;
        FrameProbe probe;
        auto environment = probe.environment(x, -1, kCheapFrameRows);
        environment["PENUMBRA_PROBE_SIZELESS_SECONDS"] = std::to_string(c.sizelessSeconds);
        ChildProcess demo(demoPath(), environment);
        ASSERT_TRUE(probe.waitForEvent(demo, "surface without size", kWindowTimeout))
            << demo.output() << probe.text();
        // Several seconds of waiting, each slice asking the surface again.
        std::this_thread::sleep_for(4s);
        ASSERT_TRUE(demo.running()) << demo.output();
        EXPECT_EQ(probe.count("frame"), 0u) << probe.text();
        EXPECT_EQ(probe.count("present"), 0u) << probe.text();
        EXPECT_EQ(probe.count("surface sized"), 0u) << probe.text();

        if (!c.escapeWhileSizeless) {
            ASSERT_TRUE(probe.waitForPresent(demo, kFirstFrameTimeout)) << demo.output() << probe.text();
            const std::string log = probe.text();
            EXPECT_LT(log.find("surface sized"), log.find("\nframe")) << log;
        }
        ASSERT_TRUE(escapeEnds(x, demo, kQuitTimeout));
        EXPECT_EQ(demo.output().find("penumbra:"), std::string::npos) << demo.output();
        if (c.escapeWhileSizeless) {
            EXPECT_EQ(probe.count("frame"), 0u) << probe.text();
        }
    }
}

// What reaches the screen is the frame itself: every byte of the presented
// picture equals the capture tool's PNG for the same demo time (pinned by the
// probe, the clock being the playback position), colours in their places and
// nothing clipped.
TEST(DemoWindow, ThePresentedPictureIsTheCaptureToolsFrame) {
    XvfbServer x;
    FrameProbe probe;
    ChildProcess demo(demoPath(), probe.environment(x, kPinnedTime));
    Display* d = x.connection();
    ASSERT_NE(findDemoWindow(d, kWindowTimeout), 0u) << demo.output();
    ASSERT_TRUE(probe.waitForPresentOfTheExactPicture(demo, kFirstFrameTimeout)) << demo.output() << probe.text();
    std::this_thread::sleep_for(1s); // the X server shows what was put
    std::vector<uint8_t> shown = screenRgb(d, 0, 0, 1920, 1080);
    ASSERT_TRUE(demo.running()) << "the demo ended before its picture was taken: " << demo.output();
    EXPECT_TRUE(escapeEnds(x, demo, kQuitTimeout));

    RgbImage expected = captureFrame(kPinnedTime);
    ASSERT_EQ(expected.width, 1920u);
    ASSERT_EQ(expected.height, 1080u);
    ASSERT_EQ(shown.size(), expected.rgb.size());
    size_t differing = 0, first = shown.size();
    for (size_t i = 0; i < shown.size(); i += 3)
        if (!std::equal(&shown[i], &shown[i] + 3, &expected.rgb[i])) {
            ++differing;
            first = std::min(first, i / 3);
        }
    EXPECT_EQ(differing, 0u) << "pixels differ from the capture; the first at (" << first % 1920 << ", "
                             << first / 1920 << ")";
}

// Every screen shows the whole picture: the window covers the screen (its one
// RandR monitor), and what it presents is the capture tool's still of the same
// cheap frame, scaled to fit with linear filtering, centred, black around it.
// With and without a window manager. (The screen of the picture's own size
// shows it byte for byte: ThePresentedPictureIsTheCaptureToolsFrame.)
TEST(DemoWindow, EveryScreenShowsTheWholePictureScaledToFit) {
    struct Case {
        int width, height;
        bool windowManager;
    } cases[] = {
        {1280, 720, false}, {1280, 720, true},   {1366, 768, false}, {1366, 768, true},
        {2560, 1440, false}, {2560, 1440, true}, {3840, 2160, false}, {3840, 2160, true},
        {1280, 800, false}, // 16:10: black bars above and below
    };
    const int tolerance = reference::linearFilterTolerance(subTexelPrecisionBits());
    FrameProbe stillProbe;
    XvfbServer stillServer;
    const RgbImage still = captureFrame(kPinnedTime, stillProbe.environment(stillServer, -1, kCheapFrameRows));
    ASSERT_EQ(still.width, 1920u);
    for (const Case& c : cases) {
        const std::string name =
            std::to_string(c.width) + "x" + std::to_string(c.height) + (c.windowManager ? " with openbox" : "");
        SCOPED_TRACE(name);
        XvfbServer x(std::to_string(c.width) + "x" + std::to_string(c.height) + "x24");
        std::unique_ptr<ChildProcess> windowManager;
        if (c.windowManager) windowManager = startWindowManager(x);
        FrameProbe probe;
        ChildProcess demo(demoPath(), probe.environment(x, kPinnedTime, kCheapFrameRows));
        Display* d = x.connection();
        Window w = findDemoWindow(d, kWindowTimeout);
        ASSERT_NE(w, 0u) << demo.output();
        ASSERT_TRUE(probe.waitForPresentOfTheExactPicture(demo, kFirstFrameTimeout)) << demo.output() << probe.text();
        std::this_thread::sleep_for(1s); // the X server shows what was put
        const std::array<int, 4> screen{0, 0, c.width, c.height};
        EXPECT_EQ(windowGeometry(d, w), screen) << "the window does not cover the screen";
        const std::vector<uint8_t> shown = screenRgb(d, 0, 0, c.width, c.height);
        ASSERT_TRUE(demo.running()) << "the demo ended before its picture was taken: " << demo.output();
        EXPECT_TRUE(escapeEnds(x, demo, kWindowTimeout));
        EXPECT_EQ(fitDifference(shown, c.width, c.height, fitStill(still, c.width, c.height), tolerance), "");
        std::printf("%s: window and picture as expected\n", name.c_str());
    }
}

// A GPU that holds only the smallest picture (the probe's entry-level model):
// the 1920x1080 screen shows the capture tool's picture of that step (--step),
// byte for byte: the main render at 640x360 inside the 1080p images, scaled up
// by the composite, which lays the titles over it at 1080p.
TEST(DemoWindow, ASmallerStepIsTheCaptureToolsPictureOfThatStep) {
    const int tolerance = reference::linearFilterTolerance(subTexelPrecisionBits());
    XvfbServer x;
    FrameProbe probe;
    ChildProcess demo(demoPath(), probe.environment(x, kPinnedTime, kCheapFrameRows, kEntryLevelGpu));
    Display* d = x.connection();
    ASSERT_NE(findDemoWindow(d, kWindowTimeout), 0u) << demo.output();
    auto deadline = std::chrono::steady_clock::now() + kFirstFrameTimeout;
    while (demo.running() && !probe.presentedPicture(640, 360, false) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(probe.presentedPicture(640, 360, false)) << demo.output() << probe.text();
    std::this_thread::sleep_for(1s); // the X server shows what was put
    const std::vector<uint8_t> shown = screenRgb(d, 0, 0, 1920, 1080);
    ASSERT_TRUE(demo.running()) << demo.output();
    escapeEnds(x, demo, kWindowTimeout);

    // The capture tool's picture of that step as the demo shows it: the main
    // render at 640x360 scaled up, the titles over it at 1080p.
    int step = -1;
    for (int k = 0; k < int(kPictureSteps.size()); ++k)
        if (kPictureSteps[k].width == 640 && kPictureSteps[k].way == RenderWay::Walk) step = k;
    ASSERT_GE(step, 0);
    const RgbImage still = captureFrame(kPinnedTime, probe.environment(x, -1, kCheapFrameRows),
                                        {"--step", std::to_string(step)});
    ASSERT_EQ(still.width, 1920u);
    EXPECT_EQ(fitDifference(shown, 1920, 1080, fitStill(still, 1920, 1080), tolerance), "");
}

namespace {

// A monitor a test client adds to the screen (RandR 1.5); it lasts while the
// client stays connected. withOutput takes the place of the screen's own
// monitor (its one output).
struct TestMonitor {
    const char* name;
    int x, y, width, height;
    bool primary;
    bool withOutput;
};
void setMonitors(Display* d, const std::vector<TestMonitor>& monitors) {
    Window root = DefaultRootWindow(d);
    XRRScreenResources* resources = XRRGetScreenResources(d, root);
    ASSERT_TRUE(resources && resources->noutput >= 1);
    for (const TestMonitor& m : monitors) {
        XRRMonitorInfo* info = XRRAllocateMonitor(d, m.withOutput ? 1 : 0);
        info->name = XInternAtom(d, m.name, False);
        info->x = m.x;
        info->y = m.y;
        info->width = m.width;
        info->height = m.height;
        info->mwidth = m.width / 4;
        info->mheight = m.height / 4;
        info->primary = m.primary;
        if (m.withOutput) info->outputs[0] = resources->outputs[0];
        XRRSetMonitor(d, root, info);
        XRRFreeMonitors(info);
    }
    XSync(d, False);
    XRRFreeScreenResources(resources);
    int count = 0;
    XRRFreeMonitors(XRRGetMonitors(d, root, True, &count));
    ASSERT_EQ(count, int(monitors.size())) << "the server did not take the monitors";
}

// The screen's size as the server has it now (Xlib's own figures change only
// for a client that follows RandR's events).
std::array<int, 2> screenSize(Display* d) {
    XWindowAttributes root{};
    XGetWindowAttributes(d, DefaultRootWindow(d), &root);
    return {root.width, root.height};
}

// The screen's one output switched to a mode of width x height (made if the
// server has none), the screen resized to match: what a resolution change does.
void setScreenMode(Display* d, int width, int height) {
    Window root = DefaultRootWindow(d);
    XRRScreenResources* resources = XRRGetScreenResources(d, root);
    ASSERT_TRUE(resources && resources->noutput >= 1 && resources->ncrtc >= 1);
    RRMode mode = None;
    for (int i = 0; i < resources->nmode; ++i)
        if (int(resources->modes[i].width) == width && int(resources->modes[i].height) == height)
            mode = resources->modes[i].id;
    if (mode == None) {
        std::string name = std::to_string(width) + "x" + std::to_string(height) + "_test";
        XRRModeInfo info{};
        info.width = unsigned(width);
        info.height = unsigned(height);
        info.hTotal = unsigned(width) + 160;
        info.vTotal = unsigned(height) + 30;
        info.dotClock = 60ul * info.hTotal * info.vTotal;
        info.name = name.data();
        info.nameLength = unsigned(name.size());
        mode = XRRCreateMode(d, root, &info);
        XRRAddOutputMode(d, resources->outputs[0], mode);
    }
    // A larger screen first, a smaller one after the output has left the old area.
    const std::array<int, 2> now = screenSize(d);
    const bool growing = width > now[0] || height > now[1];
    if (growing) XRRSetScreenSize(d, root, width, height, width / 4, height / 4);
    XRRSetCrtcConfig(d, resources, resources->crtcs[0], CurrentTime, 0, 0, mode, RR_Rotate_0, resources->outputs, 1);
    if (!growing) XRRSetScreenSize(d, root, width, height, width / 4, height / 4);
    XSync(d, False);
    XRRFreeScreenResources(resources);
}

} // namespace

// Of several monitors, the window covers the one at the screen's origin; with
// none there, the primary one wherever it is, else the first.
TEST(DemoWindow, CoversTheMonitorAtTheOriginElseThePrimaryElseTheFirst) {
    struct Case {
        const char* name;
        std::vector<TestMonitor> monitors;
        std::array<int, 4> covered;
    } cases[] = {
        {"1280x720 at the origin, 1920x1080 to its right",
         {{"left", 0, 0, 1280, 720, false, true}, {"right", 1280, 0, 1920, 1080, true, false}},
         {0, 0, 1280, 720}},
        {"a laptop beside a larger primary monitor, aligned at the bottom",
         {{"laptop", 0, 360, 1280, 720, false, true}, {"large", 1280, 0, 1920, 1080, true, false}},
         {1280, 0, 1920, 1080}},
        {"the same without a primary one",
         {{"laptop", 0, 360, 1280, 720, false, true}, {"large", 1280, 0, 1920, 1080, false, false}},
         {0, 360, 1280, 720}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XvfbServer x("3200x1080x24");
        Display* d = x.connection();
        setMonitors(d, c.monitors);
        ChildProcess demo(demoPath(), demoEnvironment(x));
        Window w = findDemoWindow(d, kWindowTimeout);
        ASSERT_NE(w, 0u) << demo.output();
        EXPECT_EQ(windowGeometry(d, w), c.covered);
    }
}

// A resolution change mid-run (the screen's one monitor takes another mode,
// the screen another size): the window follows its monitor, the swapchain
// follows the window, and within a few frames the new screen shows the whole
// picture, fitted. Cheap frames of a pinned moment.
TEST(DemoWindow, FollowsAResolutionChangeMidRun) {
    struct Case {
        std::array<int, 2> before, after;
    } cases[] = {
        {{2560, 1440}, {1280, 720}},
        {{1280, 720}, {1920, 1080}},
    };
    // Frames after the change until the picture fits: the one in flight may
    // present at the old size, the next finds the swapchain out of date.
    constexpr size_t kFewFrames = 3;
    const int tolerance = reference::linearFilterTolerance(subTexelPrecisionBits());
    FrameProbe stillProbe;
    XvfbServer stillServer;
    const RgbImage still = captureFrame(kPinnedTime, stillProbe.environment(stillServer, -1, kCheapFrameRows));
    for (const Case& c : cases) {
        const auto [width, height] = c.after;
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        XvfbServer x("2560x1440x24"); // the largest screen the server allows
        Display* d = x.connection();
        setScreenMode(d, c.before[0], c.before[1]);
        FrameProbe probe;
        ChildProcess demo(demoPath(), probe.environment(x, kPinnedTime, kCheapFrameRows));
        Window w = findDemoWindow(d, kWindowTimeout);
        ASSERT_NE(w, 0u) << demo.output();
        ASSERT_TRUE(probe.waitForPresent(demo, kFirstFrameTimeout)) << demo.output() << probe.text();
        const std::array<int, 4> before{0, 0, c.before[0], c.before[1]};
        ASSERT_EQ(windowGeometry(d, w), before);

        setScreenMode(d, width, height);
        const std::array<int, 2> changed{width, height};
        ASSERT_EQ(screenSize(d), changed) << "the server did not change its screen";
        const size_t presentsBefore = probe.presents();
        const FittedStill fitted = fitStill(still, width, height);
        auto fits = [&] {
            return probe.presents() > presentsBefore &&
                   fitDifference(screenRgb(d, 0, 0, width, height), width, height, fitted, tolerance).empty();
        };
        const bool shown = waitUntilShown(demo, probe, fits);
        const size_t frames = probe.presents() - presentsBefore;
        const std::array<int, 4> after{0, 0, width, height};
        EXPECT_EQ(windowGeometry(d, w), after) << "the window did not follow its monitor";
        ASSERT_TRUE(shown) << fitDifference(screenRgb(d, 0, 0, width, height), width, height, fitted, tolerance)
                           << probe.text() << demo.output();
        EXPECT_LE(frames, kFewFrames) << "the picture fitted the new screen only after " << frames << " frames";
        std::printf("%dx%d: the picture fitted after %zu presents\n", width, height, frames);
        escapeEnds(x, demo, kWindowTimeout);
    }
}

// A window resized before its first frame (here from its screen's 2560x1440 to
// 1600x1200, without a window manager): the swapchain is made again for the
// new size, which shows the whole picture by the same rule, 1600x900 with black
// bars above and below. The present that finds the swapchain out of date may
// come a frame or two late, so frames are cheap here.
TEST(DemoWindow, AWindowResizedBeforeItsFirstFrameShowsTheWholePictureAtItsNewSize) {
    const int tolerance = reference::linearFilterTolerance(subTexelPrecisionBits());
    FrameProbe stillProbe;
    XvfbServer stillServer;
    const FittedStill fitted =
        fitStill(captureFrame(kPinnedTime, stillProbe.environment(stillServer, -1, kCheapFrameRows)), 1600, 1200);
    XvfbServer x("2560x1440x24");
    FrameProbe probe;
    ChildProcess demo(demoPath(), probe.environment(x, kPinnedTime, kCheapFrameRows));
    Display* d = x.connection();
    Window w = findDemoWindow(d, kWindowTimeout);
    ASSERT_NE(w, 0u) << demo.output();
    ASSERT_TRUE(resizeBeforeTheFirstFrame(demo, probe, d, w, 2560, 1440, 1600, 1200));

    // The window is black until a frame covers it, as the bars are: it is the
    // whole picture, fitted, that tells the frame of the new size arrived.
    auto fits = [&] { return fitDifference(screenRgb(d, 0, 0, 1600, 1200), 1600, 1200, fitted, tolerance).empty(); };
    ASSERT_TRUE(waitUntilShown(demo, probe, fits))
        << "no frame covered the resized window with the fitted picture and black bars; " << probe.text()
        << demo.output();
    std::this_thread::sleep_for(1s); // the frame after the one that went out of date, if any
    const std::vector<uint8_t> screen = screenRgb(d, 0, 0, 1600, 1200);
    // Taken from the window, not from the screen behind a window that is gone.
    ASSERT_TRUE(demo.running()) << demo.output();
    const std::array<int, 4> resized{0, 0, 1600, 1200};
    EXPECT_EQ(windowGeometry(d, w), resized);
    EXPECT_TRUE(escapeEnds(x, demo, kQuitTimeout));
    EXPECT_GE(probe.count("frame"), 1u) << probe.text();
    EXPECT_EQ(fitDifference(screen, 1600, 1200, fitted, tolerance), "");
}

// A window made wider only (2001x1080, before its first frame): the swapchain
// is made again for the new size, the picture is shown at its own size,
// centred, and the columns beside it are black. The frames are cheap (the main
// render traces its top rows only), but the composite covers the whole
// picture: the split overlay of the pinned time shows well below those rows.
TEST(DemoWindow, AWindowWidenedOnlyShowsBlackBesideThePicture) {
    XvfbServer x("2560x1440x24");
    FrameProbe probe;
    ChildProcess demo(demoPath(), probe.environment(x, kPinnedTime, kCheapFrameRows));
    Display* d = x.connection();
    Window w = findDemoWindow(d, kWindowTimeout);
    ASSERT_NE(w, 0u) << demo.output();
    ASSERT_TRUE(resizeBeforeTheFirstFrame(demo, probe, d, w, 2560, 1440, 2001, 1080));

    // The window's last 40 columns lie beside the picture whether it sits at
    // the left or is centred.
    constexpr int kWidth = 2001, kBeside = 40;
    auto besideIsBlack = [&] {
        std::vector<uint8_t> beside = screenRgb(d, kWidth - kBeside, 0, kBeside, 1080);
        return !beside.empty() && std::all_of(beside.begin(), beside.end(), [](uint8_t v) { return v == 0; });
    };
    // The overlay (at 180 s, rows 540 to 575 of the picture) below the rows the main render traced.
    auto overlayPixels = [&] {
        return litPixels(screenRgb(d, 0, 2 * kCheapFrameRows, kWidth, 1080 - 2 * kCheapFrameRows));
    };
    // The window is black from the start: the overlay tells that a frame covered it.
    ASSERT_TRUE(waitUntilShown(demo, probe, [&] { return overlayPixels() > 2000 && besideIsBlack(); }))
        << "no frame covered the widened window with the picture and black beside it: beside black "
        << besideIsBlack() << ", overlay pixels " << overlayPixels() << "; " << probe.text() << demo.output();
    const size_t overlay = overlayPixels();
    ASSERT_TRUE(demo.running()) << demo.output();
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(d, w, &attributes));
    EXPECT_EQ(attributes.width, kWidth);
    EXPECT_EQ(attributes.height, 1080);
    EXPECT_GT(overlay, 2000u) << "the composite did not cover the rows below the main render's";
    EXPECT_TRUE(escapeEnds(x, demo, kQuitTimeout));
}

// Under a window manager the window keeps its place and size, the screen's:
// undecorated, above the others, and a request to make it smaller is refused.
TEST(DemoWindow, AWindowManagerKeepsItCoveringTheScreenUndecoratedAndAbove) {
    XvfbServer x("2560x1440x24");
    auto windowManager = startWindowManager(x);
    ChildProcess demo(demoPath(), demoEnvironment(x));
    Display* d = x.connection();
    Window w = findDemoWindow(d, kWindowTimeout);
    ASSERT_NE(w, 0u) << demo.output();

    const std::array<int, 4> wholeScreen{0, 0, 2560, 1440};
    // The window manager settles the window (frame, place, state) after it is mapped.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(windowGeometry(d, w), wholeScreen);

    const std::vector<unsigned long> states = windowProperty(d, w, "_NET_WM_STATE", XA_ATOM, 16);
    EXPECT_NE(std::find(states.begin(), states.end(), XInternAtom(d, "_NET_WM_STATE_ABOVE", False)), states.end())
        << "not kept above the others";

    const std::vector<unsigned long> extents = windowProperty(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
    if (extents.size() == 4) {
        EXPECT_EQ(extents[0] + extents[1] + extents[2] + extents[3], 0u)
            << "the window manager drew a frame around the window";
    }

    runCommand("DISPLAY=" + x.display() + " xdotool windowsize " + std::to_string(w) + " 1280 720");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(windowGeometry(d, w), wholeScreen) << "the window was made smaller";

    sendWindowManagerClose(d, w);
    auto status = demo.waitFor(kQuitTimeout + kWindowTimeout);
    ASSERT_TRUE(status.has_value()) << "closing the window did not end the demo";
    EXPECT_EQ(*status, 0) << demo.output();
}

TEST(DemoStartUp, EachBringUpFailurePrintsOneLineAndExitsNonZero) {
    XvfbServer x;
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        const char* expectedText;
    } cases[] = {
        {"no X display", {{"DISPLAY", ":65000"}}, "cannot open the X display"},
        {"no display variable", {{"DISPLAY", ""}}, "DISPLAY is not set"},
        {"no Vulkan driver", {{"DISPLAY", x.display()}, {"VK_ICD_FILENAMES", "/nonexistent/icd.json"}},
         "no Vulkan"},
        // Debian 12's own lavapipe (Mesa 22.3): a real driver without ray tracing.
        {"no ray tracing", {{"DISPLAY", x.display()}, {"VK_ICD_FILENAMES", kOldLavapipe}}, "has no ray tracing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess demo(demoPath(), c.environment);
        auto status = demo.waitFor(kWindowTimeout);
        EXPECT_TRUE(endedWithOneLine(status, demo.output(), c.expectedText));
    }
}

namespace {

// Whether the window's _NET_WM_STATE holds the named state.
bool hasWindowState(Display* d, Window w, const char* name) {
    const std::vector<unsigned long> states = windowProperty(d, w, "_NET_WM_STATE", XA_ATOM, 32);
    return std::find(states.begin(), states.end(), XInternAtom(d, name, False)) != states.end();
}

// Maps a window of another program, as a viewer would start one beside the
// demo, taking the given events of its own.
Window mapAnotherProgram(Display* d, long events = NoEventMask) {
    Window other = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 400, 300, 0, 0, 0xFFFFFF);
    XStoreName(d, other, "another program");
    if (events != NoEventMask) XSelectInput(d, other, events);
    XMapWindow(d, other);
    XSync(d, False);
    return other;
}

// Whether the window manager stacks upper above lower (_NET_CLIENT_LIST_STACKING, bottom to top).
bool stackedAbove(Display* d, Window upper, Window lower) {
    const std::vector<unsigned long> windows =
        windowProperty(d, DefaultRootWindow(d), "_NET_CLIENT_LIST_STACKING", XA_WINDOW, 1024);
    const auto u = std::find(windows.begin(), windows.end(), upper);
    const auto l = std::find(windows.begin(), windows.end(), lower);
    return u != windows.end() && l != windows.end() && u > l;
}

// Brings a window to the front as a task switcher does (Alt-Tab, a taskbar click).
void activate(Display* d, Window w) {
    // Source 2, a pager: the window manager obeys at once.
    sendClientMessage(d, DefaultRootWindow(d), w, "_NET_ACTIVE_WINDOW", 2, CurrentTime,
                      SubstructureRedirectMask | SubstructureNotifyMask);
}

// Until condition holds, at most timeout.
template <typename Condition>
bool within(std::chrono::milliseconds timeout, Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A start-up held in the pipeline's compile for this long (the probe adds it),
// longer than any of the tests below.
constexpr const char* kSlowCompileSeconds = "300";

// The demo on a private server with this screen, under openbox where asked,
// held in its start-up by the probe's slow pipeline compile (no frames), and
// its window once shown (0 if none appeared within kWindowTimeout). The
// members are made in their order: the server, its window manager, the probe,
// the demo, then its window.
struct DemoHeldInStartUp {
    DemoHeldInStartUp(const std::string& screen, bool underWindowManager, unsigned mainRows = 0)
        : x(screen), windowManager(underWindowManager ? startWindowManager(x) : nullptr),
          demo(demoPath(), environment(probe, x, mainRows)), d(x.connection()), w(findDemoWindow(d, kWindowTimeout)) {}

    XvfbServer x;
    std::unique_ptr<ChildProcess> windowManager;
    FrameProbe probe;
    ChildProcess demo;
    Display* d;
    Window w;

private:
    static std::map<std::string, std::string> environment(const FrameProbe& probe, const XvfbServer& x,
                                                          unsigned mainRows) {
        auto e = probe.environment(x, -1, mainRows);
        e["PENUMBRA_PROBE_SLOW_PIPELINE_SECONDS"] = kSlowCompileSeconds;
        return e;
    }
};

// Whether window w has the keyboard focus.
bool hasFocus(Display* d, Window w) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    return focus == w;
}

// An Escape key press delivered to the window at once (xdotool alone takes
// 20 to 200 ms to start on a busy machine).
void sendEscapePress(Display* d, Window w) {
    XEvent event{};
    event.xkey.type = KeyPress;
    event.xkey.display = d;
    event.xkey.window = w;
    event.xkey.root = DefaultRootWindow(d);
    event.xkey.same_screen = True;
    event.xkey.keycode = XKeysymToKeycode(d, XK_Escape);
    XSendEvent(d, w, True, KeyPressMask, &event);
    XFlush(d);
}

// Until the window is no longer shown (unmapped or destroyed), polled every 2 ms.
bool windowGoneWithin(Display* d, Window w, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

} // namespace

// Start-up works on while the window answers: black from the first moment
// until the first frame, and Escape or a close take the window away within
// 100 ms even during a pipeline compile as slow as a cold driver cache makes
// it; the demo then ends with status 0.
TEST(DemoWindow, BlackAndAnsweringWithin100MsThroughASlowPipelineCompile) {
    struct Case {
        const char* name;
        bool escape; // else a close from the window manager
    } cases[] = {{"Escape", true}, {"a close", false}};
    constexpr auto kAnswerBound = 100ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DemoHeldInStartUp held("640x360x24", false, kCheapFrameRows);
        auto& [x, windowManager, probe, demo, d, w] = held;
        ASSERT_NE(w, 0u) << demo.output();
        const std::vector<uint8_t> atMap = screenRgb(d, 0, 0, 640, 360);
        ASSERT_TRUE(probe.waitForEvent(demo, "pipeline compile slowed", kWindowTimeout)) << demo.output();
        std::this_thread::sleep_for(500ms);
        const std::vector<uint8_t> inCompile = screenRgb(d, 0, 0, 640, 360);
        auto black = [](const std::vector<uint8_t>& rgb) {
            return !rgb.empty() && std::all_of(rgb.begin(), rgb.end(), [](uint8_t v) { return v == 0; });
        };
        EXPECT_TRUE(black(atMap)) << "the window was not black when it appeared";
        EXPECT_TRUE(black(inCompile)) << "the window was not black during start-up";
        ASSERT_EQ(probe.count("frame"), 0u) << probe.text();

        const auto before = std::chrono::steady_clock::now();
        if (c.escape) sendEscapePress(d, w);
        else sendWindowManagerClose(d, w);
        const bool gone = windowGoneWithin(d, w, kQuitTimeout);
        const auto took = std::chrono::steady_clock::now() - before;
        auto status = demo.waitFor(kQuitTimeout);
        const auto ended = std::chrono::steady_clock::now() - before;
        ASSERT_TRUE(gone) << "the window stayed";
        ASSERT_TRUE(status.has_value()) << "the demo did not end during its start-up";
        EXPECT_EQ(*status, 0) << demo.output();
        EXPECT_EQ(demo.output().find("penumbra:"), std::string::npos) << demo.output();
        EXPECT_LT(took, kAnswerBound) << "the window went "
                                      << std::chrono::duration<double, std::milli>(took).count() << " ms after";
        std::printf("%s: the window went %.0f ms after, the process ended %.0f ms after\n", c.name,
                    std::chrono::duration<double, std::milli>(took).count(),
                    std::chrono::duration<double, std::milli>(ended).count());
    }
}

// After Alt-Tab the window the viewer switched to is in front, the demo no
// longer above it; back to the demo, it is above the others and covers the
// screen again. Under openbox, the demo held in its start-up (no frames).
TEST(DemoWindow, AnotherWindowInFrontStaysInFrontUntilTheViewerComesBack) {
    DemoHeldInStartUp held("1280x720x24", true);
    auto& [x, windowManager, probe, demo, d, w] = held;
    ASSERT_NE(w, 0u) << demo.output();
    ASSERT_TRUE(within(5s, [&] { return hasWindowState(d, w, "_NET_WM_STATE_ABOVE"); })) << "not above at start";

    Window other = mapAnotherProgram(d);
    ASSERT_TRUE(within(5s, [&] { return stackedAbove(d, other, w) || stackedAbove(d, w, other); }))
        << "the window manager did not take the other window";
    activate(d, other);
    EXPECT_TRUE(within(3s, [&] { return !hasWindowState(d, w, "_NET_WM_STATE_ABOVE") && stackedAbove(d, other, w); }))
        << "the demo stays above the window in front: above " << hasWindowState(d, w, "_NET_WM_STATE_ABOVE")
        << ", under it " << stackedAbove(d, other, w);

    activate(d, w);
    const std::array<int, 4> screen{0, 0, 1280, 720};
    EXPECT_TRUE(within(3s, [&] { return hasWindowState(d, w, "_NET_WM_STATE_ABOVE") && stackedAbove(d, w, other); }))
        << "back in front, the demo is not above the others";
    EXPECT_EQ(windowGeometry(d, w), screen);
    ASSERT_TRUE(demo.running()) << demo.output();
}

// A 30-bit screen: the window gets a visual of 8-bit channels (the screen's
// own would offer the swapchain only 10-bit formats), so that start-up makes
// its swapchain and goes on to the pipeline (held there by the probe).
TEST(DemoWindow, OnA30BitScreenTheWindowHas8BitChannels) {
    DemoHeldInStartUp held("640x360x30", false);
    auto& [x, windowManager, probe, demo, d, w] = held;
    ASSERT_EQ(DefaultDepth(d, 0), 30);
    ASSERT_NE(w, 0u) << demo.output();
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(d, w, &a));
    EXPECT_TRUE(a.depth == 24 || a.depth == 32) << "depth " << a.depth;
    EXPECT_EQ(a.visual->red_mask, 0xFF0000ul);
    EXPECT_TRUE(probe.waitForEvent(demo, "pipeline compile slowed", kWindowTimeout))
        << "start-up did not get past the swapchain: " << demo.output();
}

namespace {

// Holds Escape down for a while through XTEST, as a viewer would in whatever
// window has the focus, and lets it go.
void holdEscape(Display* d, std::chrono::milliseconds length) {
    runCommand("DISPLAY=" + std::string(DisplayString(d)) + " xdotool keydown Escape");
    std::this_thread::sleep_for(length);
    runCommand("DISPLAY=" + std::string(DisplayString(d)) + " xdotool keyup Escape");
}

bool screenSaverOn(Display* d) {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    bool on = XScreenSaverQueryInfo(d, DefaultRootWindow(d), info) && info->state == ScreenSaverOn;
    XFree(info);
    return on;
}

} // namespace

// Escape ends the piece only while the demo's window has the keyboard focus:
// pressed (tapped or held) in the program the viewer switched to, it is that
// program's. Back in the demo, Escape ends it. Under openbox, the demo held in
// its start-up (the same key test serves its frames).
TEST(DemoWindow, EscapeInAnotherProgramIsThatProgramsEscapeInTheDemoEndsIt) {
    DemoHeldInStartUp held("1280x720x24", true);
    auto& [x, windowManager, probe, demo, d, w] = held;
    ASSERT_NE(w, 0u) << demo.output();

    Window other = mapAnotherProgram(d, KeyPressMask);
    ASSERT_TRUE(within(5s, [&] { return stackedAbove(d, other, w) || stackedAbove(d, w, other); }))
        << "the window manager did not take the other window";
    activate(d, other);
    ASSERT_TRUE(within(3s, [&] { return hasFocus(d, other); })) << "the other window did not get the focus";

    pressEscape(d);
    holdEscape(d, 500ms);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(demo.running()) << "Escape in another program ended the demo: " << demo.output();
    // The other program got its keys.
    int pressesThere = 0;
    for (XEvent event; XCheckWindowEvent(d, other, KeyPressMask, &event);) ++pressesThere;
    EXPECT_GE(pressesThere, 2) << "the keys did not go to the other window";

    activate(d, w);
    ASSERT_TRUE(within(3s, [&] { return hasFocus(d, w); })) << "the demo did not get the focus back";
    EXPECT_TRUE(escapeEnds(x, demo, kQuitTimeout));
}

// The display is kept on while the piece plays: with a screensaver that would
// start after 2 s without input (and DPMS, where the server has it, blanking
// after 2 s), neither starts during start-up and frames; once the demo has
// ended, the server's own timing is back and the screensaver starts.
TEST(DemoWindow, TheScreensaverAndDisplayPowerSavingWaitWhileItPlays) {
    XvfbServer x("640x360x24");
    Display* d = x.connection();
    int eventBase = 0, errorBase = 0;
    ASSERT_TRUE(XScreenSaverQueryExtension(d, &eventBase, &errorBase)) << "the server has no screensaver extension";
    XSetScreenSaver(d, 2, 0, DontPreferBlanking, AllowExposures);
    int dummy = 0;
    const bool dpms = DPMSQueryExtension(d, &dummy, &dummy) && DPMSCapable(d);
    if (dpms) {
        DPMSEnable(d);
        DPMSSetTimeouts(d, 2, 2, 2);
    }
    XSync(d, False);
    ASSERT_TRUE(within(5s, [&] { return screenSaverOn(d); })) << "the screensaver did not start by itself";
    XResetScreenSaver(d);
    XSync(d, False);

    FrameProbe probe;
    ChildProcess demo(demoPath(), probe.environment(x, -1, kCheapFrameRows));
    ASSERT_NE(findDemoWindow(d, kWindowTimeout), 0u) << demo.output();
    // Through start-up and into the frames (cheap ones, seconds each here).
    const auto until = std::chrono::steady_clock::now() + 8s;
    bool everOn = false, everAsleep = false;
    while (std::chrono::steady_clock::now() < until && demo.running()) {
        everOn = everOn || screenSaverOn(d);
        CARD16 level = DPMSModeOn;
        BOOL enabled = False;
        if (dpms && DPMSInfo(d, &level, &enabled)) everAsleep = everAsleep || level != DPMSModeOn || !enabled;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(demo.running()) << demo.output();
    EXPECT_FALSE(everOn) << "the screensaver started while the demo played";
    EXPECT_FALSE(everAsleep) << "DPMS was disabled or the display went to sleep while the demo played";
    std::printf("presents while watched: %zu; DPMS %s\n", probe.presents(), dpms ? "checked" : "not on this server");

    EXPECT_TRUE(escapeEnds(x, demo, kQuitTimeout));
    EXPECT_TRUE(within(5s, [&] { return screenSaverOn(d); })) << "the screensaver stayed held after the demo ended";
}
