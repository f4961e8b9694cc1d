#include "platform/window.h"

#include <cstdio>
#include <cstdlib>

#include <windows.h>
#include <vulkan/vulkan_win32.h>

struct PlatformWindow {
    HWND window = nullptr;
};

PlatformWindow* openWindow(std::string& error) {
    // 1920x1080 means screen pixels: without this, display scaling (125 %,
    // 150 %) would stretch the window past the screen's edge.
    SetProcessDPIAware();
    // A popup of the predefined "EDIT" class: no window class and no window
    // procedure of our own; the system class handles every message.
    HWND window = CreateWindowExA(WS_EX_APPWINDOW | WS_EX_TOPMOST, "EDIT", nullptr,
                                  WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0, kWindowWidth,
                                  kWindowHeight, nullptr, nullptr, nullptr, nullptr);
    if (!window) {
        error = "cannot create the window (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    ShowCursor(FALSE);
    auto* result = new PlatformWindow;
    result->window = window;
    return result;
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
