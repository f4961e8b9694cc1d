#include "platform/win32.h"

#include <cstdio>
#include <cstdlib>

#include <windows.h>
#include <vulkan/vulkan_win32.h>

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0 // Windows 8.1 on; older headers lack it
#endif

struct PlatformWindow {
    HWND window = nullptr;
    bool escapeSeen = false;  // a key press arrived since the last query
    bool closeSeen = false;
    unsigned displayChanges = 0; // WM_DISPLAYCHANGE and WM_DPICHANGED seen
};

namespace {

// The monitor's real pixels whatever the display scaling (125 %, 150 %) on any
// monitor: per-monitor awareness where Windows offers it (10, version 1703 on),
// else system-wide awareness, which is right for the primary monitor.
void becomeDpiAware() {
    using SetContext = BOOL(WINAPI*)(HANDLE);
    const auto perMonitorAwareV2 = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4));
    auto setContext = reinterpret_cast<SetContext>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), "SetProcessDpiAwarenessContext")));
    if (setContext && setContext(perMonitorAwareV2)) return;
    SetProcessDPIAware();
}

// The area of a monitor as Windows reports it.
MonitorArea monitorArea(HMONITOR monitor) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoA(monitor, &info))
        return monitorToCover({}, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    const RECT& r = info.rcMonitor;
    return {int(r.left), int(r.top), int(r.right - r.left), int(r.bottom - r.top),
            (info.dwFlags & MONITORINFOF_PRIMARY) != 0};
}

// The primary monitor, whose top-left corner is the screen's origin.
MonitorArea primaryMonitor() { return monitorArea(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY)); }

// After a display change (a new mode, a monitor plugged or unplugged, another
// scaling): the window covers the monitor it is on as that is now; the
// swapchain then follows the window's new size.
// insertAfter null keeps the window's place among the others.
void followMonitor(HWND window, HWND insertAfter) {
    const MonitorArea m = monitorArea(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY));
    SetWindowPos(window, insertAfter, m.x, m.y, m.width, m.height,
                 SWP_NOACTIVATE | (insertAfter ? 0u : UINT(SWP_NOZORDER)));
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* w = reinterpret_cast<PlatformWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    switch (message) {
    case WM_DISPLAYCHANGE:
    case WM_DPICHANGED:
        followMonitor(window, nullptr);
        if (w) ++w->displayChanges;
        return 0;
    case WM_ACTIVATEAPP:
        // Another program in front (Alt-Tab): the demo no longer stays over it,
        // and goes behind it; back in front, it covers its monitor again.
        if (wParam) followMonitor(window, HWND_TOPMOST);
        else SetWindowPos(window, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        return 0;
    case WM_KEYDOWN:
        if (wParam == VK_ESCAPE && w) w->escapeSeen = true;
        return 0;
    case WM_CLOSE: // Alt-F4: the demo ends at its next look (every 10 to 20 ms)
        if (w) w->closeSeen = true;
        return 0;
    case WM_SETCURSOR:
        SetCursor(nullptr);
        return TRUE;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

} // namespace

PlatformWindow* openWindow(std::string& error) {
    becomeDpiAware();
    const MonitorArea monitor = primaryMonitor();
    // A class of our own: black from the first paint (the piece opens on
    // black), and a procedure that answers the messages the demo cares about.
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    windowClass.lpszClassName = "penumbra";
    if (!RegisterClassExA(&windowClass)) {
        error = "cannot register the window class (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    auto* result = new PlatformWindow;
    HWND window = CreateWindowExA(WS_EX_APPWINDOW | WS_EX_TOPMOST, "penumbra", "penumbra",
                                  WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, monitor.x, monitor.y, monitor.width,
                                  monitor.height, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (!window) {
        error = "cannot create the window (error " + std::to_string(GetLastError()) + ")";
        delete result;
        return nullptr;
    }
    result->window = window;
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(result));
    // The display stays on while the piece plays (no input for minutes);
    // Windows drops the request with the process.
    SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED);
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window); // painted black now, not at the first message pump
    ShowCursor(FALSE);
    return result;
}

VkExtent2D windowSize(PlatformWindow* w) {
    RECT client{};
    if (!GetClientRect(w->window, &client)) return {0, 0};
    return {uint32_t(client.right - client.left), uint32_t(client.bottom - client.top)};
}

double refreshRateHz(PlatformWindow* w) {
    // The current mode of the monitor the window is on; 0 and 1 stand for the
    // hardware's default rate, which Windows does not name: unknown.
    MONITORINFOEXA info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoA(MonitorFromWindow(w->window, MONITOR_DEFAULTTOPRIMARY), reinterpret_cast<MONITORINFO*>(&info)))
        return 0;
    DEVMODEA mode{};
    mode.dmSize = sizeof mode;
    if (!EnumDisplaySettingsA(info.szDevice, ENUM_CURRENT_SETTINGS, &mode)) return 0;
    return mode.dmDisplayFrequency > 1 ? double(mode.dmDisplayFrequency) : 0.0;
}

unsigned displayChangeCount(PlatformWindow* w) { return w->displayChanges; }

void pumpMessages(PlatformWindow*) {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

bool escapePressed(PlatformWindow* w) {
    // The key's state now (the high bit; the low one, "pressed since the last
    // call", may be anyone's press and stale), counted only while the demo's
    // window is the foreground one.
    const bool down = (GetAsyncKeyState(VK_ESCAPE) & 0x8000) != 0;
    const bool pressed = escapeCounts(GetForegroundWindow() == w->window, down, w->escapeSeen);
    w->escapeSeen = false;
    return pressed;
}

// Alt-F4 or a close from outside (WM_CLOSE), or a window someone destroyed.
bool closeRequested(PlatformWindow* w) { return w->closeSeen || !IsWindow(w->window); }

const char* surfaceExtensionName() { return VK_KHR_WIN32_SURFACE_EXTENSION_NAME; }

HWND nativeWindow(PlatformWindow* w) { return w->window; }

VkWin32SurfaceCreateInfoKHR surfaceCreateInfo(PlatformWindow* w) {
    VkWin32SurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_WIN32_SURFACE_CREATE_INFO_KHR};
    info.hinstance = GetModuleHandleA(nullptr); // the module whose class made the window
    info.hwnd = w->window;
    return info;
}

VkResult createSurface(VkInstance instance, PlatformWindow* w, VkSurfaceKHR* surface) {
    const VkWin32SurfaceCreateInfoKHR info = surfaceCreateInfo(w);
    return vkCreateWin32SurfaceKHR(instance, &info, nullptr, surface);
}

void closeWindow(PlatformWindow* w) { DestroyWindow(w->window); }

void endProcessAtOnce() {
    TerminateProcess(GetCurrentProcess(), 0);
    std::_Exit(0); // not reached
}

void reportFailure(const std::string& message) {
    std::fprintf(stderr, "penumbra: %s\n", message.c_str());
    std::fflush(stderr);
    if (!std::getenv("PENUMBRA_NO_MESSAGE_BOX")) {
        // The window hid the cursor; the box needs it back to be clicked.
        ShowCursor(TRUE);
        MessageBoxA(nullptr, message.c_str(), "penumbra", MB_OK | MB_ICONERROR | MB_TOPMOST);
    }
}
