/*
 * Runs what a window test needs as separate processes (an X server, a window manager, the program
 * under test) and watches them from outside: through X requests, through /proc, and through the
 * log a Vulkan layer writes. The server has to exist first, because its display name goes into the
 * environment handed to each ChildProcess. Waits poll against a steady-clock deadline, and the
 * probe's waits also give up once the child has ended. FrameProbe stores no parsed events: each
 * question reads its log again.
 */
#include "x_session.h"
#include "test_paths.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace {
// The demo's window may vanish while a test still looks at it; that must fail
// the test's checks, not end the test program.
int ignoreXError(Display*, XErrorEvent*) { return 0; }
} // namespace

// Xvfb picks a free display number and writes it with a newline to the pipe named by -displayfd.
// Reading that line also waits until the server accepts connections, so XOpenDisplay needs no
// retry. "99\n" becomes ":99".
XvfbServer::XvfbServer(const std::string& screen) {
    // The handler applies to the whole process, not to one connection. Xlib's default handler
    // would exit the test program.
    XSetErrorHandler(ignoreXError);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        // Nothing of the server may hold the test runner's output open, and it
        // must not outlive a test program that dies.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        // Reached only if execlp fails. _exit keeps the forked copy from flushing the parent's
        // stdio buffers or running its exit handlers.
        _exit(127);
    }
    // With the parent's write end closed, a server that dies early gives end of file; otherwise
    // the read below would block forever.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
    connection_ = XOpenDisplay(display_.c_str());
    if (!connection_) throw std::runtime_error("cannot connect to " + display_);
}

// The connection closes while the server still lives, since Xlib treats a lost server as a fatal
// I/O error. waitpid then reaps the process.
XvfbServer::~XvfbServer() {
    if (connection_) XCloseDisplay(connection_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

ChildProcess::ChildProcess(const std::string& program, const std::map<std::string, std::string>& environment)
    : ChildProcess(std::vector<std::string>{program}, environment) {}

// The child's stderr goes to the pipe; its stdout joins it unless outputFile names a file, which
// is truncated first. The environment map holds changes to the inherited environment, not a
// replacement.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                           const std::string& outputFile) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive the test program
        close(fds[0]);
        dup2(fds[1], 2);
        if (outputFile.empty()) {
            dup2(fds[1], 1);
        } else {
            int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
        }
        // An empty value removes the variable. StrictDevice::addTo relies on this to drop
        // VK_ADD_LAYER_PATH.
        for (const auto& [name, value] : environment) {
            if (value.empty()) unsetenv(name.c_str());
            else setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    outputFd_ = fds[0];
    // drain() reads until nothing is left; on a blocking pipe it would stall whenever the child is
    // alive but silent.
    fcntl(outputFd_, F_SETFL, O_NONBLOCK);
}

// running() comes first because a child already reaped must not be signalled: its pid may belong
// to another process by then.
ChildProcess::~ChildProcess() {
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (outputFd_ >= 0) close(outputFd_);
}

void ChildProcess::interrupt() {
    if (running()) kill(pid_, SIGINT);
}

// Stops at end of file (0) as well as at an empty pipe (-1), so it takes what is there now and
// never waits.
void ChildProcess::drain() {
    char buffer[4096];
    ssize_t n;
    while ((n = read(outputFd_, buffer, sizeof buffer)) > 0) output_.append(buffer, static_cast<size_t>(n));
}

// Also reaps the child and records how it ended. waitpid reports an exit just once, so status_
// answers later calls. Death by a signal becomes 128 plus its number, as in a shell: SIGKILL (9)
// gives 137.
bool ChildProcess::running() {
    if (status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Output written just before the exit is still in the pipe.
        drain();
        return false;
    }
    return true;
}

// Returns nullopt on timeout and leaves the child running.
std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        // A child that fills the pipe blocks in write and would never exit, so the pipe is emptied
        // on each round.
        drain();
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

const std::string& ChildProcess::output() {
    drain();
    return output_;
}

std::string demoPath() { return testBuildDir() + "/penumbra"; }

// A file that cannot be opened reads as empty, so a log not yet written simply holds no events.
std::string readWholeFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream all;
    all << f.rdbuf();
    return all.str();
}

size_t linesStartingWith(const std::string& text, const std::string& event) {
    // The added newline lets the first line match like the others. For "a 1\nb\na 2" and event "a"
    // the count is 2. The match is by prefix, so "a" would count a line "ab" too.
    const std::string lines = "\n" + text;
    size_t n = 0;
    for (size_t at = 0; (at = lines.find("\n" + event, at)) != std::string::npos; ++at) ++n;
    return n;
}

// Ready means the root window carries the check property with exactly one window in it. If openbox
// exits early or 30 seconds pass, its output goes into the exception.
std::unique_ptr<ChildProcess> startWindowManager(const XvfbServer& x) {
    auto wm = std::make_unique<ChildProcess>(std::vector<std::string>{"openbox"},
                                             std::map<std::string, std::string>{{"DISPLAY", x.display()}});
    Display* d = x.connection();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && wm->running()) {
        if (windowProperty(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1).size() == 1) {
            // openbox announces itself before it has read its configuration;
            // a window mapped meanwhile may never be managed.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            return wm;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("openbox did not start: " + wm->output());
}

// Returns an empty list if the property is missing or has another type or format.
std::vector<unsigned long> windowProperty(Display* display, Window window, const char* property, Atom type,
                                          long maxItems) {
    Atom actualType;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, maxItems, False, type, &actualType,
                       &format, &count, &after, &data);
    std::vector<unsigned long> items;
    if (data && format == 32) {
        // Xlib delivers 32-bit items as an array of long, which is 64 bits wide on 64-bit Linux,
        // so they must not be read as 32-bit integers.
        const unsigned long* values = reinterpret_cast<const unsigned long*>(data);
        items.assign(values, values + count);
    }
    if (data) XFree(data);
    return items;
}

// target receives the event, while window is the one the message is about; the two differ when a
// request about a window goes to the root. Data items past the second stay zero.
void sendClientMessage(Display* display, Window target, Window window, const char* messageType, long first,
                       long second, long eventMask) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, messageType, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = first;
    event.xclient.data.l[1] = second;
    XSendEvent(display, target, False, eventMask, &event);
    // XSendEvent only queues the request in Xlib's buffer.
    XFlush(display);
}

// Counts mappings of exactly this size: a line starting "1000-3000" spans 0x2000, or 8192 bytes. A
// process that is gone gives 0.
int mappingsOfSize(pid_t pid, unsigned long bytes) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    int count = 0;
    while (std::getline(smaps, line)) {
        unsigned long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && to - from == bytes) ++count;
    }
    return count;
}

namespace {
// Searches depth first, because a window manager may put the program's window inside its own
// frame, below the root's direct children. A window that vanishes during the search counts as no
// match.
Window findByName(Display* display, Window root) {
    Window rootReturn, parent;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (std::string(name) == "penumbra") found = children[i];
            XFree(name);
        }
        if (!found) found = findByName(display, children[i]);
    }
    if (children) XFree(children);
    return found;
}
} // namespace

// Searches from the root again on each round, so a window created or moved into a frame meanwhile
// is found. IsViewable requires its ancestors to be mapped too. Returns 0 on timeout, after at
// least one look.
Window findDemoWindow(Display* display, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Window w = findByName(display, DefaultRootWindow(display));
        if (w) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, w, &attributes) && attributes.map_state == IsViewable) return w;
        }
        if (std::chrono::steady_clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Rgb screenPixel(Display* display, int x, int y) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    // Takes 8 bits per channel with red highest: 0x336699 gives 51, 102, 153.
    return {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)};
}

void runCommand(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

namespace {
// XTEST's library comes with xdotool, its header does not: its one call used
// here, as the extension's documentation gives it.
using FakeKeyEvent = int (*)(Display*, unsigned int keycode, int isPress, unsigned long delay);
FakeKeyEvent fakeKeyEvent() {
    // Looked up once, on the first call. The library stays open because the pointer leads into it.
    static FakeKeyEvent function = [] {
        void* library = dlopen("libXtst.so.6", RTLD_NOW);
        return library ? reinterpret_cast<FakeKeyEvent>(dlsym(library, "XTestFakeKeyEvent")) : nullptr;
    }();
    if (!function) throw std::runtime_error("XTestFakeKeyEvent not found (libXtst.so.6, installed with xdotool)");
    return function;
}
} // namespace

KeySent pressEscape(Display* display) {
    FakeKeyEvent fake = fakeKeyEvent();
    const unsigned int escape = XKeysymToKeycode(display, XK_Escape);
    KeySent key;
    key.sent = std::chrono::steady_clock::now();
    // The release follows at once; without it the key would stay held down.
    if (!fake(display, escape, True, 0) || !fake(display, escape, False, 0))
        throw std::runtime_error("the X server did not take a key from XTEST");
    // Waits for the server to process both events, so sent and taken bracket the moment the key
    // went in.
    XSync(display, False);
    key.taken = std::chrono::steady_clock::now();
    return key;
}

FrameProbe::FrameProbe() {
    // The pid separates test programs running at once, the serial the probes within one. Removing
    // an old file keeps its events from being counted.
    static int serial = 0;
    log_ = "/tmp/penumbra-probe-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".log";
    std::remove(log_.c_str());
}

FrameProbe::~FrameProbe() { std::remove(log_.c_str()); }

// An empty gpuClass, a negative pinnedTime or zero mainRows leaves its variable unset; a
// pinnedTime of 0 is a real setting.
std::map<std::string, std::string> FrameProbe::environment(const XvfbServer& x, double pinnedTime,
                                                           unsigned mainRows, const std::string& gpuClass) const {
    std::map<std::string, std::string> e = {{"DISPLAY", x.display()}};
    if (!gpuClass.empty()) e["PENUMBRA_PROBE_GPU"] = gpuClass;
    e["VK_ADD_LAYER_PATH"] = PENUMBRA_FRAME_PROBE_LAYER_DIR;
    e["VK_INSTANCE_LAYERS"] = kFrameProbeLayer;
    e["PENUMBRA_PROBE_LOG"] = log_;
    if (pinnedTime >= 0) e["PENUMBRA_PROBE_PINNED_TIME"] = std::to_string(pinnedTime);
    if (mainRows > 0) e["PENUMBRA_PROBE_MAIN_ROWS"] = std::to_string(mainRows);
    return e;
}

std::string FrameProbe::text() const { return readWholeFile(log_); }

bool FrameProbe::loaded() const { return text().find("probe loaded") != std::string::npos; }

size_t FrameProbe::count(const std::string& event) const { return linesStartingWith(text(), event); }

// No line can start with both prefixes, so none is counted twice. Present lines with other numbers
// are left out.
size_t FrameProbe::presents() const { return count("present 0") + count("present 1000001003"); }

// The present is searched for from the picture line onwards, so one logged before the picture does
// not count.
bool FrameProbe::presentedPicture(unsigned width, unsigned height, bool traced) const {
    const std::string t = text();
    const size_t at = t.find("\npicture " + std::to_string(width) + " " + std::to_string(height) +
                             (traced ? " traced " : " walk "));
    if (at == std::string::npos) return false;
    return t.find("\npresent 0", at) != std::string::npos || t.find("\npresent 1000001003", at) != std::string::npos;
}

bool FrameProbe::presentedTheExactPicture() const { return presentedPicture(1920, 1080, true); }

namespace {
// Polls the condition while the demo runs, up to the timeout.
template <typename Condition>
bool pollWhileRunning(ChildProcess& demo, std::chrono::milliseconds timeout, Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // The condition is tested before this, so an event already in the log counts even if the
        // demo has since ended.
        if (std::chrono::steady_clock::now() >= deadline || !demo.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}
} // namespace

bool FrameProbe::waitForPresent(ChildProcess& demo, std::chrono::milliseconds timeout) const {
    return pollWhileRunning(demo, timeout, [&] { return presented(); });
}

bool FrameProbe::waitForPresentOfTheExactPicture(ChildProcess& demo, std::chrono::milliseconds timeout) const {
    return pollWhileRunning(demo, timeout, [&] { return presentedTheExactPicture(); });
}

bool FrameProbe::waitForEvent(ChildProcess& demo, const std::string& event, std::chrono::milliseconds timeout) const {
    return pollWhileRunning(demo, timeout, [&] { return count(event) > 0; });
}
