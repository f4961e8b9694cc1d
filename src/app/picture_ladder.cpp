/*
 * Times each finished frame and lets that time choose the picture step and the bound-skips setting
 * of the frames after it. prepareFrame writes the current choices into the frame's target and
 * uniforms and keeps a copy of them as pending; once the frame's fence has signalled,
 * measureFinishedFrame pairs the measured time with that copy and updates the choices. The time
 * comes from GPU timestamps when the query pool exists, otherwise from the host times noted at
 * submission and at the fence. Each prepared frame must therefore be measured before the next
 * prepareFrame overwrites the pending values.
 */
#include "app/picture_ladder.h"

#include <cmath>
#include <cstdio>

namespace {

const char* wayName(const PictureStep& step) {
    if (step.way == RenderWay::Traced) return "traced";
    if (step.coarseFactor == 2) return "grid walk resolved from half";
    if (step.coarseFactor == 3) return "grid walk resolved from a third";
    return "grid walk";
}

// Rounding absorbs floating-point error in the product: a budget of 1/30 s at 60 Hz prints as 2
// refresh intervals.
void printBudget(const PictureLadder& ladder) {
    if (ladder.refreshHz > 0) {
        const long intervals = std::lround(ladder.budgetSeconds * ladder.refreshHz);
        std::printf("display at %.2f Hz: a frame budget of %.1f ms (%ld refresh interval%s)\n", ladder.refreshHz,
                    1e3 * ladder.budgetSeconds, intervals, intervals == 1 ? "" : "s");
    } else {
        std::printf("display rate unknown: a frame budget of %.1f ms\n", 1e3 * ladder.budgetSeconds);
    }
    std::fflush(stdout);
}

} // namespace

// The query pool is made only when the queue can write timestamps; its absence is what later sends
// measureFinishedFrame to the host's clock.
PictureLadder startPictureLadder(GpuContext& gpu, double refreshHz) {
    PictureLadder ladder;
    ladder.refreshHz = refreshHz;
    ladder.budgetSeconds = frameBudgetSeconds(refreshHz);
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(gpu.physicalDevice, &properties);
    uint32_t familyCount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(gpu.physicalDevice, &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> families(familyCount);
    vkGetPhysicalDeviceQueueFamilyProperties(gpu.physicalDevice, &familyCount, families.data());
    const uint32_t validBits = familyCount > 0 ? families[0].timestampValidBits : 0; // the demo's queue's family
    if (validBits == 0 || properties.limits.timestampPeriod <= 0) {
        // Kept at the exact picture however slow, a frame could outlast the
        // driver's timeout (2 s on Windows); the host's clock is coarser but
        // says as much.
        std::printf("the GPU's queue cannot time its work: frames are timed on the host, from submission to "
                    "fence\n");
        std::fflush(stdout);
        return ladder;
    }
    ladder.tickNanoseconds = properties.limits.timestampPeriod;
    // Shifting a 64-bit value by 64 is undefined, so a full-width counter gets its all-ones mask
    // directly; 36 valid bits give 0xFFFFFFFFF.
    ladder.tickMask = validBits >= 64 ? ~0ull : (1ull << validBits) - 1;
    VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = kFrameTimestampCount;
    checkVk(vkCreateQueryPool(gpu.device, &info, nullptr, &ladder.timestamps), "vkCreateQueryPool");
    return ladder;
}

void followRefreshRate(PictureLadder& ladder, double refreshHz) {
    if (refreshHz == ladder.refreshHz) return;
    ladder.refreshHz = refreshHz;
    const double budget = frameBudgetSeconds(refreshHz);
    // Two rates can share one budget; the new rate is kept, but nothing is printed.
    if (budget == ladder.budgetSeconds) return;
    ladder.budgetSeconds = budget;
    printBudget(ladder);
}

void prepareFrame(PictureLadder& ladder, FrameTarget& target, gpu_shared::FrameUniforms& uniforms) {
    const PictureStep& step = kPictureSteps[size_t(ladder.state.step)];
    target.picture = {step.width, step.height};
    uniforms.cellWay = uint32_t(step.way == RenderWay::Traced ? CellWay::Traced : CellWay::Walk);
    // Remembered so that the measured time is credited to the setting this frame ran with,
    // whatever is chosen later.
    ladder.pendingBoundSkips = boundSkipsForNextFrame(ladder.boundSkips);
    uniforms.boundSkips = ladder.pendingBoundSkips ? 1 : 0;
    uniforms.coarseFactor = step.coarseFactor > 1 ? step.coarseFactor : COARSE_FACTOR_NONE;
    target.timestamps = ladder.timestamps;
    ladder.pendingStep = ladder.state.step;
    // Negative means not reached yet; clearing both keeps an earlier frame's host times from being
    // taken for this one's.
    ladder.submittedAt = ladder.fenceAt = -1;
}

void frameSubmitted(PictureLadder& ladder, double nowSeconds) { ladder.submittedAt = nowSeconds; }

void frameFenceSignalled(PictureLadder& ladder, double nowSeconds) {
    // Only the first signal after a submission counts; later calls leave the time as it is.
    if (ladder.submittedAt >= 0 && ladder.fenceAt < 0) ladder.fenceAt = nowSeconds;
}

// Each row holds a stamp's ticks, then its availability. If one of the three stamps is
// unavailable, this returns false and leaves time untouched.
bool gpuTimeFromTimestamps(const uint64_t (&ticks)[kFrameTimestampCount][2], double tickNanoseconds,
                           uint64_t tickMask, FrameGpuTime& time) {
    for (FrameTimestamp k : {kStampStart, kStampVolumeTrace, kStampComposite})
        if (ticks[k][1] == 0) return false;
    // Differences within the valid bits: a counter that wrapped between two
    // stamps still gives the time between them.
    auto seconds = [&](FrameTimestamp from, FrameTimestamp to) {
        // With 8 valid bits, stamps of 250 and then 5 subtract to a huge unsigned number whose low
        // 8 bits are 11, the ticks that passed.
        return double((ticks[to][0] - ticks[from][0]) & tickMask) * tickNanoseconds * 1e-9;
    };
    time.fixedSeconds = seconds(kStampStart, kStampVolumeTrace);
    time.pictureSeconds = seconds(kStampVolumeTrace, kStampComposite);
    return true;
}

// The host sees only the whole frame, so all of it counts as per-pixel time and none as fixed.
FrameGpuTime hostTimedFrame(double submittedAt, double fenceAt) {
    FrameGpuTime time;
    time.pictureSeconds = fenceAt > submittedAt ? fenceAt - submittedAt : 0;
    time.fixedSeconds = 0;
    return time;
}

bool readFrameGpuTime(const PictureLadder& ladder, GpuContext& gpu, FrameGpuTime& time) {
    uint64_t ticks[kFrameTimestampCount][2] = {};
    const VkResult result =
        vkGetQueryPoolResults(gpu.device, ladder.timestamps, 0, kFrameTimestampCount, sizeof ticks, ticks,
                              sizeof ticks[0], VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
    // Not ready is no failure here: the call does not wait, and the availability words, zeroed
    // beforehand, tell which stamps arrived.
    if (result != VK_NOT_READY) checkVk(result, "vkGetQueryPoolResults");
    return gpuTimeFromTimestamps(ticks, ladder.tickNanoseconds, ladder.tickMask, time);
}

void measureFinishedFrame(PictureLadder& ladder, GpuContext& gpu, double nowSeconds) {
    if (ladder.pendingStep < 0) return;
    const int step = ladder.pendingStep;
    // Cleared before anything can return, so a frame is measured at most once, even when the loop
    // skips a frame after a failed acquire and comes back here without a new prepareFrame.
    ladder.pendingStep = -1;
    FrameGpuTime time;
    if (ladder.timestamps) {
        if (!readFrameGpuTime(ladder, gpu, time)) return;
    } else {
        if (ladder.submittedAt < 0 || ladder.fenceAt < 0) return;
        time = hostTimedFrame(ladder.submittedAt, ladder.fenceAt);
    }
    time.step = step;
    time.atSeconds = nowSeconds;

    ladder.boundSkips = nextBoundSkipsChoice(ladder.boundSkips, step, ladder.pendingBoundSkips, time.total());
    if (ladder.boundSkips.changed) {
        const PictureStep& at = kPictureSteps[size_t(ladder.boundSkips.step)];
        std::printf("bound skips %s: %.2f ms a frame with them, %.2f ms without (medians of %d frames each at "
                    "%ux%u %s)\n",
                    ladder.boundSkips.on ? "on" : "off", 1e3 * boundSkipsMedian(ladder.boundSkips, true),
                    1e3 * boundSkipsMedian(ladder.boundSkips, false), kBoundSkipsFramesEach, at.width, at.height,
                    wayName(at));
        std::fflush(stdout);
    }

    // Read before the next line replaces the state it describes.
    const bool firstChoice = !ladder.state.measured;
    ladder.state = nextStepState(ladder.state, time, ladder.budgetSeconds);
    if (!ladder.state.changed) return;
    // The first choice is made from the fastest of the first frames.
    const FrameGpuTime& basis = firstChoice ? ladder.state.fastestFirst : time;
    // The line printed names the new step, while its times come from frames drawn before the
    // change.
    const PictureStep& now = kPictureSteps[size_t(ladder.state.step)];
    std::printf("picture step %d: %ux%u %s (%s; %s GPU time %.1f ms, %.1f ms of it per pixel; "
                "budget %.1f ms)\n",
                ladder.state.step, now.width, now.height, wayName(now), stepReasonName(ladder.state.reason),
                firstChoice ? "the first frames' fastest" : "last frame's", 1e3 * basis.total(),
                1e3 * basis.pictureSeconds, 1e3 * ladder.budgetSeconds);
    std::fflush(stdout);
}
