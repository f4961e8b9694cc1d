// The picture the demo renders each frame, chosen from its GPU's times: each
// frame's passes are timed with timestamps, read once its fence has signalled,
// and the step choice (app/picture_steps.h) sees them.
#pragma once

#include "app/demo.h"
#include "app/picture_steps.h"

struct PictureLadder {
    // One frame is in flight (its fence is waited for before the next is
    // recorded), so one pool holds its queries until they are read.
    VkQueryPool timestamps = VK_NULL_HANDLE; // null: the queue has no timestamps, the top step is kept
    double tickNanoseconds = 1;              // the device's timestampPeriod
    uint64_t tickMask = ~0ull;               // the queue's timestampValidBits
    double budgetSeconds = 1.0 / 60.0;
    StepState state;
    int pendingStep = -1; // the step of the frame whose queries wait to be read; -1: none
};

// The ladder for the display's refresh rate (0: unknown); a query pool where
// the queue writes timestamps, else one line saying the top step is kept.
PictureLadder startPictureLadder(GpuContext& gpu, double refreshHz);

// The frame about to be recorded: its picture and query pool, and its way.
void prepareFrame(PictureLadder& ladder, FrameTarget& target, gpu_shared::FrameUniforms& uniforms);

// Once the last recorded frame's fence has signalled: its GPU time, read
// without waiting (a result not available is skipped), goes to the choice of
// step; a change prints one line. nowSeconds: the host's steady clock.
void measureFinishedFrame(PictureLadder& ladder, GpuContext& gpu, double nowSeconds);

// The frame's GPU time from its timestamps (ticks as written, each with its
// availability), or false when one the split needs is not available.
bool gpuTimeFromTimestamps(const uint64_t (&ticks)[kFrameTimestampCount][2], double tickNanoseconds,
                           uint64_t tickMask, FrameGpuTime& time);
