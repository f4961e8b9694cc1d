// The frame loop: clock, fence, acquire, record, submit, present, messages, Escape.
#pragma once

#include <cstdint>

#include "app/demo.h"
#include "audio/soundtrack.h"

struct PlatformWindow;

// The loop state the host carries from frame to frame.
struct FrameCounters {
    float previousDemoTime = 0.0f;
    uint32_t frameIndex = 0;
};

// This frame's uniforms from the clock position; advances previousDemoTime.
gpu_shared::FrameUniforms nextFrameUniforms(FrameCounters& counters, uint64_t position, uint32_t sampleRate);

// Ends the process with status 0 when Escape was pressed or the window is closing.
void exitIfUserQuits(PlatformWindow* window);

// Runs frames until the soundtrack has been played or the user quits; never returns.
[[noreturn]] void runFrameLoop(Demo& demo, PlatformWindow* window, Soundtrack& soundtrack);
