/*
 * Prices a frame's work in milliseconds along two separate paths. One takes counted work, sorts it
 * into a PassWork per pass and prices that with a GpuModel, for a table of a traced frame against
 * a walked one. The other needs no counts: it multiplies costs per invocation by a picture step's
 * size, looks for the first step that fits a 60 Hz frame, and prints the whole ladder. Nothing
 * here keeps state between calls, and both tables come back as text.
 */
#include "app/frame_estimate.h"

#include <cstdio>

#include "app/picture_steps.h"
#include "app/way_table.h"

namespace {

// Converted before any arithmetic, so the subtraction and the halving below are done in floating
// point.
double count(const WorkCounts& c, int pass, int kind) { return double(c[pass][kind]); }

} // namespace

// The kinds of work set first are read for whichever pass is asked; the branches then add what
// belongs to one pass alone. Only the main render, the volume trace and the cell pass get an
// invocation count.
gpu_costs::PassWork passWork(const WorkCounts& c, int pass) {
    gpu_costs::PassWork w;
    w.candidates = count(c, pass, WORK_INTERSECTION_CALLS);
    w.samples = count(c, pass, WORK_MARCH_SAMPLES);
    w.mediumReads = count(c, pass, WORK_READS_MEDIUM);
    w.denseSamples = count(c, pass, WORK_DENSE_SAMPLES);
    // The glow's reads are priced in its steps; the rest are lit samples'.
    w.shadowReads = count(c, pass, WORK_READS_SHADOW) - count(c, pass, WORK_READS_SHADOW_GLOW);
    w.boundLookups = count(c, pass, WORK_BOUND_LOOKUPS);
    // A traced cell's march starts in its any-hit call, a walked one's at its visit.
    w.cellMarches = count(c, pass, WORK_ANY_HIT_CALLS) + count(c, pass, WORK_OCCUPIED_CELLS);
    w.gridSteps = count(c, pass, WORK_GRID_STEPS);
    w.glowSteps = count(c, pass, WORK_GLOW_STEPS);
    w.glowReplays = count(c, pass, WORK_GLOW_STEPS_REPLAYED);
    w.reads = double(passReads(c, pass));
    w.specialFunctions = double(passSpecialFunctions(c, pass));
    w.blockChecks = count(c, pass, WORK_BLOCK_CHECKS);
    if (pass == WORK_PASS_MAIN_RENDER) {
        // 2000 primary rays make 1000 pixels, and as many invocations.
        w.pixels = count(c, pass, WORK_PRIMARY_RAYS) / 2.0; // one primary ray per eye
        w.invocations = w.pixels;
    } else if (pass == WORK_PASS_VOLUME_TRACE) {
        w.invocations = count(c, pass, WORK_VOLUME_RAYS);
    } else if (pass == WORK_PASS_CELL) {
        // The maxima are made in a frame whose march makes bound lookups.
        const bool bounds = count(c, WORK_PASS_MAIN_RENDER, WORK_BOUND_LOOKUPS) > 0;
        // A constant of the cost model, unlike the other passes' invocations, which come from the
        // counts.
        w.invocations = gpu_costs::kCellInvocations;
        w.voxels = count(c, pass, WORK_CELL_VOXELS);
        w.tubeTests = count(c, pass, WORK_CELL_TUBES);
        w.tubeInsides = count(c, pass, WORK_SQRT); // the cell pass's only roots
        w.voxelsShape = count(c, pass, WORK_READS_DENSITY);
        w.frameTests = count(c, pass, WORK_CELL_FRAMES);
        w.figureLookups = count(c, pass, WORK_CELL_FIGURE);
        // All the voxels or none: the cell pass's own counts do not decide this, the main render's
        // lookups do, so both passes must come from the same counted frame.
        w.voxelsBrickMaxima = bounds ? w.voxels : 0;
        w.cellsProvenEmpty = count(c, pass, WORK_CELLS_PROVEN_EMPTY);
    }
    return w;
}

// The caller must pass the way the counts were taken with: it is not worked out from them, and it
// alone decides whether the builds are priced.
FrameEstimate estimateFrame(const WorkCounts& c, bool traced, const gpu_costs::GpuModel& model) {
    FrameEstimate e;
    const double pixels = count(c, WORK_PASS_MAIN_RENDER, WORK_PRIMARY_RAYS) / 2.0;
    // The model's times are in nanoseconds, and 1e6 of them make a millisecond.
    e.stateMs = model.frameStateNs / 1e6;
    e.cellMs = gpu_costs::passMs(passWork(c, WORK_PASS_CELL), model);
    // A walked frame records no acceleration-structure build, so it pays nothing here.
    e.buildsMs = traced ? (model.bottomBuildNs + model.topBuildNs) / 1e6 : 0.0;
    e.volumeTraceMs = gpu_costs::passMs(passWork(c, WORK_PASS_VOLUME_TRACE), model);
    e.mainRenderMs = gpu_costs::passMs(passWork(c, WORK_PASS_MAIN_RENDER), model);
    e.compositeMs = pixels * model.compositeNsPerPixel / 1e6;
    return e;
}

std::string frameEstimateTable(const WorkCounts& traced, const WorkCounts& walked) {
    WayTable table("estimated ms (app/gpu_costs.h)", 3);
    for (const gpu_costs::GpuModel* model : {&gpu_costs::kHighEnd, &gpu_costs::kMidRange}) {
        const std::string m = std::string(model->gpuClass) + ": ";
        const FrameEstimate a = estimateFrame(traced, true, *model), b = estimateFrame(walked, false, *model);
        // The estimate holds the main render as one sum, so the pass is priced again here to get
        // its parts for the rows below.
        const gpu_costs::PassTime ta = gpu_costs::passTime(passWork(traced, WORK_PASS_MAIN_RENDER), *model);
        const gpu_costs::PassTime tb = gpu_costs::passTime(passWork(walked, WORK_PASS_MAIN_RENDER), *model);
        table.rows<FrameEstimate>(m, a, b,
                                  {{"cell pass", &FrameEstimate::cellMs},
                                   {"builds", &FrameEstimate::buildsMs},
                                   {"volume trace", &FrameEstimate::volumeTraceMs},
                                   {"main render", &FrameEstimate::mainRenderMs}});
        table.rows<gpu_costs::PassTime>(m + "main render: ", ta, tb,
                                        {{"issue", &gpu_costs::PassTime::issueMs},
                                         {"texture", &gpu_costs::PassTime::textureMs},
                                         {"candidates", &gpu_costs::PassTime::candidateMs}});
        table.row(m + "frame", a.totalMs(), b.totalMs());
    }
    return table.text();
}

// The step indexes the table unchecked, so it must be a valid one. The cost share scales the pixel
// count: 1000 x 500 pixels at a share of 0.5 are priced as 250000.
double modelledStepMs(const gpu_costs::InvocationCosts& costs, int step) {
    const PictureStep& s = kPictureSteps[size_t(step)];
    return gpu_costs::frameMs(costs, double(s.width) * double(s.height) * s.costShare, s.way == RenderWay::Traced);
}

// Walks from the top step down and returns the first whose time is under kFitShare of a 60 Hz
// frame's 16.7 ms. The lowest step is also the answer when none fits, so the result alone does not
// show that the rate is held; holdsAt60Hz tells the two apart.
int heldStep(const gpu_costs::InvocationCosts& costs) {
    for (int step = kTopStep; step <= kLowestStep; ++step)
        if (modelledStepMs(costs, step) < kFitShare * 1000.0 / 60.0) return step;
    return kLowestStep;
}

bool holdsAt60Hz(const gpu_costs::InvocationCosts& costs) {
    const int step = heldStep(costs);
    const double budget = 1000.0 / 60.0;
    // Above the lowest step this repeats the test heldStep has passed. The lowest has no step
    // below it to fall to, so it may use the whole frame: with a share of 0.8, 15 ms there misses
    // the 13.3 ms limit but still holds 60 Hz.
    return modelledStepMs(costs, step) < (step == kLowestStep ? 1.0 : kFitShare) * budget;
}

namespace {

// Returns the caller's buffer, so the name lasts until that buffer is written again; a name too
// long for it is cut short.
const char* stepName(int step, char* buffer, size_t size) {
    const PictureStep& s = kPictureSteps[size_t(step)];
    std::snprintf(buffer, size, "%s %ux%u", stepWayName(s), s.width, s.height);
    return buffer;
}

} // namespace

std::string ladderEstimateTable() {
    const gpu_costs::InvocationCosts high = gpu_costs::invocationCosts(gpu_costs::kHighEnd);
    const gpu_costs::InvocationCosts mid = gpu_costs::invocationCosts(gpu_costs::kMidRange);
    // The entry-level column has no model of its own: it is the mid-range costs scaled by one
    // factor.
    const gpu_costs::InvocationCosts entry = gpu_costs::scaled(mid, gpu_costs::kEntryLevelFactor);
    const gpu_costs::InvocationCosts* models[] = {&high, &mid, &entry};
    std::string table = "estimated frame time per picture step (ms; app/gpu_costs.h, T = 140 s)\n";
    char line[200], a[40], b[40], c[40];
    std::snprintf(line, sizeof line, "%-22s %16s %16s %16s\n", "step", "high-end", "mid-range", "entry-level");
    table += line;
    for (int step = kTopStep; step <= kLowestStep; ++step) {
        std::snprintf(line, sizeof line, "%-22s %16.1f %16.1f %16.1f\n", stepName(step, a, sizeof a),
                      modelledStepMs(high, step), modelledStepMs(mid, step), modelledStepMs(entry, step));
        table += line;
    }
    const char* held[3];
    // One buffer for each name, because the three are read together by a single snprintf after the
    // loop; sharing one would print the last name three times. All have the same size, so sizeof a
    // serves for each.
    char* names[3] = {a, b, c};
    for (int m = 0; m < 3; ++m) {
        held[m] = holdsAt60Hz(*models[m]) ? stepName(heldStep(*models[m]), names[m], sizeof a) : "none";
    }
    std::snprintf(line, sizeof line, "%-22s %16s %16s %16s\n", "held at 60 Hz", held[0], held[1], held[2]);
    table += line;
    // Takes no step: this share of the time is the same at every picture size, so going down the
    // ladder does not reduce it.
    std::snprintf(line, sizeof line, "%-22s %16.1f %16.1f %16.1f\n", "  of which cell pass", high.cell * 262144e-6,
                  mid.cell * 262144e-6, entry.cell * 262144e-6);
    table += line;

    const gpu_costs::ProgramInstructions& i = gpu_costs::kInstructions;
    table += "\ninstructions per unit of work (vector, RADV navi22; tools/cost_variants)\n";
    // Names and values are paired by hand, so an instruction count added to the model shows up
    // only once it has a row here.
    const std::pair<const char*, double> rows[] = {
        {"march sample: step", i.sampleStep},       {"bound lookup", i.boundLookup},
        {"sample read past its bounds", i.mediumRead}, {"sample with density", i.denseSample},
        {"lit sample (shadow read)", i.shadowRead}, {"occupied cell's march", i.cellMarch},
        {"grid step", i.gridStep},                  {"glow step", i.glowStep},
        {"pixel", i.pixel},                         {"voxel made", i.voxel},
        {"tube test", i.tubeTest},                  {"voxel inside a tube", i.tubeInside},
        {"voxel: embedded shape", i.voxelShape},    {"square-frame test", i.frameTest},
        {"figure lookup", i.figureLookup},          {"voxel: brick maxima", i.voxelBrickMaxima},
        {"cell proven empty", i.cellProvenEmpty},   {"special function, extra", i.specialFunctionExtra},
        {"sample's settled-block test", i.blockCheck}, {"glow step replayed", i.glowReplayStep},
    };
    for (const auto& [name, value] : rows) {
        std::snprintf(line, sizeof line, "%-30s %8.1f\n", name, value);
        table += line;
    }
    return table;
}
