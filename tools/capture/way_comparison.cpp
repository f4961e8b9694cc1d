/*
 * Boils one pass's raw work counters down to a few figures and prints them for two sets of counts.
 * wayComparisonTable calls mediumWork twice per pass, once per way, and the member pointers pick
 * each row's figure from both results. The frame estimate takes the full counters instead of these
 * figures.
 */
#include "way_comparison.h"

#include <cstdio>

#include "app/frame_estimate.h"
#include "app/way_table.h"

MediumWork mediumWork(const WorkCounts& c, int pass) {
    // pass indexes the counters with no range check here, so callers must give a valid pass.
    auto count = [&](int kind) { return double(c[pass][kind]); };
    MediumWork w;
    // Summed as doubles: 100 primary, 20 reflection and 30 volume rays give 150.
    w.rays = count(WORK_PRIMARY_RAYS) + count(WORK_REFLECTION_RAYS) + count(WORK_VOLUME_RAYS);
    w.candidates = count(WORK_INTERSECTION_CALLS);
    w.anyHits = count(WORK_ANY_HIT_CALLS);
    w.gridSteps = count(WORK_GRID_STEPS);
    w.occupiedCells = count(WORK_OCCUPIED_CELLS);
    w.samples = count(WORK_MARCH_SAMPLES);
    w.reads = double(passReads(c, pass));
    w.special = double(passSpecialFunctions(c, pass));
    w.boundLookups = count(WORK_BOUND_LOOKUPS);
    return w;
}

std::string wayComparisonTable(const WorkCounts& traced, const WorkCounts& walked) {
    WayTable table("medium work, both ways", 0);
    struct Pass {
        int index;
        const char* title;
    };
    for (Pass pass : {Pass{WORK_PASS_MAIN_RENDER, "main render: "}, Pass{WORK_PASS_VOLUME_TRACE, "volume trace: "}}) {
        // Traced goes before walked, as in the estimate call below. A new MediumWork field needs
        // its own entry here to be printed.
        table.rows<MediumWork>(pass.title, mediumWork(traced, pass.index), mediumWork(walked, pass.index),
                               {{"rays", &MediumWork::rays},
                                {"candidates", &MediumWork::candidates},
                                {"any-hit calls", &MediumWork::anyHits},
                                {"grid steps", &MediumWork::gridSteps},
                                {"occupied cells", &MediumWork::occupiedCells},
                                {"march samples", &MediumWork::samples},
                                {"3D reads", &MediumWork::reads},
                                {"special functions", &MediumWork::special},
                                {"bound lookups", &MediumWork::boundLookups}});
    }
    return table.text() + frameEstimateTable(traced, walked);
}
