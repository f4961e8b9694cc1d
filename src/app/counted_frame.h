// The frame recorded with the counting build of the programs, for tools that
// report a frame's work. The demo itself never records this.
#pragma once

#include "app/demo.h"
#include "raytracing/work_counters.h"

// As recordFrame, with the counting pipeline bound in place of the demo's and
// the counters bound as set 1 beside the demo's set 0.
void recordCountedFrame(Demo& demo, const gpu_shared::FrameUniforms& uniforms, const FrameTarget& target,
                        const WorkCounters& counters);
