// The frame loop: clock, fence, acquire, record, submit, present, messages, Escape.
#pragma once

#include <cstdint>
#include <functional>

#include "app/demo.h"

struct PlatformWindow;

// Where the demo time comes from: a position in sample frames that only grows,
// its rate, and the position at which the demo ends.
struct DemoClock {
    std::function<uint64_t()> readPosition;
    uint32_t sampleRate = 44100;
    uint64_t trackLength = 0;
};

// demoTime for a position: computed in double, rounded once to float.
float demoTimeAt(uint64_t position, uint32_t sampleRate);

// The loop state the host carries from frame to frame.
struct FrameCounters {
    float previousDemoTime = 0.0f;
    uint32_t frameIndex = 0;
};

// This frame's uniforms from the clock position; advances previousDemoTime.
gpu_shared::FrameUniforms nextFrameUniforms(FrameCounters& counters, uint64_t position, uint32_t sampleRate);

// Ends the process with status 0 when Escape was pressed or the window is closing.
void exitIfUserQuits(PlatformWindow* window);

// Runs frames until the track has been played or the user quits; never returns.
[[noreturn]] void runFrameLoop(Demo& demo, PlatformWindow* window, const DemoClock& clock);
