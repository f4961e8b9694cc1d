// The Win32 window's behaviour on a desktop, run under Wine (tests/windows/
// wine_platform.sh): Escape counts only while the demo's window is the
// foreground one, Alt-F4 closes it, the display is kept on, the surface names
// the module, and the start-up's outright end runs no detach code.
//
//   penumbra_platform_test.exe [SOUNDTRACK_MP3]  every check; status 0 when all pass
//   penumbra_platform_test.exe end-at-once       (the child of one check)
//
// With SOUNDTRACK_MP3, the music also moves to a new default device through
// WASAPI as the system's notification would make it (Wine sends none itself).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "audio/soundtrack.h"
#include "platform/win32.h"

namespace {

int failures = 0;

void check(bool condition, const char* what) {
    std::printf("%s: %s\n", condition ? "ok" : "FAIL", what);
    std::fflush(stdout);
    if (!condition) ++failures;
}

void key(WORD virtualKey, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtualKey;
    input.ki.wScan = WORD(MapVirtualKeyA(virtualKey, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    SendInput(1, &input, sizeof input);
}

// Answers every window's messages for a while, as the demo's loop does.
void pumpFor(PlatformWindow* window, std::chrono::milliseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < until) {
        pumpMessages(window);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool becomeForeground(PlatformWindow* demo, HWND window) {
    for (int tries = 0; tries < 100 && GetForegroundWindow() != window; ++tries) {
        SetForegroundWindow(window);
        pumpFor(demo, std::chrono::milliseconds(20));
    }
    return GetForegroundWindow() == window;
}

// Escape read while it is down for a moment in the foreground window.
bool escapeWhileDownIn(PlatformWindow* demo, HWND foreground) {
    if (!becomeForeground(demo, foreground)) return false;
    escapePressed(demo); // forget anything earlier
    key(VK_ESCAPE, true);
    pumpFor(demo, std::chrono::milliseconds(100));
    const bool seen = escapePressed(demo);
    key(VK_ESCAPE, false);
    pumpFor(demo, std::chrono::milliseconds(100));
    return seen || escapePressed(demo);
}

// The music on miniaudio's WASAPI device moves to a fresh device on a
// default-device change, off the main thread, the clock going on.
void checkMoveToNewDefaultDevice(const char* soundtrackPath) {
    std::ifstream file(soundtrackPath, std::ios::binary);
    // Never destroyed, like the demo's: the audio thread reads the stream and
    // the track until the process ends, after main has returned.
    std::vector<char>& mp3 =
        *new std::vector<char>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    check(!mp3.empty(), "the soundtrack is read");
    if (mp3.empty()) return;
    Soundtrack& track = *new Soundtrack;
    const SoundtrackStart started = startSoundtrack(track, mp3.data(), mp3.size());
    check(started.ok(), "the soundtrack starts");
    if (!started.ok()) return;
    ma_device* first = track.playbackDevice.load();
    std::printf("sound back-end: %s\n", ma_get_backend_name(first->pContext->backend));
    check(first->pContext->backend == ma_backend_wasapi, "the music plays through WASAPI");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t before = watchAudioClock(track);
    track.defaultDeviceChanges.fetch_add(1); // what the system's notification does
    double longestRead = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < start + std::chrono::seconds(3)) {
        const auto t0 = std::chrono::steady_clock::now();
        watchAudioClock(track);
        longestRead = std::max(longestRead,
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const uint64_t after = watchAudioClock(track);
    ma_device* now = track.playbackDevice.load();
    const double moved = double(after - before) / track.sampleRate;
    std::printf("clock %.3f s over 3 s, longest clock read %.2f ms\n", moved, 1000 * longestRead);
    check(now != nullptr && now != first, "the music moved to a fresh device");
    check(now && ma_device_get_state(now) == ma_device_state_started, "the new device plays");
    check(!track.watch.freeRunning, "the sound was not lost");
    check(moved > 2.5 && moved < 3.6, "the clock went on through the move");
    check(longestRead < 0.02, "the clock reads never waited on a device");
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "end-at-once") {
        // A DLL whose detach code tells (tests/windows/platform/detach_probe.cpp).
        if (!LoadLibraryA("penumbra_detach_probe.dll")) return 2;
        endProcessAtOnce();
    }

    // Start-up's end: status 0 and no detach code run.
    {
        char self[MAX_PATH];
        GetModuleFileNameA(nullptr, self, MAX_PATH);
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        const std::string marker = std::string(temp) + "penumbra-detach-" + std::to_string(GetCurrentProcessId());
        DeleteFileA(marker.c_str());
        SetEnvironmentVariableA("PENUMBRA_DETACH_MARKER", marker.c_str());
        std::string command = std::string("\"") + self + "\" end-at-once";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        const bool started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                            &startup, &process);
        check(started, "the end-at-once child starts");
        if (started) {
            const bool ended = WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0;
            DWORD status = 1;
            GetExitCodeProcess(process.hProcess, &status);
            check(ended && status == 0, "ending the process at once: it ends, with status 0");
            check(GetFileAttributesA(marker.c_str()) == INVALID_FILE_ATTRIBUTES,
                  "ending the process at once runs no detach code");
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
            DeleteFileA(marker.c_str());
        }
    }

    std::string error;
    PlatformWindow* demo = openWindow(error);
    check(demo != nullptr, "the demo's window opens");
    if (!demo) return 1;
    pumpFor(demo, std::chrono::milliseconds(300));

    const VkWin32SurfaceCreateInfoKHR info = surfaceCreateInfo(demo);
    check(info.hinstance != nullptr && info.hinstance == GetModuleHandleA(nullptr),
          "the surface names the module that made the window");
    check(info.hwnd == nativeWindow(demo), "the surface names the window");

    // SetThreadExecutionState answers with the state before the call: asking
    // for the same again shows what the window asked for.
    const EXECUTION_STATE state = SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED);
    check((state & (ES_CONTINUOUS | ES_DISPLAY_REQUIRED)) == (ES_CONTINUOUS | ES_DISPLAY_REQUIRED),
          "the display is required for as long as the demo runs");

    // Another program's window in front.
    HWND other = CreateWindowExA(0, "STATIC", "another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400,
                                 300, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    check(other != nullptr, "another window opens");
    check(escapeWhileDownIn(demo, nativeWindow(demo)), "Escape in the demo's window counts");
    check(becomeForeground(demo, other), "the other window comes to the front");
    check(!escapeWhileDownIn(demo, other), "Escape in another window does not count");
    check(!closeRequested(demo), "nothing closed the demo meanwhile");

    // Alt-F4 in the demo's window closes it.
    check(becomeForeground(demo, nativeWindow(demo)), "the demo's window comes back to the front");
    key(VK_MENU, true);
    key(VK_F4, true);
    key(VK_F4, false);
    key(VK_MENU, false);
    pumpFor(demo, std::chrono::milliseconds(300));
    check(closeRequested(demo), "Alt-F4 closes the demo");

    DestroyWindow(other);
    closeWindow(demo);
    if (argc == 2) checkMoveToNewDefaultDevice(argv[1]);
    std::printf("%s\n", failures ? "FAILED" : "PASSED");
    return failures ? 1 : 0;
}
