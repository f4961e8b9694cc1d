// A private Xvfb and the demo running on it, for tests that watch the real window.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

class XvfbServer {
public:
    // Starts Xvfb on a free display with one screen of this size.
    explicit XvfbServer(const std::string& screen = "1920x1080x24");
    ~XvfbServer();  // stops it
    XvfbServer(const XvfbServer&) = delete; // one server, stopped once
    XvfbServer& operator=(const XvfbServer&) = delete;
    const std::string& display() const { return display_; }
    Display* connection() const { return connection_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    Display* connection_ = nullptr;
};

class ChildProcess {
public:
    // Starts program with the current environment plus the given overrides
    // (an empty value removes the variable).
    ChildProcess(const std::string& program, const std::map<std::string, std::string>& environment);
    // The same with arguments; with outputFile, stdout goes there instead of being gathered.
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                 const std::string& outputFile = "");
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete; // one child, killed and reaped once
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit status once the child has ended within the timeout; nullopt if it
    // is still running. A child killed by a signal reports 128 + signal.
    std::optional<int> waitFor(std::chrono::milliseconds timeout);
    pid_t pid() const { return pid_; }
    void interrupt(); // SIGINT
    bool running();
    const std::string& output(); // stdout and stderr gathered so far (after it ended)

private:
    pid_t pid_ = -1;
    int outputFd_ = -1;
    std::string output_;
    std::optional<int> status_;
    void drain();
};

std::string demoPath();

// A log file's whole text; empty when there is none.
std::string readWholeFile(const std::string& path);

// Lines of text that start with event.
size_t linesStartingWith(const std::string& text, const std::string& event);

// openbox on the server, managing windows once this returns (it has announced
// itself on the root window); stopped with the returned process.
std::unique_ptr<ChildProcess> startWindowManager(const XvfbServer& x);

// Mappings of the process that are exactly this many bytes long
// (lavapipe gives each image its own), from /proc/PID/maps.
int mappingsOfSize(pid_t pid, unsigned long bytes);

// The top-level window named "penumbra", waiting up to timeout for it to appear.
Window findDemoWindow(Display* display, std::chrono::milliseconds timeout);

// A window's property of 32-bit items (atoms, windows, cardinals: what Xlib
// hands back as longs), at most maxItems of them; empty when the window has
// none of that type.
std::vector<unsigned long> windowProperty(Display* display, Window window, const char* property, Atom type,
                                          long maxItems);

// A 32-bit client message of messageType about window, with two data items,
// sent to target with eventMask (NoEventMask to the window itself; the root
// window with the substructure masks for the window manager), then flushed.
void sendClientMessage(Display* display, Window target, Window window, const char* messageType, long first,
                       long second, long eventMask);

// RGB of the screen at (x, y).
struct Rgb { int r, g, b; };
Rgb screenPixel(Display* display, int x, int y);

// Runs a shell command (xdotool's, mostly); throws when it fails.
void runCommand(const std::string& command);

// Presses and releases Escape through the XTEST extension, as xdotool does
// (the server takes it as a key of its keyboard), from this process, so that
// the key's moments are known, not a moment after another program has come
// and gone: just before the press was sent, and when the server had taken
// both (a round trip: by then the key events are on their way to the window).
struct KeySent {
    std::chrono::steady_clock::time_point sent, taken;
};
KeySent pressEscape(Display* display);

// The test layer of tests/support/frame_probe.cpp.
constexpr const char* kFrameProbeLayer = "VK_LAYER_PENUMBRA_frame_probe";

// The frame probe's GPU classes (PENUMBRA_PROBE_GPU).
constexpr const char* kExactCapableGpu = "exact-capable"; // holds the exact picture at 60 Hz
constexpr const char* kHighEndGpu = "high-end";
constexpr const char* kMidRangeGpu = "mid-range";
constexpr const char* kEntryLevelGpu = "entry-level";

// What the demo did, as the frame probe layer saw it.
class FrameProbe {
public:
    FrameProbe();
    ~FrameProbe();  // removes its log
    FrameProbe(const FrameProbe&) = delete; // one log, removed once
    FrameProbe& operator=(const FrameProbe&) = delete;

    // The demo's environment on this server with the probe layer enabled (more
    // layers go after it in VK_INSTANCE_LAYERS, below it in the chain).
    // pinnedTime >= 0 pins every frame's demo time; mainRows > 0 traces only
    // that many top rows of the main render (cheap frames, for tests that are
    // about everything but the picture). The demo measures its frames' GPU time
    // on the probe's model of a GPU of that class (empty: lavapipe's own
    // clock); by default one that holds the exact picture, which the demo
    // reaches from its second frame on.
    std::map<std::string, std::string> environment(const XvfbServer& x, double pinnedTime = -1,
                                                   unsigned mainRows = 0,
                                                   const std::string& gpuClass = kExactCapableGpu) const;
    std::string text() const;
    bool loaded() const;
    size_t count(const std::string& event) const;  // lines starting with event
    // Presents that succeeded (VK_SUCCESS or VK_SUBOPTIMAL_KHR).
    size_t presents() const;
    bool presented() const { return presents() > 0; }
    bool waitForPresent(ChildProcess& demo, std::chrono::milliseconds timeout) const;
    // A present of a frame at the top step (the exact 1920x1080 picture), as
    // the GPU model saw it recorded; the demo starts smaller.
    bool presentedTheExactPicture() const;
    // A present after the first frame of that picture, as the GPU model saw it recorded.
    bool presentedPicture(unsigned width, unsigned height, bool traced) const;
    bool waitForPresentOfTheExactPicture(ChildProcess& demo, std::chrono::milliseconds timeout) const;
    // Until the log has a line starting with event; false if the demo ends first.
    bool waitForEvent(ChildProcess& demo, const std::string& event, std::chrono::milliseconds timeout) const;

private:
    std::string log_;
};

// Rows of the main render that cheap frames trace: a sixteenth of the picture,
// frames of seconds rather than minutes on lavapipe.
constexpr unsigned kCheapFrameRows = 68;
