#include "way_comparison.h"

#include <cstdio>

// The README's rates (per second): a candidate 3 G / 10 G, a read 60 G / 400 G
// (60 % of peak), a special function 400 G / 2.6 T, a sample 150 G / 1 T. The
// pessimistic set: candidates at 0.5 G on a mid-range card, the low end of the
// published 0.5-1.5 G for procedural boxes with intersection and any-hit
// programs, and the high-end figure scaled by the README's own ratio (10/3);
// reads at 30 % instead of 60 % of the texture peak (199 G bilinear texels, two
// per trilinear read, on an RTX 3060), the medium volume (128 MiB) being far
// larger than the cache. A walk's grid step (a 24-byte box read from a 1.5 MiB
// buffer, a compare and three plane distances) is priced like a march sample,
// half that on the pessimistic set. A bound lookup (a 4-byte load from the
// bounds tables, 16 MiB each for the noise floors and the medium's bricks,
// neighbouring samples and rays mostly sharing cache lines) at a quarter of
// the load units' coalesced peak: 28 SMs x 32 loads a clock x 1.78 GHz = 1.6 T
// on an RTX 3060, taken as 300 G; 128 SMs x 32 x 2.52 GHz = 10 T on an RTX
// 4090, taken as 2 T; half those on the pessimistic set.
const GpuRates kEstimateRates[kRateSetCount] = {
    {"mid-range, README rates", 3e9, 60e9, 400e9, 150e9, 150e9, 300e9},
    {"high-end, README rates", 10e9, 400e9, 2.6e12, 1e12, 1e12, 2e12},
    {"mid-range, pessimistic", 0.5e9, 30e9, 400e9, 150e9, 75e9, 150e9},
    {"high-end, pessimistic", 1.67e9, 200e9, 2.6e12, 1e12, 500e9, 1e12},
};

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

double estimatedMs(const MediumWork& w, const GpuRates& r) {
    return 1e3 * (w.candidates / r.candidates + w.reads / r.reads + w.special / r.special + w.samples / r.samples +
                  w.gridSteps / r.gridSteps + w.boundLookups / r.boundLookups);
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
    const MediumWork a = mediumWork(traced, WORK_PASS_MAIN_RENDER), b = mediumWork(walked, WORK_PASS_MAIN_RENDER);
    for (const GpuRates& rates : kEstimateRates) {
        std::snprintf(line, sizeof line, "%-42s %16.1f %16.1f\n", (std::string("main render ms: ") + rates.name).c_str(),
                      estimatedMs(a, rates), estimatedMs(b, rates));
        table += line;
    }
    return table;
}
