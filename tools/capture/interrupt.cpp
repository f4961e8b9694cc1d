#include "interrupt.h"

#include <atomic>
#include <csignal>
#include <cstring>

#include <unistd.h>

#include "capture_options.h"

namespace {

// Fixed slots: the handler may only touch memory that never moves.
constexpr int kSlots = 8;
constexpr size_t kPathBytes = 4096;
char temporaryPaths[kSlots][kPathBytes];
std::atomic<bool> temporaryInUse[kSlots];
std::atomic<pid_t> children[kSlots];

std::atomic<bool> stopRequested{false};

void onSignal(int) {
    if (!stopRequested.exchange(true)) return;
    // Second signal: only async-signal-safe calls from here on.
    for (auto& child : children) {
        pid_t pid = child.load();
        if (pid > 0) kill(pid, SIGKILL);
    }
    for (int k = 0; k < kSlots; ++k)
        if (temporaryInUse[k].load()) unlink(temporaryPaths[k]);
    static const char message[] = "\npenumbra-capture: stopped at once by a second interrupt\n";
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
    _exit(kExitInterrupted);
}

} // namespace

void installInterruptHandler() {
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART; // the frame's waits and the pipe writes just go on
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A dead encoder shows up as EPIPE from write, not as a signal that kills us.
    signal(SIGPIPE, SIG_IGN);
}

bool interruptRequested() { return stopRequested.load(); }

void registerTemporaryFile(const std::string& path) {
    if (path.size() >= kPathBytes) return;
    for (int k = 0; k < kSlots; ++k)
        if (temporaryInUse[k].load() && path == temporaryPaths[k]) return;
    for (int k = 0; k < kSlots; ++k) {
        if (temporaryInUse[k].load()) continue;
        std::memcpy(temporaryPaths[k], path.c_str(), path.size() + 1);
        temporaryInUse[k].store(true);
        return;
    }
}

void unregisterTemporaryFile(const std::string& path) {
    for (int k = 0; k < kSlots; ++k)
        if (temporaryInUse[k].load() && path == temporaryPaths[k]) temporaryInUse[k].store(false);
}

void registerChildProcess(pid_t pid) {
    for (auto& child : children) {
        pid_t expected = 0;
        if (child.compare_exchange_strong(expected, pid)) return;
    }
}

void unregisterChildProcess(pid_t pid) {
    for (auto& child : children) {
        pid_t expected = pid;
        child.compare_exchange_strong(expected, 0);
    }
}
