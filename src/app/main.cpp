// penumbra: a real-time ray-traced volumetric demo. No command line, no files,
// no configuration: everything is linked in.
#include <chrono>
#include <cstdlib>

#include "app/demo.h"
#include "app/frame_loop.h"
#include "platform/window.h"

int main() {
    try {
        std::string error;
        PlatformWindow* window = openWindow(error);
        if (!window) throw StartupError(error);

        static Demo demo; // lives until the process ends
        startUpGpu(demo, window);

        // TEMPORARY until the soundtrack clock lands: a monotonic clock.
        auto start = std::chrono::steady_clock::now();
        DemoClock clock;
        clock.sampleRate = 44100;
        clock.trackLength = 7370ull * 1152;
        clock.readPosition = [start] {
            auto elapsed = std::chrono::steady_clock::now() - start;
            return static_cast<uint64_t>(std::chrono::duration<double>(elapsed).count() * 44100.0);
        };
        runFrameLoop(demo, window, clock);
    } catch (const StartupError& failure) {
        reportFailure(failure.what());
        return EXIT_FAILURE;
    }
}
