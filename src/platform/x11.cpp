#include "platform/window.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <vulkan/vulkan_xlib.h>

struct PlatformWindow {
    Display* display = nullptr;
    Window window = 0;
    Atom deleteWindow = 0;
    KeyCode escapeKey = 0;
    int randrEventBase = -1;  // -1 without RandR
    MonitorArea monitor;      // the one the window covers
    bool escapeSeen = false;  // a key press event arrived since the last query
    bool closeSeen = false;
    // When the server's idle time (screensaver, DPMS) is reset next.
    std::chrono::steady_clock::time_point nextIdleReset{};
    unsigned displayChanges = 0; // RandR screen changes seen (a new mode or rate among them)
};

namespace {

// A 1x1 cursor with an empty mask: invisible over the window.
Cursor makeInvisibleCursor(Display* display, Window window) {
    char blank = 0;
    Pixmap pixmap = XCreateBitmapFromData(display, window, &blank, 1, 1);
    XColor black{};
    Cursor cursor = XCreatePixmapCursor(display, pixmap, pixmap, &black, &black, 0, 0);
    XFreePixmap(display, pixmap);
    return cursor;
}

// True where RandR 1.5 (monitors) is there; its event base then.
bool hasRandrMonitors(Display* display, int& eventBase) {
    int errorBase = 0, major = 0, minor = 0;
    return XRRQueryExtension(display, &eventBase, &errorBase) && XRRQueryVersion(display, &major, &minor) &&
           major * 100 + minor >= 105;
}

// The monitors RandR reports (none without the extension or before 1.5).
std::vector<MonitorArea> randrMonitors(Display* display, Window root) {
    std::vector<MonitorArea> result;
    int eventBase = 0;
    if (!hasRandrMonitors(display, eventBase)) return result;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    for (int i = 0; i < count; ++i)
        result.push_back({monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height,
                          monitors[i].primary != 0});
    if (monitors) XRRFreeMonitors(monitors);
    return result;
}

// Asks a window manager, if one runs, for no decorations and for staying on
// top (requestPlaceAndSize: for keeping the monitor's place and size). Not for the
// fullscreen state: the window already covers its monitor, and a window
// manager may take a fullscreen request for another monitor or a panel's space.
void requestBorderlessTopmost(Display* display, Window window) {
    struct MotifHints {
        unsigned long flags, functions, decorations;
        long inputMode;
        unsigned long status;
    } hints = {2 /* decorations field valid */, 0, 0 /* none */, 0, 0};
    Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    XChangeProperty(display, window, motif, motif, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&hints), 5);

    Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
    XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&above),
                    1);

}

// Window managers place new windows themselves unless told the position was
// asked for (the user's position, which they honour); equal minimum and
// maximum sizes forbid resizing, and are renewed whenever the monitor changes.
void requestPlaceAndSize(Display* display, Window window, const MonitorArea& monitor) {
    XSizeHints size{};
    size.flags = USPosition | USSize | PPosition | PSize | PMinSize | PMaxSize;
    size.x = monitor.x;
    size.y = monitor.y;
    size.width = size.min_width = size.max_width = monitor.width;
    size.height = size.min_height = size.max_height = monitor.height;
    XSetWMNormalHints(display, window, &size);
}

// Asks the window manager to keep the window above the others (or no longer):
// while another window has the focus (the viewer switched to it), that one
// must be in front; when the demo has it again, it covers the screen again.
void requestAbove(Display* display, Window window, bool above) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = above ? 1 /* add */ : 0 /* remove */;
    event.xclient.data.l[1] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_ABOVE", False));
    event.xclient.data.l[3] = 1; // from an application
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // Out of the top layer a window manager may put it at the top of the next
    // one, over the window the viewer switched to: it goes to the bottom.
    if (above) XRaiseWindow(display, window);
    else XLowerWindow(display, window);
    XFlush(display);
}

// A focus change the viewer made: not the passing ones of a keyboard grab
// (a window manager's Alt-Tab switcher while it is open), nor those within
// the window.
bool viewerFocusChange(const XFocusChangeEvent& focus) {
    return (focus.mode == NotifyNormal || focus.mode == NotifyWhileGrabbed) && focus.detail != NotifyInferior;
}

// A true-colour visual of 8 bits a channel, red high: 24 bits deep where the
// screen has one, else 32.
bool eightBitVisual(Display* display, int screen, XVisualInfo& chosen) {
    XVisualInfo wanted{};
    wanted.screen = screen;
    wanted.c_class = TrueColor;
    int count = 0;
    XVisualInfo* visuals = XGetVisualInfo(display, VisualScreenMask | VisualClassMask, &wanted, &count);
    bool found = false;
    for (int i = 0; i < count; ++i) {
        const XVisualInfo& v = visuals[i];
        if ((v.depth != 24 && v.depth != 32) || v.red_mask != 0xFF0000 || v.green_mask != 0xFF00 || v.blue_mask != 0xFF)
            continue;
        if (!found || (v.depth == 24 && chosen.depth != 24)) chosen = v;
        found = true;
    }
    if (visuals) XFree(visuals);
    return found;
}

// The monitor the window covers now.
MonitorArea currentMonitor(Display* display) {
    int screen = DefaultScreen(display);
    return monitorToCover(randrMonitors(display, RootWindow(display, screen)), DisplayWidth(display, screen),
                          DisplayHeight(display, screen));
}

// After a screen change: the window covers its monitor as it is now (the
// swapchain then follows the window's new size).
void followMonitor(PlatformWindow* w) {
    const MonitorArea monitor = currentMonitor(w->display);
    if (monitor.x == w->monitor.x && monitor.y == w->monitor.y && monitor.width == w->monitor.width &&
        monitor.height == w->monitor.height)
        return;
    w->monitor = monitor;
    requestPlaceAndSize(w->display, w->window, monitor);
    XMoveResizeWindow(w->display, w->window, monitor.x, monitor.y, unsigned(monitor.width), unsigned(monitor.height));
    XFlush(w->display);
}

// Holds off the screensaver and display power saving while the piece plays.
// The screensaver extension's suspension (1.1 on) lasts exactly as long as
// this connection, so the server's own settings come back when the process
// ends, however it ends; DPMS stays enabled throughout. The idle time is also
// reset now and then (keepDisplayAwake), for servers without the suspension
// and for desktops that run their own screensaver from the idle time.
void suspendScreenSaver(Display* display) {
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (XScreenSaverQueryExtension(display, &eventBase, &errorBase) &&
        XScreenSaverQueryVersion(display, &major, &minor) && major * 100 + minor >= 101)
        XScreenSaverSuspend(display, True);
}

// Resets the server's idle time when it is due; the interval follows the
// timeouts in force, read each time (the viewer may change them meanwhile).
void keepDisplayAwake(PlatformWindow* w) {
    const auto now = std::chrono::steady_clock::now();
    if (now < w->nextIdleReset) return;
    int timeout = 0, interval = 0, blanking = 0, exposures = 0;
    XGetScreenSaver(w->display, &timeout, &interval, &blanking, &exposures);
    int dummy = 0;
    CARD16 standby = 0, suspend = 0, off = 0, level = 0;
    BOOL enabled = False;
    const bool dpms = DPMSQueryExtension(w->display, &dummy, &dummy) && DPMSCapable(w->display) &&
                      DPMSInfo(w->display, &level, &enabled) && enabled &&
                      DPMSGetTimeouts(w->display, &standby, &suspend, &off);
    XResetScreenSaver(w->display);
    XFlush(w->display);
    const double seconds = idleResetInterval(timeout, dpms, standby, suspend, off);
    w->nextIdleReset = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
}

// True while the window has the keyboard focus: it holds it, or the focus
// follows the pointer (no window manager) and the pointer is over it.
bool hasKeyboardFocus(PlatformWindow* w) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(w->display, &focus, &revert);
    if (focus == w->window) return true;
    if (focus != PointerRoot) return false;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned buttons = 0;
    return XQueryPointer(w->display, DefaultRootWindow(w->display), &root, &child, &rootX, &rootY, &x, &y,
                         &buttons) &&
           child == w->window;
}

} // namespace

namespace {
// Another client may destroy our window (a close from outside); the calls that
// then fail must not end the process through Xlib's default handler.
int ignoreXError(Display*, XErrorEvent*) { return 0; }
} // namespace

PlatformWindow* openWindow(std::string& error) {
    // Start-up makes the surface and the swapchain on a worker thread while
    // this one answers the window's events.
    XInitThreads();
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        const char* name = std::getenv("DISPLAY");
        error = std::string("cannot open the X display ") + (name ? name : "(DISPLAY is not set)");
        return nullptr;
    }
    XSetErrorHandler(ignoreXError);
    int screen = DefaultScreen(display);
    const MonitorArea monitor = currentMonitor(display);
    XSetWindowAttributes attributes{};
    // Black until the first frame is presented: the piece opens on black.
    attributes.background_pixel = 0;
    attributes.border_pixel = 0;
    attributes.event_mask = KeyPressMask | StructureNotifyMask | FocusChangeMask;
    unsigned long mask = CWBackPixel | CWBorderPixel | CWEventMask;
    // Eight bits a channel whatever the screen's depth: on a 30-bit screen the
    // surface of a default-depth window offers only 10-bit formats, whose
    // bytes are not the frame's. Such screens have a 24-bit or a 32-bit visual
    // of 8-bit channels; the default one serves everywhere else.
    int depth = CopyFromParent;
    Visual* visual = CopyFromParent;
    if (XVisualInfo eightBit{}; DefaultDepth(display, screen) != 24 && eightBitVisual(display, screen, eightBit)) {
        depth = eightBit.depth;
        visual = eightBit.visual;
        attributes.colormap = XCreateColormap(display, RootWindow(display, screen), visual, AllocNone);
        mask |= CWColormap;
    }
    Window window = XCreateWindow(display, RootWindow(display, screen), monitor.x, monitor.y, monitor.width,
                                  monitor.height, 0, depth, InputOutput, visual, mask, &attributes);
    XStoreName(display, window, "penumbra");
    requestBorderlessTopmost(display, window);
    requestPlaceAndSize(display, window, monitor);

    auto* result = new PlatformWindow;
    result->display = display;
    result->window = window;
    result->deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &result->deleteWindow, 1);
    result->escapeKey = XKeysymToKeycode(display, XK_Escape);
    result->monitor = monitor;
    // Screen changes (a new mode, a monitor plugged or unplugged) come as
    // RandR events on the root window.
    if (int eventBase = 0; hasRandrMonitors(display, eventBase)) {
        result->randrEventBase = eventBase;
        XRRSelectInput(display, RootWindow(display, screen), RRScreenChangeNotifyMask);
    }

    XDefineCursor(display, window, makeInvisibleCursor(display, window));
    XMapRaised(display, window);
    XMoveWindow(display, window, monitor.x, monitor.y);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    suspendScreenSaver(display);
    keepDisplayAwake(result);
    XSync(display, False);
    return result;
}

VkExtent2D windowSize(PlatformWindow* w) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(w->display, w->window, &attributes)) return {0, 0};
    return {uint32_t(attributes.width), uint32_t(attributes.height)};
}

double refreshRateHz(PlatformWindow* w) {
    // The current mode of the CRTC that shows the window's origin (the
    // monitor it covers); Xvfb's modes have no pixel clock: unknown.
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(w->display, w->window, &attributes)) return 0;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(w->display, w->window, attributes.root, 0, 0, &x, &y, &child);
    int eventBase = 0, errorBase = 0;
    if (!XRRQueryExtension(w->display, &eventBase, &errorBase)) return 0;
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(w->display, attributes.root);
    if (!resources) return 0;
    double rate = 0;
    for (int c = 0; c < resources->ncrtc && rate == 0; ++c) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(w->display, resources, resources->crtcs[c]);
        if (!crtc) continue;
        const bool shows = crtc->mode != None && x >= crtc->x && y >= crtc->y && x < crtc->x + int(crtc->width) &&
                           y < crtc->y + int(crtc->height);
        for (int m = 0; shows && m < resources->nmode; ++m) {
            const XRRModeInfo& mode = resources->modes[m];
            if (mode.id != crtc->mode) continue;
            rate = refreshRateFromTiming(mode.dotClock, mode.hTotal, mode.vTotal, mode.modeFlags & RR_Interlace,
                                         mode.modeFlags & RR_DoubleScan);
        }
        XRRFreeCrtcInfo(crtc);
    }
    XRRFreeScreenResources(resources);
    return rate;
}

unsigned displayChangeCount(PlatformWindow* w) { return w->displayChanges; }

void pumpMessages(PlatformWindow* w) {
    keepDisplayAwake(w);
    while (XPending(w->display) > 0) {
        XEvent event;
        XNextEvent(w->display, &event);
        if (event.type == KeyPress && event.xkey.keycode == w->escapeKey) w->escapeSeen = true;
        if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == w->deleteWindow)
            w->closeSeen = true;
        if (event.type == DestroyNotify) w->closeSeen = true;
        if ((event.type == FocusIn || event.type == FocusOut) && viewerFocusChange(event.xfocus))
            requestAbove(w->display, w->window, event.type == FocusIn);
        if (w->randrEventBase >= 0 && event.type == w->randrEventBase + RRScreenChangeNotify) {
            XRRUpdateConfiguration(&event); // Xlib's idea of the screen's size
            followMonitor(w);
            ++w->displayChanges;
        }
    }
}

bool escapePressed(PlatformWindow* w) {
    pumpMessages(w);
    // Polling the keymap often enough catches a short tap (and a key held
    // from before the window opened); it sees the key whichever window has
    // the focus, so it counts only while this one has it.
    char keys[32];
    XQueryKeymap(w->display, keys);
    const bool down = (keys[w->escapeKey / 8] >> (w->escapeKey % 8)) & 1;
    const bool pressed = escapeCounts(down && hasKeyboardFocus(w), down, w->escapeSeen);
    w->escapeSeen = false;
    return pressed;
}

bool closeRequested(PlatformWindow* w) {
    pumpMessages(w);
    return w->closeSeen;
}

const char* surfaceExtensionName() { return VK_KHR_XLIB_SURFACE_EXTENSION_NAME; }

VkResult createSurface(VkInstance instance, PlatformWindow* w, VkSurfaceKHR* surface) {
    VkXlibSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
    info.dpy = w->display;
    info.window = w->window;
    return vkCreateXlibSurfaceKHR(instance, &info, nullptr, surface);
}

void closeWindow(PlatformWindow* w) {
    XUnmapWindow(w->display, w->window);
    XSync(w->display, False);
}

void endProcessAtOnce() { std::_Exit(0); }

void reportFailure(const std::string& message) {
    std::fprintf(stderr, "penumbra: %s\n", message.c_str());
    std::fflush(stderr);
}
