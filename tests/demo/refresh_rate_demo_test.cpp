// The display's refresh rate read again after a display change: the demo runs
// on Xvfb, whose own mode has no pixel clock (rate unknown, a 60 Hz budget);
// the test gives the screen's CRTC modes of the same size at 144 Hz and at
// 60 Hz (timings with a pixel clock, as a real monitor's), and the demo's
// frame budget follows each.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstring>
#include <thread>

#include "x_session.h"

using namespace std::chrono_literals;

namespace {

struct ModeTiming {
    const char* name;
    unsigned long dotClock;
    unsigned hSyncStart, hSyncEnd, hTotal, vSyncStart, vSyncEnd, vTotal;
};
// 1920x1080 at 144.1 Hz (reduced blanking) and at 60 Hz (CEA-861).
constexpr ModeTiming k144Hz{"1920x1080_144", 325'080'000, 1936, 1968, 2000, 1083, 1088, 1128};
constexpr ModeTiming k60Hz{"1920x1080_60", 148'500'000, 2008, 2052, 2200, 1084, 1089, 1125};

// Puts the screen's first CRTC in a new 1920x1080 mode of this timing; false
// when the server will not.
bool switchMode(Display* d, const ModeTiming& t) {
    Window root = DefaultRootWindow(d);
    XRRScreenResources* resources = XRRGetScreenResources(d, root);
    if (!resources || resources->ncrtc < 1 || resources->noutput < 1) return false;
    XRRModeInfo info{};
    std::string name = t.name;
    info.width = 1920;
    info.height = 1080;
    info.dotClock = t.dotClock;
    info.hSyncStart = t.hSyncStart;
    info.hSyncEnd = t.hSyncEnd;
    info.hTotal = t.hTotal;
    info.vSyncStart = t.vSyncStart;
    info.vSyncEnd = t.vSyncEnd;
    info.vTotal = t.vTotal;
    info.name = name.data();
    info.nameLength = unsigned(name.size());
    const RRMode mode = XRRCreateMode(d, root, &info);
    XRRAddOutputMode(d, resources->outputs[0], mode);
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, resources, resources->crtcs[0]);
    const Status status = XRRSetCrtcConfig(d, resources, resources->crtcs[0], CurrentTime, crtc->x, crtc->y, mode,
                                           crtc->rotation, crtc->outputs, crtc->noutput);
    XSync(d, False);
    XRRFreeCrtcInfo(crtc);
    XRRFreeScreenResources(resources);
    return status == RRSetConfigSuccess;
}

// Waits until the demo has said `line`, or the timeout.
bool waitForLine(ChildProcess& demo, const std::string& line, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && demo.running()) {
        if (demo.output().find(line) != std::string::npos) return true;
        std::this_thread::sleep_for(100ms);
    }
    return demo.output().find(line) != std::string::npos;
}

} // namespace

TEST(RefreshRate, TheBudgetFollowsEachDisplayChange) {
    XvfbServer x;
    FrameProbe probe;
    auto environment = probe.environment(x, -1, 0, kExactCapableGpu);
    environment["PENUMBRA_PROBE_FAST_FRAMES"] = "1";
    ChildProcess demo(demoPath(), environment);
    ASSERT_NE(findDemoWindow(x.connection(), 120s), 0u) << demo.output();
    // Frames running: the ladder has started (a picture step chosen).
    ASSERT_TRUE(waitForLine(demo, "picture step", 120s)) << demo.output();
    EXPECT_EQ(demo.output().find("display at"), std::string::npos) << "a budget line before any change";

    ASSERT_TRUE(switchMode(x.connection(), k144Hz)) << "Xvfb would not take a 144 Hz mode";
    EXPECT_TRUE(waitForLine(demo, "display at 144.10 Hz: a frame budget of 13.9 ms (2 refresh intervals)", 20s))
        << demo.output();
    ASSERT_TRUE(switchMode(x.connection(), k60Hz)) << "Xvfb would not take a 60 Hz mode";
    EXPECT_TRUE(waitForLine(demo, "display at 60.00 Hz: a frame budget of 16.7 ms (1 refresh interval)", 20s))
        << demo.output();

    ASSERT_TRUE(demo.running()) << demo.output();
    runCommand("DISPLAY=" + x.display() + " xdotool key Escape");
    auto status = demo.waitFor(10s);
    ASSERT_TRUE(status.has_value()) << "Escape did not end the demo";
    EXPECT_EQ(*status, 0) << demo.output();
    std::printf("the demo said:\n%s", demo.output().c_str());
}
