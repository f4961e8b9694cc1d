// penumbra: a real-time ray-traced volumetric demo. No command line, no files,
// no configuration: everything is linked in.
#include <cstdio>
#include <cstdlib>

#include "app/demo.h"
#include "app/failure.h"
#include "app/frame_loop.h"
#include "assets/embedded.h"
#include "audio/soundtrack.h"
#include "platform/window.h"

int main() {
    PlatformWindow* window = nullptr;
    // Never destroyed: the audio thread and the device workers use it until
    // the process ends, and exit runs static destructors while they may.
    Soundtrack& soundtrack = *new Soundtrack;
    try {
        std::string error;
        window = openWindow(error);
        if (!window) throw StartupError(error);

        static Demo demo; // every GPU object lives until the process ends
        startUpGpuAnsweringWindow(demo, window);
        std::printf("%s\n", deviceLine(demo.gpu.chosenDevice).c_str());
        std::fflush(stdout);

        SoundtrackStart started = startSoundtrack(soundtrack, assetTable()[kSoundtrackEntry], kSoundtrackSize);
        if (!started.ok()) throw StartupError(started.message);

        runFrameLoop(demo, window, soundtrack);
    } catch (const StartupError& failure) {
        // A failure at start-up or in a frame (a lost device).
        showFailure(soundtrack, window, failure.what());
        return EXIT_FAILURE;
    }
}
