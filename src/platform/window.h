// The demo's one window: borderless, topmost, covering the monitor it opens on
// (at that monitor's origin, in its real pixels), cursor hidden.
// X11 on Linux, Win32 on Windows; the rest of the program sees only this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

struct PlatformWindow; // defined by the platform file

// A monitor's place and size on the screen, in pixels.
struct MonitorArea {
    int x = 0, y = 0;
    int width = 0, height = 0;
    bool primary = false;
};

// The monitor the window covers: of those at the screen's origin, the primary
// one, else the first; with none there (a laptop beside a larger monitor,
// aligned at the bottom), the primary one wherever it is, else the first; the
// whole screen only where none is reported.
MonitorArea monitorToCover(const std::vector<MonitorArea>& monitors, int screenWidth, int screenHeight);

// A display mode's refresh rate from its timing: pixel clock (Hz) over the
// pixels of a whole frame, blanking included; interlaced modes show twice as
// many fields, double-scanned ones half. 0 when the timing is unknown.
double refreshRateFromTiming(uint64_t pixelClockHz, unsigned totalWidth, unsigned totalHeight, bool interlaced,
                             bool doubleScan);

// The refresh rate of the monitor the window covers, in Hz, in its current
// mode (RandR on X11, the display settings on Windows); 0 when unknown.
double refreshRateHz(PlatformWindow* window);

// How many display changes (a new mode or refresh rate, a monitor plugged or
// unplugged, another scaling) the window has seen so far: when it moves, the
// refresh rate is read again.
unsigned displayChangeCount(PlatformWindow* window);

// Opens the window. Returns null and fills error when there is no display.
PlatformWindow* openWindow(std::string& error);

// The window's size now, in pixels (the monitor's, unless someone resized it).
VkExtent2D windowSize(PlatformWindow* window);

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
