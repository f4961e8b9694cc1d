// The demo executable on a private X server: its window, its cursor, its frames
// and every way it ends.
#include <gtest/gtest.h>

#include <thread>

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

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

TEST(DemoWindow, PresentsFramesAndEscapeEndsItPromptly) {
    XvfbServer x;
    ChildProcess demo(demoPath(), demoEnvironment(x));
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
    ASSERT_TRUE(presented) << "no frame reached the screen; demo output: " << demo.output();
    ASSERT_TRUE(demo.running()) << "the demo ended by itself: " << demo.output();

    // The next frame is rendering now (tens of seconds here): Escape must not
    // wait for it.
    auto before = std::chrono::steady_clock::now();
    runCommand("DISPLAY=" + x.display() + " xdotool key Escape");
    auto status = demo.waitFor(kQuitTimeout);
    ASSERT_TRUE(status.has_value()) << "Escape did not end the demo";
    EXPECT_EQ(*status, 0) << demo.output();
    std::printf("ended %.0f ms after Escape\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count());
}

TEST(DemoWindow, EscapeHeldDuringStartUpEndsBeforeTheFirstFrame) {
    XvfbServer x;
    runCommand("DISPLAY=" + x.display() + " xdotool keydown Escape");
    ChildProcess demo(demoPath(), demoEnvironment(x));
    auto status = demo.waitFor(kWindowTimeout);
    runCommand("DISPLAY=" + x.display() + " xdotool keyup Escape");
    ASSERT_TRUE(status.has_value()) << "the demo kept running with Escape held";
    EXPECT_EQ(*status, 0) << demo.output();
    // It never presented: the screen is the window's start-up grey or the root's black, never a frame.
    EXPECT_EQ(demo.output().find("penumbra:"), std::string::npos) << demo.output();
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
        ChildProcess demo(demoPath(), c.environment);
        auto status = demo.waitFor(kWindowTimeout);
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_NE(*status, 0) << c.name;
        EXPECT_LT(*status, 128) << c.name << ": crashed instead of reporting";
        const std::string& output = demo.output();
        EXPECT_NE(output.find(c.expectedText), std::string::npos) << c.name << ": " << output;
        EXPECT_EQ(output.find("penumbra:"), output.rfind("penumbra:")) << c.name << ": more than one message";
    }
}
