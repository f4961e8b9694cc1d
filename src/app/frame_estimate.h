// A frame's estimated time on the cost table's GPU models (app/gpu_costs.h),
// from the work the counting build counted: what penumbra-capture --profile
// and the benchmark print.
#pragma once

#include <string>

#include "app/gpu_costs.h"
#include "raytracing/work_counters.h"

// One pass's counted work as the cost table prices it; the cell pass's by
// the voxels it made, the ingredients it tested and the cells it proved
// empty. The brick maxima count for every voxel made in a frame that makes
// the bounds (one whose march made bound lookups).
gpu_costs::PassWork passWork(const WorkCounts& counts, int pass);

// A frame's passes, one way, on one model.
struct FrameEstimate {
    double stateMs = 0, cellMs = 0, buildsMs = 0, volumeTraceMs = 0, mainRenderMs = 0, compositeMs = 0;
    double totalMs() const { return stateMs + cellMs + buildsMs + volumeTraceMs + mainRenderMs + compositeMs; }
};
FrameEstimate estimateFrame(const WorkCounts& counts, bool traced, const gpu_costs::GpuModel& model);

// Both ways, one column each, per pass, on the high-end and mid-range models,
// with the main render's terms (issue, texture, candidates).
std::string frameEstimateTable(const WorkCounts& traced, const WorkCounts& walked);

// The GPU models' frame (ms) at each picture step (app/picture_steps.h), the
// frame probe's (gpu_costs::invocationCosts): the reference frame's passes,
// the per-pixel ones scaled to the step's pixels.
double modelledStepMs(const gpu_costs::InvocationCosts& costs, int step);

// The largest step whose modelled frame is under the share of the 60 Hz
// budget at which the demo climbs to it (kFitShare); the lowest if none is.
int heldStep(const gpu_costs::InvocationCosts& costs);

// Whether a model holds the step it settles on (heldStep) at 60 Hz: a step
// above the lowest is held by construction (under kFitShare of the budget);
// the lowest, where the demo stays whatever its frames take, when its frame
// is under the 60 Hz budget.
bool holdsAt60Hz(const gpu_costs::InvocationCosts& costs);

// Per step, the modelled frame on the high-end, mid-range and entry-level
// models, and the step each holds at 60 Hz; then the cost table itself.
std::string ladderEstimateTable();
