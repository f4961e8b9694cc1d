// penumbra-capture: renders the demo offline, without a window or audio device,
// through the demo's own start-up and frame code.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/demo.h"
#include "raytracing/descriptors.h"
#include "build_version.h"
#include "capture.h"
#include "interrupt.h"
#include "soundtrack_excerpt.h"

namespace {

int fail(int status, const std::string& message) {
    std::fprintf(stderr, "%s%s\n", kToolPrefix, message.c_str());
    return status;
}

// The device frames are rendered on and its driver, in one line: another
// GPU or driver version gives other bytes.
std::string renderingDevice() {
    GpuContext gpu;
    bringUpDevice(gpu, nullptr, descriptorNeeds());
    VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &driver};
    vkGetPhysicalDeviceProperties2(gpu.physicalDevice, &properties);
    const VkPhysicalDeviceProperties& p = properties.properties;
    char text[3 * VK_MAX_PHYSICAL_DEVICE_NAME_SIZE + 128];
    std::snprintf(text, sizeof text, "%s (vendor %04x, device %04x); driver %s, %s, version %u", p.deviceName,
                  p.vendorID, p.deviceID, driver.driverName, driver.driverInfo, p.driverVersion);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    ParsedOptions parsed = parseCaptureArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) return fail(kExitUsage, parsed.error);
    const CaptureOptions& options = parsed.options;
    if (options.mode == CaptureMode::Help) {
        std::fputs(captureUsage(), stdout);
        return kExitDone;
    }
    if (options.mode == CaptureMode::Version) {
        std::printf("penumbra-capture %s\n", kBuildVersion);
        return kExitDone;
    }
    if (options.mode == CaptureMode::Device) {
        try {
            std::printf("penumbra-capture device %s\n", renderingDevice().c_str());
            return kExitDone;
        } catch (const StartupError& failure) {
            return fail(kExitFailure, failure.what());
        }
    }
    // Before any temporary file exists, so that a signal at any point after
    // this finds it registered.
    installInterruptHandler();

    try {
        // Everything that can be refused is refused before the slow start-up.
        SoundtrackFormat track = measureSoundtrack();
        if (std::string error = checkCaptureTimes(options, track.seconds()); !error.empty())
            return fail(kExitUsage, error);
        CaptureOutputs outputs(options);
        // The encoder waits for frames while the device starts: one that cannot
        // run is then known before the first frame is rendered for nothing.
        if (outputs.video) outputs.video->start();
        if (interruptRequested()) return fail(kExitInterrupted, "stopped before rendering; nothing written");

        auto start = std::chrono::steady_clock::now();
        static Demo demo; // like the demo's: lives until the process ends
        startUpGpu(demo, nullptr, {}, VkExtent2D{options.width, options.height});
        OfflineRenderer renderer(demo);
        renderer.setCellWay(CellWay(options.cellWay));
        renderer.setCoarseFactor(options.coarseFactor);
        renderer.setPictureStep(options.pictureStep);
        if (options.boundSkips >= 0) renderer.setBoundSkips(options.boundSkips == 1);
        std::fprintf(stderr, "%sdevice ready in %.1f s\n", kToolPrefix,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return renderCapture(options, outputs, renderer, stdout);
    } catch (const StartupError& failure) {
        return fail(kExitFailure, failure.what());
    } catch (const CaptureError& failure) {
        return fail(kExitFailure, failure.what());
    } catch (const std::exception& failure) {
        return fail(kExitFailure, failure.what());
    }
}
