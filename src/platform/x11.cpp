#include "platform/window.h"

#include <cstdio>
#include <cstdlib>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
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

// Asks a window manager, if one runs, for no decorations, for staying on top,
// and for keeping the window's place and size. Not for the fullscreen state: a
// window manager makes a fullscreen window as large as the screen, and the
// picture is 1920x1080 whatever the screen.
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

    // Window managers place new windows themselves unless told the position
    // was asked for (the user's position, which they honour); equal minimum
    // and maximum sizes forbid resizing.
    XSizeHints size{};
    size.flags = USPosition | USSize | PPosition | PSize | PMinSize | PMaxSize;
    size.x = 0;
    size.y = 0;
    size.width = size.min_width = size.max_width = kWindowWidth;
    size.height = size.min_height = size.max_height = kWindowHeight;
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
    XSetWindowAttributes attributes{};
    // A very dark grey until the first frame is presented: the piece opens on
    // black, and this tells "not started yet" from "showing black".
    attributes.background_pixel = 0x101010;
    attributes.event_mask = KeyPressMask | StructureNotifyMask | FocusChangeMask;
    Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, kWindowWidth, kWindowHeight, 0,
                                  CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask,
                                  &attributes);
    XStoreName(display, window, "penumbra");
    requestBorderlessTopmost(display, window);

    auto* result = new PlatformWindow;
    result->display = display;
    result->window = window;
    result->deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &result->deleteWindow, 1);
    result->escapeKey = XKeysymToKeycode(display, XK_Escape);

    XDefineCursor(display, window, makeInvisibleCursor(display, window));
    XMapRaised(display, window);
    XMoveWindow(display, window, 0, 0);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    return result;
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
