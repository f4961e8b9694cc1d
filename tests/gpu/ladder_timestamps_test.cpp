// The picture ladder's frame times from the device's timestamps, as it reads
// the counter's period and valid bits from the device: between the stamps the
// queue waits for events the host sets at known moments (40 ms after the
// submission, then 80 ms later), timed on lavapipe as it is, and through the
// strict device's other counters (tests/CMakeLists.txt:
// penumbra_gpu_ladder_timestamps_*), whose periods and 36-bit width, wrapping
// in the first frame, the ladder must take into account.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/picture_ladder.h"
#include "raytracing/descriptors.h"

namespace {

using Clock = std::chrono::steady_clock;

double environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtod(value, nullptr) : 0;
}

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void waitFor(VkCommandBuffer cb, VkEvent event) {
    vkCmdWaitEvents(cb, 1, &event, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, nullptr, 0,
                    nullptr, 0, nullptr);
}

} // namespace

TEST(LadderTimestamps, FrameTimesHoldWhateverTheCountersPeriodAndWidth) {
    // Set by the strict device's runs; 0 on the plain device.
    const double period = environmentValue("PENUMBRA_STRICT_TIMESTAMP_PERIOD");
    const auto bits = unsigned(environmentValue("PENUMBRA_STRICT_TIMESTAMP_BITS"));
    GpuContext gpu;
    bringUpDevice(gpu, nullptr, descriptorNeeds());
    PictureLadder ladder = startPictureLadder(gpu, 0);
    ASSERT_NE(ladder.timestamps, VkQueryPool(VK_NULL_HANDLE)) << "the device's queue cannot time its work";
    if (period > 0) {
        ASSERT_DOUBLE_EQ(ladder.tickNanoseconds, double(float(period))) << "the strict device's period is not read";
    }
    if (bits > 0) {
        ASSERT_EQ(ladder.tickMask, (1ull << bits) - 1) << "the strict device's valid bits are not read";
    }
    VkEvent first, second;
    VkEventCreateInfo eventInfo{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
    checkVk(vkCreateEvent(gpu.device, &eventInfo, nullptr, &first), "vkCreateEvent");
    checkVk(vkCreateEvent(gpu.device, &eventInfo, nullptr, &second), "vkCreateEvent");
    constexpr auto kBeforeMiddle = std::chrono::milliseconds(40), kAfterMiddle = std::chrono::milliseconds(80);
    VkCommandBuffer cb = gpu.commandBuffer; // left recording by the bring-up
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        vkResetEvent(gpu.device, first);
        vkResetEvent(gpu.device, second);
        vkCmdResetQueryPool(cb, ladder.timestamps, 0, kFrameTimestampCount);
        vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, ladder.timestamps, kStampStart);
        waitFor(cb, first);
        vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, ladder.timestamps, kStampVolumeTrace);
        waitFor(cb, second);
        vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, ladder.timestamps, kStampComposite);
        vkEndCommandBuffer(cb);
        const Clock::time_point submitted = Clock::now();
        checkVk(vkQueueSubmit(gpu.queue, 1, &gpu.setupSubmitInfo, VK_NULL_HANDLE), "vkQueueSubmit");
        std::this_thread::sleep_for(kBeforeMiddle);
        const Clock::time_point firstSet = Clock::now();
        vkSetEvent(gpu.device, first);
        std::this_thread::sleep_for(kAfterMiddle);
        const Clock::time_point secondSet = Clock::now();
        vkSetEvent(gpu.device, second);
        checkVk(vkQueueWaitIdle(gpu.queue), "vkQueueWaitIdle");
        const Clock::time_point done = Clock::now();
        vkBeginCommandBuffer(cb, &gpu.setupBeginInfo);

        FrameGpuTime time;
        ASSERT_TRUE(readFrameGpuTime(ladder, gpu, time)) << "a timestamp not available after the queue's wait";
        const double before = secondsBetween(submitted, firstSet), after = secondsBetween(firstSet, secondSet);
        std::printf("frame %d: %.2f ms to the middle stamp (the host set the event %.2f ms after the submission), "
                    "%.2f ms after it (%.2f ms between the events)\n",
                    frame, 1e3 * time.fixedSeconds, 1e3 * before, 1e3 * time.pictureSeconds, 1e3 * after);
        // The start stamp lies between the submission and the first event, the
        // middle one between the events, the last between the second event
        // and the queue's end; the queue starts and sees each event within a
        // few milliseconds (half the interval allowed, on a loaded machine). A
        // period read wrong scales the times by 10 to 83; a mask read wrong
        // makes a wrapped difference seconds or more.
        EXPECT_LE(time.fixedSeconds, secondsBetween(submitted, secondSet) + 1e-3);
        EXPECT_GE(time.fixedSeconds, 0.5 * before);
        EXPECT_LE(time.pictureSeconds, secondsBetween(firstSet, done) + 1e-3);
        EXPECT_GE(time.pictureSeconds, 0.5 * after);
        EXPECT_LE(time.total(), secondsBetween(submitted, done) + 1e-3);
    }
    vkDestroyEvent(gpu.device, first, nullptr);
    vkDestroyEvent(gpu.device, second, nullptr);
}
