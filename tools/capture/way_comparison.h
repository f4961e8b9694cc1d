// The medium's work of both ways of visiting the cells (traced and walked),
// side by side, with a frame-time estimate on ray-tracing GPUs: what
// penumbra-capture --profile and the benchmark print.
#pragma once

#include <string>

#include "raytracing/work_counters.h"

// Rates per second of the work a GPU does for the medium, for the estimate.
struct GpuRates {
    const char* name;
    double candidates; // procedural candidates: intersection + any-hit, handed back from traversal
    double reads;      // trilinear reads of an 8-bit 3D texture
    double special;    // exp, pow, sqrt, sin, cos
    double samples;    // a march sample's own arithmetic
    double gridSteps;  // a walk's step: one box read from the cell buffer and its arithmetic
    double boundLookups; // a 4-byte load from a bounds table (medium bricks, noise floors, shadow maxima)
};

// The estimate's rate sets, in the order the tables print them: the README's
// (mid-range, high-end), then the more pessimistic published ones.
inline constexpr int kRateSetCount = 4;
extern const GpuRates kEstimateRates[kRateSetCount];

// The main render's work of one frame (the estimate's subject, about 90 % of a
// frame) and the volume trace's.
struct MediumWork {
    double rays, candidates, anyHits, gridSteps, occupiedCells, samples, reads, special, boundLookups;
};
MediumWork mediumWork(const WorkCounts& counts, int pass);

// Milliseconds for the main render's work on one rate set: the terms are added.
double estimatedMs(const MediumWork& w, const GpuRates& rates);

// Both ways, one column each, main render then volume trace, then the estimate.
std::string wayComparisonTable(const WorkCounts& traced, const WorkCounts& walked);
