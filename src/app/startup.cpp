#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/demo.h"
#include "assets/embedded.h"
#include "gpu/swapchain.h"
#include "raytracing/descriptors.h"
#include "raytracing/medium_bounds.h"
#include "platform/window.h"

namespace {

// How often the window is answered while start-up works: well within the
// 50 ms in which Escape and a close should take effect.
constexpr auto kAnswerSlice = std::chrono::milliseconds(10);

// The one start-up launch: fills the tiling noise volume, then waits for it.
void runNoiseVolumePass(Demo& demo) {
    GpuContext& gpu = demo.gpu;
    vkBeginCommandBuffer(gpu.commandBuffer, &gpu.setupBeginInfo);
    vkCmdBindPipeline(gpu.commandBuffer, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR, demo.rayTracing.pipeline);
    vkCmdBindDescriptorSets(gpu.commandBuffer, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR,
                            demo.descriptors.pipelineLayout, 0, 1, &demo.descriptors.set, 0, nullptr);
    recordTraceRays(gpu, demo.rayTracing, kGroupNoiseVolume, kGroupRenderHit, NOISE_SIZE, NOISE_SIZE, NOISE_SIZE);
    submitAndWait(gpu, /*beginAgain=*/false);
}

} // namespace

void startUpGpu(Demo& demo, PlatformWindow* window, const BringUpOptions& options, VkExtent2D pictureSize) {
    checkEmbeddedSizes();
    GpuContext& gpu = demo.gpu;
    bringUpDevice(gpu, window, descriptorNeeds(), options);
    // The images are touched only between their acquisition and their
    // present, by the frames themselves.
    if (window) createSwapchain(gpu);
    demo.images = createPassImages(gpu, pictureSize);
    createSamplers(gpu);
    const HeightfieldVolumes poses = buildHeightfieldVolumes(embeddedHeightmapTable());
    demo.heightfields = uploadHeightfieldVolumes(gpu, poses);
    demo.overlays = uploadOverlaysAndDensity(gpu, assetTable(), poses);
    createAccelerationStructures(gpu, demo.accelerationStructures);
    demo.descriptors = createDescriptors(gpu, demo.images, demo.heightfields, demo.overlays,
                                         demo.accelerationStructures.top, demo.accelerationStructures.cellAabbs);
    demo.rayTracing = createRayTracingPipeline(gpu, demo.descriptors.pipelineLayout);
    runNoiseVolumePass(demo);
    fillNoiseFloors(gpu, demo.images.noise, demo.descriptors.noiseFloors);
    demo.boundSkips = boundSkipsPay(gpu.physicalDevice) ? 1 : 0;
    createFrameSync(gpu);
}

bool boundSkipsPay(VkPhysicalDevice device) {
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(device, &properties);
    return properties.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU;
}

void startUpGpuAnsweringWindow(Demo& demo, PlatformWindow* window) {
    std::promise<void> startedUp;
    std::future<void> done = startedUp.get_future();
    std::thread worker([&] {
        try {
            startUpGpu(demo, window);
            startedUp.set_value();
        } catch (...) {
            startedUp.set_exception(std::current_exception());
        }
    });
    while (done.wait_for(kAnswerSlice) != std::future_status::ready) {
        pumpMessages(window);
        if (escapePressed(window) || closeRequested(window)) {
            // The window goes at once; the worker may be deep in the driver (a
            // compile), so no destructor, exit handler or library detach code
            // may run under it: the process ends without them.
            closeWindow(window);
            std::fflush(stdout);
            endProcessAtOnce();
        }
    }
    worker.join();
    done.get(); // a start-up failure, thrown again here
}
