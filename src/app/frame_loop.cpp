#include "app/frame_loop.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/picture_ladder.h"
#include "gpu/swapchain.h"
#include "platform/window.h"

namespace {

// How long a fence wait may go before messages and Escape are looked at again:
// a frame can take seconds on a slow device, and Escape must still end the demo.
constexpr uint64_t kFenceSliceNs = 20'000'000;

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void endDemo() {
    std::fflush(stdout);
    std::exit(0);
}

// Waits for the frame's fence in slices, handling messages and Escape between
// them; the piece also ends with its music when a frame outlasts the track.
// A lost device ends the demo here (StartupError), never a loop waiting on it.
void waitForFrame(GpuContext& gpu, PlatformWindow* window, Soundtrack& soundtrack) {
    VkResult result;
    while ((result = vkWaitForFences(gpu.device, 1, &gpu.frameFence, VK_TRUE, kFenceSliceNs)) == VK_TIMEOUT) {
        pumpMessages(window);
        exitIfUserQuits(window);
        if (trackEnded(soundtrack, watchAudioClock(soundtrack))) endDemo();
    }
    checkVk(result, "vkWaitForFences");
}

// A window without a size (minimised, at start-up or later) has no swapchain to
// acquire from: try again every slice until it has one, answering Escape, a
// close and the end of the track meanwhile.
void waitForSwapchain(GpuContext& gpu, PlatformWindow* window, Soundtrack& soundtrack) {
    while (!gpu.swapchain) {
        pumpMessages(window);
        exitIfUserQuits(window);
        if (trackEnded(soundtrack, watchAudioClock(soundtrack))) endDemo();
        std::this_thread::sleep_for(std::chrono::nanoseconds(kFenceSliceNs));
        remakeSwapchain(gpu);
    }
}

} // namespace

gpu_shared::FrameUniforms nextFrameUniforms(FrameCounters& counters, uint64_t position, uint32_t sampleRate) {
    gpu_shared::FrameUniforms u{};
    u.demoTime = demoTimeFromPosition(position, sampleRate);
    u.deltaTime = u.demoTime - counters.previousDemoTime;
    u.frameIndex = counters.frameIndex;
    counters.previousDemoTime = u.demoTime;
    return u;
}

void exitIfUserQuits(PlatformWindow* window) {
    if (escapePressed(window) || closeRequested(window)) endDemo();
}

void runFrameLoop(Demo& demo, PlatformWindow* window, Soundtrack& soundtrack) {
    GpuContext& gpu = demo.gpu;
    FrameCounters counters;
    PictureLadder ladder = startPictureLadder(gpu, refreshRateHz(window));
    unsigned displayChanges = displayChangeCount(window);
    exitIfUserQuits(window);
    for (;;) {
        waitForSwapchain(gpu, window, soundtrack);
        // The clock is read before the fence wait: demoTime is the playback
        // position when this frame's work began.
        uint64_t position = watchAudioClock(soundtrack);
        if (trackEnded(soundtrack, position)) endDemo();
        gpu_shared::FrameUniforms uniforms = nextFrameUniforms(counters, position, soundtrack.sampleRate);

        waitForFrame(gpu, window, soundtrack);
        measureFinishedFrame(ladder, gpu, steadySeconds());
        if (const unsigned changes = displayChangeCount(window); changes != displayChanges) {
            displayChanges = changes;
            followRefreshRate(ladder, refreshRateHz(window));
        }
        const AcquiredImage image = acquireSwapchainImage(gpu);
        if (!image.acquired) { // out of date: the swapchain was made again, this frame is skipped
            pumpMessages(window);
            exitIfUserQuits(window);
            continue;
        }
        checkVk(vkResetFences(gpu.device, 1, &gpu.frameFence), "vkResetFences");

        FrameTarget target;
        target.swapchainImage = gpu.swapchainImages[image.index];
        target.swapchainExtent = gpu.swapchainExtent;
        prepareFrame(ladder, target, uniforms);
        recordFrame(demo, uniforms, target);

        VkPipelineStageFlags waitStage = kSwapchainAcquireWaitStage;
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &gpu.imageAcquired;
        submit.pWaitDstStageMask = &waitStage;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &gpu.commandBuffer;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &gpu.renderDone[image.index];
        checkVk(vkQueueSubmit(gpu.queue, 1, &submit, gpu.frameFence), "vkQueueSubmit");
        frameSubmitted(ladder, steadySeconds());
        // Some presentation engines (Wine's among them) block in the present
        // call until the frame is rendered; waiting here, in slices, keeps
        // Escape and window messages answered while a slow device renders.
        waitForFrame(gpu, window, soundtrack);
        frameFenceSignalled(ladder, steadySeconds());
        presentSwapchainImage(gpu, image);
        ++counters.frameIndex;
        pumpMessages(window);
        exitIfUserQuits(window);
    }
}
