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

// The GPU models' frame (ms) at each picture step (app/picture_steps.h), the
// frame probe's (gpu_costs::invocationCosts): the reference frame's passes,
// the per-pixel ones scaled to the step's pixels.
double modelledStepMs(const gpu_costs::InvocationCosts& costs, int step);

// The largest step whose modelled frame is under the share of the 60 Hz
// budget at which the demo climbs to it (kFitShare); the lowest if none is.
int heldStep(const gpu_costs::InvocationCosts& costs);

// Per step, the modelled frame on the high-end, mid-range and entry-level
// models, and the step each holds at 60 Hz; then the cost table itself.
std::string ladderEstimateTable();
