#include "platform/window.h"

#include <cstdio>
#include <cstdlib>

#include <windows.h>
#include <vulkan/vulkan_win32.h>

struct PlatformWindow {
    HWND window = nullptr;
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

// The primary monitor, whose top-left corner is the screen's origin.
MonitorArea primaryMonitor() {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    POINT origin{0, 0};
    if (!GetMonitorInfoA(MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY), &info))
        return monitorAtOrigin({}, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    const RECT& r = info.rcMonitor;
    return {int(r.left), int(r.top), int(r.right - r.left), int(r.bottom - r.top), true};
}

} // namespace

PlatformWindow* openWindow(std::string& error) {
    becomeDpiAware();
    const MonitorArea monitor = primaryMonitor();
    // A popup of the predefined "EDIT" class: no window class and no window
    // procedure of our own; the system class handles every message.
    HWND window = CreateWindowExA(WS_EX_APPWINDOW | WS_EX_TOPMOST, "EDIT", nullptr,
                                  WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, monitor.x, monitor.y,
                                  monitor.width, monitor.height, nullptr, nullptr, nullptr, nullptr);
    if (!window) {
        error = "cannot create the window (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    ShowCursor(FALSE);
    auto* result = new PlatformWindow;
    result->window = window;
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

void pumpMessages(PlatformWindow*) {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

bool escapePressed(PlatformWindow*) { return GetAsyncKeyState(VK_ESCAPE) != 0; }

// The EDIT class's own procedure destroys the window on Alt-F4 (WM_CLOSE);
// a window that no longer exists is a request to end.
bool closeRequested(PlatformWindow* w) { return !IsWindow(w->window); }

const char* surfaceExtensionName() { return VK_KHR_WIN32_SURFACE_EXTENSION_NAME; }

VkResult createSurface(VkInstance instance, PlatformWindow* w, VkSurfaceKHR* surface) {
    VkWin32SurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_WIN32_SURFACE_CREATE_INFO_KHR};
    info.hinstance = nullptr;
    info.hwnd = w->window;
    return vkCreateWin32SurfaceKHR(instance, &info, nullptr, surface);
}

void closeWindow(PlatformWindow* w) { DestroyWindow(w->window); }

void reportFailure(const std::string& message) {
    std::fprintf(stderr, "penumbra: %s\n", message.c_str());
    std::fflush(stderr);
    if (!std::getenv("PENUMBRA_NO_MESSAGE_BOX")) {
        // The window hid the cursor; the box needs it back to be clicked.
        ShowCursor(TRUE);
        MessageBoxA(nullptr, message.c_str(), "penumbra", MB_OK | MB_ICONERROR | MB_TOPMOST);
    }
}
