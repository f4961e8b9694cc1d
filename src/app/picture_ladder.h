// The picture the demo renders each frame, chosen from its GPU's times: each
// frame's passes are timed with timestamps, read once its fence has signalled,
// and the step choice (app/picture_steps.h) sees them. A queue that cannot
// time its work has its frames timed on the host instead, from submission to
// fence. The same times decide whether the frames skip the reads their bounds
// show idle (app/bound_skips_choice.h).
#pragma once

#include "app/bound_skips_choice.h"
#include "app/demo.h"
#include "app/picture_steps.h"

struct PictureLadder {
    // One frame is in flight (its fence is waited for before the next is
    // recorded), so one pool holds its queries until they are read.
    VkQueryPool timestamps = VK_NULL_HANDLE; // null: the queue has no timestamps, frames timed on the host
    double tickNanoseconds = 1;              // the device's timestampPeriod
    uint64_t tickMask = ~0ull;               // the queue's timestampValidBits
    double refreshHz = 0;                    // the display's, as last read (0: unknown)
    double budgetSeconds = 1.0 / 60.0;
    StepState state;
    BoundSkipsChoice boundSkips;
    int pendingStep = -1;         // the step of the frame waiting to be measured; -1: none
    bool pendingBoundSkips = false;
    double submittedAt = -1;      // host seconds: the pending frame's submission, and its fence
    double fenceAt = -1;
};

// The ladder for the display's refresh rate (0: unknown); a query pool where
// the queue writes timestamps, else one line saying frames are timed on the host.
PictureLadder startPictureLadder(GpuContext& gpu, double refreshHz);

// The display's refresh rate read again (after a display change): the budget
// follows it, with one line when it changes.
void followRefreshRate(PictureLadder& ladder, double refreshHz);

// The frame about to be recorded: its picture, query pool, way and bound skips.
void prepareFrame(PictureLadder& ladder, FrameTarget& target, gpu_shared::FrameUniforms& uniforms);

// The host's clock at the frame's submission and when its fence was seen signalled.
void frameSubmitted(PictureLadder& ladder, double nowSeconds);
void frameFenceSignalled(PictureLadder& ladder, double nowSeconds);

// Once the last recorded frame's fence has signalled: its GPU time, read
// without waiting (a result not available is skipped), goes to the choice of
// step and of the bound skips; a change prints one line. nowSeconds: the
// host's steady clock.
void measureFinishedFrame(PictureLadder& ladder, GpuContext& gpu, double nowSeconds);

// The finished frame's GPU time from the ladder's query pool (after its fence),
// or false when a timestamp it needs is not available.
bool readFrameGpuTime(const PictureLadder& ladder, GpuContext& gpu, FrameGpuTime& time);

// The frame's GPU time from its timestamps (ticks as written, each with its
// availability), or false when one the split needs is not available.
bool gpuTimeFromTimestamps(const uint64_t (&ticks)[kFrameTimestampCount][2], double tickNanoseconds,
                           uint64_t tickMask, FrameGpuTime& time);

// A frame timed on the host, from its submission to its fence: no split
// between the passes, so all of it counts as following the picture's size
// (a step up is predicted no cheaper than it will be).
FrameGpuTime hostTimedFrame(double submittedAt, double fenceAt);
