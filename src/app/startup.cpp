#include "app/demo.h"
#include "app/frame_loop.h"
#include "assets/embedded.h"
#include "gpu/swapchain.h"
#include "platform/window.h"

namespace {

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
    // Between the steps, some of which take seconds (uploads, the pipeline's
    // compile): the window's messages are handled, so that Windows does not
    // call it not responding, and Escape or a close ends the demo.
    auto answerWindow = [&] {
        if (!window) return;
        pumpMessages(window);
        exitIfUserQuits(window);
    };
    bringUpDevice(gpu, window, options);
    // The images are touched only between their acquisition and their
    // present, by the frames themselves.
    if (window) createSwapchain(gpu);
    answerWindow();
    demo.images = createPassImages(gpu, pictureSize);
    createSamplers(gpu);
    demo.heightfields = uploadHeightfieldVolumes(gpu, embeddedHeightmapTable());
    answerWindow();
    demo.overlays = uploadOverlaysAndDensity(gpu, assetTable());
    answerWindow();
    createAccelerationStructures(gpu, demo.accelerationStructures);
    demo.descriptors = createDescriptors(gpu, demo.images, demo.heightfields, demo.overlays,
                                         demo.accelerationStructures.top, demo.accelerationStructures.cellAabbs);
    answerWindow();
    demo.rayTracing = createRayTracingPipeline(gpu, demo.descriptors.pipelineLayout);
    answerWindow();
    runNoiseVolumePass(demo);
    answerWindow();
    createFrameSync(gpu);
}
