// penumbra-capture: renders the demo offline, without a window or audio device.
#include <cstdio>
#include <cstdlib>

#include "app/demo.h"
#include "platform/window.h"

int main() {
    try {
        static Demo demo;
        startUpGpu(demo, nullptr);
        std::printf("penumbra-capture: device ready\n");
        return EXIT_SUCCESS;
    } catch (const StartupError& failure) {
        reportFailure(failure.what());
        return EXIT_FAILURE;
    }
}
