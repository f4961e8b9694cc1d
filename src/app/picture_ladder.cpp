#include "app/picture_ladder.h"

#include <cstdio>

PictureLadder startPictureLadder(GpuContext& gpu, double refreshHz) {
    PictureLadder ladder;
    ladder.budgetSeconds = frameBudgetSeconds(refreshHz);
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(gpu.physicalDevice, &properties);
    uint32_t familyCount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(gpu.physicalDevice, &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> families(familyCount);
    vkGetPhysicalDeviceQueueFamilyProperties(gpu.physicalDevice, &familyCount, families.data());
    const uint32_t validBits = familyCount > 0 ? families[0].timestampValidBits : 0;
    if (validBits == 0 || properties.limits.timestampPeriod <= 0) {
        ladder.state.step = kTopStep;
        std::printf("the GPU's queue cannot time its work: the picture stays at its exact 1920x1080, "
                    "however slow\n");
        std::fflush(stdout);
        return ladder;
    }
    ladder.tickNanoseconds = properties.limits.timestampPeriod;
    ladder.tickMask = validBits >= 64 ? ~0ull : (1ull << validBits) - 1;
    VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = kFrameTimestampCount;
    checkVk(vkCreateQueryPool(gpu.device, &info, nullptr, &ladder.timestamps), "vkCreateQueryPool");
    return ladder;
}

void prepareFrame(PictureLadder& ladder, FrameTarget& target, gpu_shared::FrameUniforms& uniforms) {
    const PictureStep& step = kPictureSteps[size_t(ladder.state.step)];
    target.picture = {step.width, step.height};
    uniforms.cellWay = uint32_t(step.way == RenderWay::Traced ? CellWay::Traced : CellWay::Walk);
    uniforms.coarseFactor = step.coarseFactor > 1 ? step.coarseFactor : COARSE_FACTOR_NONE;
    target.timestamps = ladder.timestamps;
    if (ladder.timestamps) ladder.pendingStep = ladder.state.step;
}

bool gpuTimeFromTimestamps(const uint64_t (&ticks)[kFrameTimestampCount][2], double tickNanoseconds,
                           uint64_t tickMask, FrameGpuTime& time) {
    for (FrameTimestamp k : {kStampStart, kStampVolumeTrace, kStampComposite})
        if (ticks[k][1] == 0) return false;
    // Differences within the valid bits: a counter that wrapped between two
    // stamps still gives the time between them.
    auto seconds = [&](FrameTimestamp from, FrameTimestamp to) {
        return double((ticks[to][0] - ticks[from][0]) & tickMask) * tickNanoseconds * 1e-9;
    };
    time.fixedSeconds = seconds(kStampStart, kStampVolumeTrace);
    time.pictureSeconds = seconds(kStampVolumeTrace, kStampComposite);
    return true;
}

void measureFinishedFrame(PictureLadder& ladder, GpuContext& gpu, double nowSeconds) {
    if (ladder.pendingStep < 0) return;
    const int step = ladder.pendingStep;
    ladder.pendingStep = -1;
    uint64_t ticks[kFrameTimestampCount][2] = {};
    const VkResult result =
        vkGetQueryPoolResults(gpu.device, ladder.timestamps, 0, kFrameTimestampCount, sizeof ticks, ticks,
                              sizeof ticks[0], VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
    if (result != VK_NOT_READY) checkVk(result, "vkGetQueryPoolResults");
    FrameGpuTime time;
    if (!gpuTimeFromTimestamps(ticks, ladder.tickNanoseconds, ladder.tickMask, time)) return;
    time.step = step;
    time.atSeconds = nowSeconds;
    ladder.state = nextStepState(ladder.state, time, ladder.budgetSeconds);
    if (!ladder.state.changed) return;
    const PictureStep& now = kPictureSteps[size_t(ladder.state.step)];
    const char* way = now.way == RenderWay::Traced ? "traced"
                      : now.coarseFactor == 2   ? "grid walk resolved from half"
                      : now.coarseFactor == 3   ? "grid walk resolved from a third"
                                                : "grid walk";
    std::printf("picture step %d: %ux%u %s (%s; last frame's GPU time %.1f ms, %.1f ms of it per pixel; "
                "budget %.1f ms)\n",
                ladder.state.step, now.width, now.height, way,
                stepReasonName(ladder.state.reason), 1e3 * time.total(), 1e3 * time.pictureSeconds,
                1e3 * ladder.budgetSeconds);
    std::fflush(stdout);
}
