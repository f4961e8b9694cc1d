#include "app/frame_estimate.h"

#include <cstdio>

CellIngredients cellIngredientsAt(double T) {
    // The cell pass's schedule (cell.rgen: tubesShown, squareFramesShown, the figure from 39.6 s).
    CellIngredients shown;
    shown.tubes = T < 61.6 || T >= 132.0 || (89.76 <= T && T < 99.0);
    shown.squareFrames = 110.0 < T && T < 169.84;
    shown.figure = T > 39.6;
    return shown;
}

namespace {

double count(const WorkCounts& c, int pass, int kind) { return double(c[pass][kind]); }

} // namespace

gpu_costs::PassWork passWork(const WorkCounts& c, int pass, double T) {
    gpu_costs::PassWork w;
    w.candidates = count(c, pass, WORK_INTERSECTION_CALLS);
    w.samples = count(c, pass, WORK_MARCH_SAMPLES);
    w.mediumReads = count(c, pass, WORK_READS_MEDIUM);
    w.denseSamples = count(c, pass, WORK_DENSE_SAMPLES);
    w.shadowReads = count(c, pass, WORK_READS_SHADOW);
    w.boundLookups = count(c, pass, WORK_BOUND_LOOKUPS);
    // A traced cell's march starts in its any-hit call, a walked one's at its visit.
    w.cellMarches = count(c, pass, WORK_ANY_HIT_CALLS) + count(c, pass, WORK_OCCUPIED_CELLS);
    w.gridSteps = count(c, pass, WORK_GRID_STEPS);
    w.glowSteps = count(c, pass, WORK_GLOW_STEPS);
    for (int kind : {WORK_READS_MEDIUM, WORK_READS_NOISE, WORK_READS_SHADOW, WORK_READS_HEIGHTFIELD, WORK_READS_DENSITY})
        w.reads += count(c, pass, kind);
    for (int kind : {WORK_EXP, WORK_POW, WORK_SQRT, WORK_SIN, WORK_COS}) w.specialFunctions += count(c, pass, kind);
    if (pass == WORK_PASS_MAIN_RENDER) {
        w.pixels = count(c, pass, WORK_PRIMARY_RAYS) / 2.0; // one primary ray per eye
        w.invocations = w.pixels;
    } else if (pass == WORK_PASS_VOLUME_TRACE) {
        w.invocations = count(c, pass, WORK_VOLUME_RAYS);
    } else if (pass == WORK_PASS_CELL) {
        const CellIngredients shown = cellIngredientsAt(T);
        const bool bounds = count(c, WORK_PASS_MAIN_RENDER, WORK_BOUND_LOOKUPS) > 0;
        w.invocations = gpu_costs::kCellInvocations;
        w.voxels = w.voxelsBaseWaves = gpu_costs::kReferenceVoxels;
        w.voxelsTubes = shown.tubes ? w.voxels : 0;
        w.tubeInsides = count(c, pass, WORK_SQRT); // the cell pass's only roots
        w.voxelsSquareFrames = shown.squareFrames ? w.voxels : 0;
        w.voxelsFigure = shown.figure ? w.voxels : 0;
        w.voxelsShape = count(c, pass, WORK_READS_DENSITY);
        w.voxelsBrickMaxima = bounds ? w.voxels : 0;
    }
    return w;
}

FrameEstimate estimateFrame(const WorkCounts& c, double T, bool traced, const gpu_costs::GpuModel& model) {
    FrameEstimate e;
    const double pixels = count(c, WORK_PASS_MAIN_RENDER, WORK_PRIMARY_RAYS) / 2.0;
    e.stateMs = model.frameStateNs / 1e6;
    e.cellMs = gpu_costs::passMs(passWork(c, WORK_PASS_CELL, T), model);
    e.buildsMs = traced ? (model.bottomBuildNs + model.topBuildNs) / 1e6 : 0.0;
    e.volumeTraceMs = gpu_costs::passMs(passWork(c, WORK_PASS_VOLUME_TRACE, T), model);
    e.mainRenderMs = gpu_costs::passMs(passWork(c, WORK_PASS_MAIN_RENDER, T), model);
    e.compositeMs = pixels * model.compositeNsPerPixel / 1e6;
    return e;
}

std::string frameEstimateTable(const WorkCounts& traced, const WorkCounts& walked, double T) {
    std::string table;
    char line[160];
    std::snprintf(line, sizeof line, "%-42s %16s %16s\n", "estimated ms (app/gpu_costs.h)", "traced", "walk");
    table += line;
    auto row = [&](const std::string& name, double a, double b) {
        std::snprintf(line, sizeof line, "%-42s %16.3f %16.3f\n", name.c_str(), a, b);
        table += line;
    };
    for (const gpu_costs::GpuModel* model : {&gpu_costs::kHighEnd, &gpu_costs::kMidRange}) {
        const std::string m = std::string(model->gpuClass) + ": ";
        const FrameEstimate a = estimateFrame(traced, T, true, *model), b = estimateFrame(walked, T, false, *model);
        const gpu_costs::PassTime ta = gpu_costs::passTime(passWork(traced, WORK_PASS_MAIN_RENDER, T), *model);
        const gpu_costs::PassTime tb = gpu_costs::passTime(passWork(walked, WORK_PASS_MAIN_RENDER, T), *model);
        row(m + "cell pass", a.cellMs, b.cellMs);
        row(m + "builds", a.buildsMs, b.buildsMs);
        row(m + "volume trace", a.volumeTraceMs, b.volumeTraceMs);
        row(m + "main render", a.mainRenderMs, b.mainRenderMs);
        row(m + "main render: issue", ta.issueMs, tb.issueMs);
        row(m + "main render: texture", ta.textureMs, tb.textureMs);
        row(m + "main render: candidates", ta.candidateMs, tb.candidateMs);
        row(m + "frame", a.totalMs(), b.totalMs());
    }
    return table;
}
