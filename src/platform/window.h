// The demo's one window: borderless, topmost, 1920x1080 at (0, 0), cursor hidden.
// X11 on Linux, Win32 on Windows; the rest of the program sees only this.
#pragma once

#include <string>

#include <vulkan/vulkan.h>

constexpr int kWindowWidth = 1920;
constexpr int kWindowHeight = 1080;

struct PlatformWindow; // defined by the platform file

// Opens the window. Returns null and fills error when there is no display.
PlatformWindow* openWindow(std::string& error);

// Handles every pending window-system message; never blocks.
void pumpMessages(PlatformWindow* window);

// True when Escape is down or was pressed since the previous call.
bool escapePressed(PlatformWindow* window);

// True once the user asked to close the window (Alt-F4, the window manager's close).
bool closeRequested(PlatformWindow* window);

// The instance extension the surface needs, and the surface itself.
const char* surfaceExtensionName();
VkResult createSurface(VkInstance instance, PlatformWindow* window, VkSurfaceKHR* surface);

// Takes the window off the screen before a failure is shown (a message box
// behind a frozen topmost window would be hidden).
void closeWindow(PlatformWindow* window);

// Shows a start-up failure the way the platform expects (stderr; a message box on
// Windows unless PENUMBRA_NO_MESSAGE_BOX is set, so that tests never block).
void reportFailure(const std::string& message);
