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

// Handles every pending window-system message; never blocks. On X11 it also
// resets the server's idle time when that is due (idleResetInterval).
void pumpMessages(PlatformWindow* window);

// True when Escape was pressed in the window since the previous call, or is
// down while the window has the keyboard focus: a key pressed in another
// program (the viewer switched to it) is that program's.
bool escapePressed(PlatformWindow* window);

// The rule behind escapePressed: a press the window itself received counts;
// a key that is down counts only while the window has the focus.
bool escapeCounts(bool windowHasFocus, bool keyDown, bool pressReceived);

// True once the user asked to close the window (Alt-F4, the window manager's close).
bool closeRequested(PlatformWindow* window);

// The instance extension the surface needs, and the surface itself.
const char* surfaceExtensionName();
VkResult createSurface(VkInstance instance, PlatformWindow* window, VkSurfaceKHR* surface);

// Ends the process at once with status 0, running no exit handler, destructor
// or library detach code: another thread may be inside the driver holding its
// locks (start-up on a worker). Windows: TerminateProcess (ExitProcess and _Exit
// run the DLLs' detach code, which can wait on such a lock for ever).
[[noreturn]] void endProcessAtOnce();

// The screensaver and display power saving keep their timers from the last
// input; the demo takes none for minutes. Where the window system offers no
// hold of its own, the idle time is reset this often: half the shortest
// timeout in force (screensaver, and the DPMS standby, suspend and off times
// while DPMS is enabled; 0 = not set), never more than 30 s nor less than
// 0.5 s. Seconds.
double idleResetInterval(int screenSaverTimeout, bool dpmsEnabled, int standby, int suspend, int off);

// Takes the window off the screen before a failure is shown (a message box
// behind a frozen topmost window would be hidden).
void closeWindow(PlatformWindow* window);

// Shows a start-up failure the way the platform expects (stderr; a message box on
// Windows unless PENUMBRA_NO_MESSAGE_BOX is set, so that tests never block).
void reportFailure(const std::string& message);
