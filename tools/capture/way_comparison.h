// The medium's work of both ways of visiting the cells (traced and walked),
// side by side, with a frame-time estimate on ray-tracing GPUs: what
// penumbra-capture --profile and the benchmark print.
#pragma once

#include <string>

#include "raytracing/work_counters.h"

// The main render's work of one frame (the estimate's subject, about 90 % of a
// frame) and the volume trace's.
struct MediumWork {
    double rays, candidates, anyHits, gridSteps, occupiedCells, samples, reads, special, boundLookups;
};
MediumWork mediumWork(const WorkCounts& counts, int pass);

// Both ways, one column each, main render then volume trace, then the
// frame's estimate on the cost table's GPU models (app/frame_estimate.h),
// priced from the counts alone.
std::string wayComparisonTable(const WorkCounts& traced, const WorkCounts& walked);
