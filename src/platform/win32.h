// What the Win32 window file decides, for the Windows tests (run under Wine).
#pragma once

#include <windows.h>
#include <vulkan/vulkan.h>
#include <vulkan/vulkan_win32.h>

#include "platform/window.h"

// The window's handle.
HWND nativeWindow(PlatformWindow* window);

// The surface's description: the window and the module that made it.
VkWin32SurfaceCreateInfoKHR surfaceCreateInfo(PlatformWindow* window);
