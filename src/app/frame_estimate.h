// A frame's estimated time on the cost table's GPU models (app/gpu_costs.h),
// from the work the counting build counted: what penumbra-capture --profile
// and the benchmark print.
#pragma once

#include <string>

#include "app/gpu_costs.h"
#include "raytracing/work_counters.h"

// The cell pass's ingredients a voxel evaluates at demo time T, as the cell
// pass shows them; the work counts do not say (the embedded shape does: one
// density read per evaluation).
struct CellIngredients {
    bool tubes = false, squareFrames = false, figure = false;
};
CellIngredients cellIngredientsAt(double T);

// One pass's counted work as the cost table prices it. The brick maxima count
// for every voxel of a frame that makes the bounds (one whose march made bound
// lookups).
gpu_costs::PassWork passWork(const WorkCounts& counts, int pass, double T);

// A frame's passes, one way, on one model.
struct FrameEstimate {
    double stateMs = 0, cellMs = 0, buildsMs = 0, volumeTraceMs = 0, mainRenderMs = 0, compositeMs = 0;
    double totalMs() const { return stateMs + cellMs + buildsMs + volumeTraceMs + mainRenderMs + compositeMs; }
};
FrameEstimate estimateFrame(const WorkCounts& counts, double T, bool traced, const gpu_costs::GpuModel& model);

// Both ways, one column each, per pass, on the high-end and mid-range models,
// with the main render's terms (issue, texture, candidates).
std::string frameEstimateTable(const WorkCounts& traced, const WorkCounts& walked, double T);
