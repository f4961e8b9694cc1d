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
#include <X11/extensions/Xrandr.h>
#include <vulkan/vulkan.h>

#include "app/demo.h"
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
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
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
RgbImage captureFrame(double t, const std::map<std::string, std::string>& environment = {}) {
    std::string path = "/tmp/penumbra-window-reference-" + std::to_string(getpid()) + ".png";
    ChildProcess capture({testBuildDir() + "/penumbra-capture", "--time", std::to_string(t), "--out", path},
                         environment);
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
        if (probe.presented() && screenShows()) return true;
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

    // The window starts dark grey; the piece opens on black (fade-in), so the
    // first presented frame turns the middle of the screen darker.
    auto deadline = std::chrono::steady_clock::now() + kFirstFrameTimeout;
    bool presented = false;
    while (!presented && std::chrono::steady_clock::now() < deadline && demo.running()) {
        Rgb p = screenPixel(d, 960, 540);
        presented = p.r < 16 && p.g < 16 && p.b < 16;
        if (!presented) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(presented) << "no frame reached the screen; demo output: " << demo.output() << probe.text();
    ASSERT_TRUE(probe.presented()) << probe.text();
    ASSERT_TRUE(demo.running()) << "the demo ended by itself: " << demo.output();

    // The next frame is rendering now (seconds here): Escape must not wait for it.
    EscapeOutcome escape;
    EXPECT_TRUE(escapeEnds(x, demo, kQuitTimeout, &escape));
    std::printf("ended %.0f ms after Escape was sent\n", escape.endedMs);
}

TEST(DemoWindow, EscapeHeldDuringStartUpEndsBeforeTheFirstFrame) {
    XvfbServer x;
    FrameProbe probe;
    runCommand("DISPLAY=" + x.display() + " xdotool keydown Escape");
    ChildProcess demo(demoPath(), probe.environment(x));
    auto status = demo.waitFor(kWindowTimeout);
    runCommand("DISPLAY=" + x.display() + " xdotool keyup Escape");
    ASSERT_TRUE(status.has_value()) << "the demo kept running with Escape held";
    EXPECT_EQ(*status, 0) << demo.output();
    EXPECT_EQ(demo.output().find("penumbra:"), std::string::npos) << demo.output();
    // It ended before its first frame: nothing recorded, nothing presented.
    ASSERT_TRUE(probe.loaded()) << "the frame probe layer was not loaded";
    EXPECT_EQ(probe.count("frame"), 0u) << probe.text();
    EXPECT_EQ(probe.count("present"), 0u) << probe.text();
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
    ASSERT_TRUE(probe.waitForPresent(demo, kFirstFrameTimeout)) << demo.output() << probe.text();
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
        ASSERT_TRUE(probe.waitForPresent(demo, kFirstFrameTimeout)) << demo.output() << probe.text();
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

// Of several monitors, the window covers the one at the screen's origin: here
// two side by side on one screen (RandR monitors), 1280x720 at the origin and
// 1920x1080 to its right.
TEST(DemoWindow, CoversTheMonitorAtTheOriginOfSeveral) {
    XvfbServer x("3200x1080x24");
    Display* d = x.connection();
    Window root = DefaultRootWindow(d);
    XRRScreenResources* resources = XRRGetScreenResources(d, root);
    ASSERT_TRUE(resources && resources->noutput >= 1);
    XRRMonitorInfo* left = XRRAllocateMonitor(d, 1);
    left->name = XInternAtom(d, "left", False);
    left->width = 1280;
    left->height = 720;
    left->mwidth = 300;
    left->mheight = 170;
    left->outputs[0] = resources->outputs[0]; // takes the place of the screen's own monitor
    XRRSetMonitor(d, root, left);
    XRRMonitorInfo* right = XRRAllocateMonitor(d, 0);
    right->name = XInternAtom(d, "right", False);
    right->x = 1280;
    right->width = 1920;
    right->height = 1080;
    right->mwidth = 480;
    right->mheight = 270;
    XRRSetMonitor(d, root, right);
    XSync(d, False);
    XRRFreeMonitors(left);
    XRRFreeMonitors(right);
    XRRFreeScreenResources(resources);
    int count = 0;
    XRRFreeMonitors(XRRGetMonitors(d, root, True, &count));
    ASSERT_EQ(count, 2) << "the server did not take the two monitors";

    ChildProcess demo(demoPath(), demoEnvironment(x));
    Window w = findDemoWindow(d, kWindowTimeout);
    ASSERT_NE(w, 0u) << demo.output();
    const std::array<int, 4> leftMonitor{0, 0, 1280, 720};
    EXPECT_EQ(windowGeometry(d, w), leftMonitor);
}

// A window resized before its first frame (here from its screen's 2560x1440 to
// 1600x1200, without a window manager): the swapchain is made again for the
// new size, which shows the whole picture by the same rule, 1600x900 with black
// bars above and below. The present that finds the swapchain out of date may
// come a frame or two late, so frames are cheap here.
TEST(DemoWindow, AWindowResizedBeforeItsFirstFrameShowsTheWholePictureAtItsNewSize) {
    const int tolerance = reference::linearFilterTolerance(subTexelPrecisionBits());
    XvfbServer x("2560x1440x24");
    FrameProbe probe;
    ChildProcess demo(demoPath(), probe.environment(x, kPinnedTime, kCheapFrameRows));
    Display* d = x.connection();
    Window w = findDemoWindow(d, kWindowTimeout);
    ASSERT_NE(w, 0u) << demo.output();
    ASSERT_TRUE(resizeBeforeTheFirstFrame(demo, probe, d, w, 2560, 1440, 1600, 1200));

    // Until a frame covers it, the window shows its dark grey.
    auto barsAreBlack = [&] {
        for (auto [px, py] : {std::pair{0, 0}, {1599, 149}, {800, 1050}, {1599, 1199}}) {
            Rgb p = screenPixel(d, px, py);
            if (p.r != 0 || p.g != 0 || p.b != 0) return false;
        }
        return true;
    };
    ASSERT_TRUE(waitUntilShown(demo, probe, barsAreBlack))
        << "no frame covered the resized window with black bars; " << probe.text() << demo.output();
    std::this_thread::sleep_for(1s); // the frame after the one that went out of date, if any
    const std::vector<uint8_t> screen = screenRgb(d, 0, 0, 1600, 1200);
    // Taken from the window, not from the screen behind a window that is gone.
    ASSERT_TRUE(demo.running()) << demo.output();
    const std::array<int, 4> resized{0, 0, 1600, 1200};
    EXPECT_EQ(windowGeometry(d, w), resized);
    EXPECT_TRUE(escapeEnds(x, demo, kQuitTimeout));
    EXPECT_GE(probe.count("frame"), 1u) << probe.text();

    const RgbImage still = captureFrame(kPinnedTime, probe.environment(x, -1, kCheapFrameRows));
    EXPECT_EQ(fitDifference(screen, 1600, 1200, fitStill(still, 1600, 1200), tolerance), "");
}

// A window made wider only (2001x1080, before its first frame): the swapchain
// is made again for the new size, the picture is shown at its own size,
// centred, and the columns beside it, dark grey until a frame covers them,
// turn black. The frames are cheap (the main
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
    ASSERT_TRUE(waitUntilShown(demo, probe, besideIsBlack))
        << "no frame covered the widened window with black beside the picture; " << probe.text() << demo.output();
    // The overlay (at 180 s, rows 540 to 575 of the picture) below the rows the main render traced.
    const size_t overlay = litPixels(screenRgb(d, 0, 2 * kCheapFrameRows, kWidth, 1080 - 2 * kCheapFrameRows));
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

    Atom state = XInternAtom(d, "_NET_WM_STATE", False);
    Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, state, 0, 16, False, XA_ATOM, &type, &format, &count, &after, &data);
    std::vector<Atom> states(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count);
    if (data) XFree(data);
    EXPECT_NE(std::find(states.begin(), states.end(), above), states.end()) << "not kept above the others";

    Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    data = nullptr;
    XGetWindowProperty(d, w, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data);
    if (count == 4) {
        const long* e = reinterpret_cast<const long*>(data);
        EXPECT_EQ(e[0] + e[1] + e[2] + e[3], 0) << "the window manager drew a frame around the window";
    }
    if (data) XFree(data);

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
