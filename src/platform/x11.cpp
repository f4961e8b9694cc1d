#include "platform/window.h"

#include <cstdio>
#include <cstdlib>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <vulkan/vulkan_xlib.h>

struct PlatformWindow {
    Display* display = nullptr;
    Window window = 0;
    Atom deleteWindow = 0;
    KeyCode escapeKey = 0;
    bool escapeSeen = false;  // a key press event arrived since the last query
    bool closeSeen = false;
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

// The monitors RandR reports (none without the extension or before 1.5).
std::vector<MonitorArea> randrMonitors(Display* display, Window root) {
    std::vector<MonitorArea> result;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(display, &eventBase, &errorBase) || !XRRQueryVersion(display, &major, &minor) ||
        major * 100 + minor < 105)
        return result;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    for (int i = 0; i < count; ++i)
        result.push_back({monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height,
                          monitors[i].primary != 0});
    if (monitors) XRRFreeMonitors(monitors);
    return result;
}

// Asks a window manager, if one runs, for no decorations, for staying on top,
// and for keeping the window's place and size (the monitor's). Not for the
// fullscreen state: the window already covers its monitor, and a window
// manager may take a fullscreen request for another monitor or a panel's space.
void requestBorderlessTopmost(Display* display, Window window, const MonitorArea& monitor) {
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

    // Window managers place new windows themselves unless told the position
    // was asked for (the user's position, which they honour); equal minimum
    // and maximum sizes forbid resizing.
    XSizeHints size{};
    size.flags = USPosition | USSize | PPosition | PSize | PMinSize | PMaxSize;
    size.x = monitor.x;
    size.y = monitor.y;
    size.width = size.min_width = size.max_width = monitor.width;
    size.height = size.min_height = size.max_height = monitor.height;
    XSetWMNormalHints(display, window, &size);
}

} // namespace

namespace {
// Another client may destroy our window (a close from outside); the calls that
// then fail must not end the process through Xlib's default handler.
int ignoreXError(Display*, XErrorEvent*) { return 0; }
} // namespace

PlatformWindow* openWindow(std::string& error) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        const char* name = std::getenv("DISPLAY");
        error = std::string("cannot open the X display ") + (name ? name : "(DISPLAY is not set)");
        return nullptr;
    }
    XSetErrorHandler(ignoreXError);
    int screen = DefaultScreen(display);
    const MonitorArea monitor = monitorAtOrigin(randrMonitors(display, RootWindow(display, screen)),
                                                DisplayWidth(display, screen), DisplayHeight(display, screen));
    XSetWindowAttributes attributes{};
    // A very dark grey until the first frame is presented: the piece opens on
    // black, and this tells "not started yet" from "showing black".
    attributes.background_pixel = 0x101010;
    attributes.event_mask = KeyPressMask | StructureNotifyMask | FocusChangeMask;
    Window window = XCreateWindow(display, RootWindow(display, screen), monitor.x, monitor.y, monitor.width,
                                  monitor.height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                  CWBackPixel | CWEventMask, &attributes);
    XStoreName(display, window, "penumbra");
    requestBorderlessTopmost(display, window, monitor);

    auto* result = new PlatformWindow;
    result->display = display;
    result->window = window;
    result->deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &result->deleteWindow, 1);
    result->escapeKey = XKeysymToKeycode(display, XK_Escape);

    XDefineCursor(display, window, makeInvisibleCursor(display, window));
    XMapRaised(display, window);
    XMoveWindow(display, window, monitor.x, monitor.y);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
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

void pumpMessages(PlatformWindow* w) {
    while (XPending(w->display) > 0) {
        XEvent event;
        XNextEvent(w->display, &event);
        if (event.type == KeyPress && event.xkey.keycode == w->escapeKey) w->escapeSeen = true;
        if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == w->deleteWindow)
            w->closeSeen = true;
        if (event.type == DestroyNotify) w->closeSeen = true;
    }
}

bool escapePressed(PlatformWindow* w) {
    pumpMessages(w);
    // The keymap query sees the key even when the window has no focus, and
    // polling it often enough catches a short tap.
    char keys[32];
    XQueryKeymap(w->display, keys);
    bool down = (keys[w->escapeKey / 8] >> (w->escapeKey % 8)) & 1;
    bool pressed = w->escapeSeen || down;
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

void reportFailure(const std::string& message) {
    std::fprintf(stderr, "penumbra: %s\n", message.c_str());
    std::fflush(stderr);
}
