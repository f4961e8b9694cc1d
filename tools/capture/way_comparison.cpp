#include "way_comparison.h"

#include <cstdio>

#include "app/frame_estimate.h"

namespace {

double sum(const WorkCounts& counts, int pass, std::initializer_list<int> kinds) {
    double n = 0.0;
    for (int k : kinds) n += double(counts[pass][k]);
    return n;
}

} // namespace

MediumWork mediumWork(const WorkCounts& c, int pass) {
    MediumWork w;
    w.rays = sum(c, pass, {WORK_PRIMARY_RAYS, WORK_REFLECTION_RAYS, WORK_VOLUME_RAYS});
    w.candidates = sum(c, pass, {WORK_INTERSECTION_CALLS});
    w.anyHits = sum(c, pass, {WORK_ANY_HIT_CALLS});
    w.gridSteps = sum(c, pass, {WORK_GRID_STEPS});
    w.occupiedCells = sum(c, pass, {WORK_OCCUPIED_CELLS});
    w.samples = sum(c, pass, {WORK_MARCH_SAMPLES});
    w.reads = sum(c, pass, {WORK_READS_MEDIUM, WORK_READS_NOISE, WORK_READS_SHADOW, WORK_READS_HEIGHTFIELD,
                            WORK_READS_DENSITY});
    w.special = sum(c, pass, {WORK_EXP, WORK_POW, WORK_SQRT, WORK_SIN, WORK_COS});
    w.boundLookups = sum(c, pass, {WORK_BOUND_LOOKUPS});
    return w;
}

std::string wayComparisonTable(const WorkCounts& traced, const WorkCounts& walked) {
    std::string table;
    char line[160];
    auto row = [&](const std::string& name, double a, double b) {
        std::snprintf(line, sizeof line, "%-42s %16.0f %16.0f\n", name.c_str(), a, b);
        table += line;
    };
    std::snprintf(line, sizeof line, "%-42s %16s %16s\n", "medium work, both ways", "traced", "walk");
    table += line;
    struct Pass {
        int index;
        const char* title;
    };
    for (Pass pass : {Pass{WORK_PASS_MAIN_RENDER, "main render: "}, Pass{WORK_PASS_VOLUME_TRACE, "volume trace: "}}) {
        const MediumWork a = mediumWork(traced, pass.index), b = mediumWork(walked, pass.index);
        const std::string p = pass.title;
        row(p + "rays", a.rays, b.rays);
        row(p + "candidates", a.candidates, b.candidates);
        row(p + "any-hit calls", a.anyHits, b.anyHits);
        row(p + "grid steps", a.gridSteps, b.gridSteps);
        row(p + "occupied cells", a.occupiedCells, b.occupiedCells);
        row(p + "march samples", a.samples, b.samples);
        row(p + "3D reads", a.reads, b.reads);
        row(p + "special functions", a.special, b.special);
        row(p + "bound lookups", a.boundLookups, b.boundLookups);
    }
    table += frameEstimateTable(traced, walked);
    return table;
}
