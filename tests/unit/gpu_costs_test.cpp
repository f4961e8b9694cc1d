// The cost table's pricing (app/gpu_costs.h): a pass's time from its counted
// work on the published GPU figures, worked out by hand here, and the frame
// probe's per-invocation models made from the reference frame.
#include <gtest/gtest.h>

#include "app/frame_estimate.h"
#include "app/gpu_costs.h"
#include "app/picture_steps.h"

using namespace gpu_costs;

namespace {

struct PricingCase {
    const char* name;
    PassWork work;
    const GpuModel* model;
    double expectedMs;
};

PassWork only(double PassWork::*field, double n) {
    PassWork w;
    w.*field = n;
    return w;
}

} // namespace

// One kind of work at a time, then two added: texture at two bilinear lookups
// a read and 60 % of the units' peak, instructions over lanes x clock,
// candidates at the model's hand-off rate.
TEST(GpuCosts, PassTimeFromPublishedFigures) {
    PassWork readsAndCandidates;
    readsAndCandidates.reads = 1e9;
    readsAndCandidates.candidates = 3e8;
    const PricingCase cases[] = {
        // 2e9 bilinear lookups / (112 units x 1.777 GHz x 0.6)
        {"1 G reads, RTX 3060", only(&PassWork::reads, 1e9), &kMidRange, 16.7484},
        // 2e9 / (512 x 2.52 GHz x 0.6)
        {"1 G reads, RTX 4090", only(&PassWork::reads, 1e9), &kHighEnd, 2.58349},
        {"300 M candidates, RTX 3060 at 3 G a second", only(&PassWork::candidates, 3e8), &kMidRange, 100.0},
        // 18 instructions x 1e9 / (3584 lanes x 1.777 GHz)
        {"1 G march samples, RTX 3060", only(&PassWork::samples, 1e9), &kMidRange, 2.82627},
        // 42.7 x 1e9 / (16384 x 2.52 GHz)
        {"1 G bound lookups, RTX 4090", only(&PassWork::boundLookups, 1e9), &kHighEnd, 1.03420},
        // 740 x 2^27 voxels / (3584 x 1.777 GHz)
        {"every voxel's brick maxima, RTX 3060", only(&PassWork::voxelsBrickMaxima, 134217728.0), &kMidRange,
         15.5951},
        {"reads and candidates added", readsAndCandidates, &kMidRange, 116.7484},
    };
    for (const PricingCase& c : cases)
        EXPECT_NEAR(passMs(c.work, *c.model), c.expectedMs, 1e-4 * c.expectedMs) << c.name;
}

// The probe's models charge each launch its invocations times the reference
// frame's cost per invocation: a 1080p frame is the reference frame's passes
// added, a smaller one scales only the main render (the composite runs over
// the 1920x1080 picture shown at every step), and the traced way adds its
// candidates' hand-offs and the builds.
TEST(GpuCosts, ProbeModelsAreTheReferenceFramesPasses) {
    for (const GpuModel* model : {&kHighEnd, &kMidRange}) {
        SCOPED_TRACE(model->gpuClass);
        const InvocationCosts c = invocationCosts(*model);
        const double walk = passMs(kReferenceCell, *model) + passMs(kReferenceVolumeTraceWalk, *model) +
                            passMs(kReferenceMainWalk, *model) + model->frameStateNs / 1e6 +
                            kReferencePixels * model->compositeNsPerPixel / 1e6;
        EXPECT_NEAR(frameMs(c, kReferencePixels, false), walk, 1e-9 * walk);
        const double traced = passMs(kReferenceCell, *model) + passMs(kReferenceVolumeTraceTraced, *model) +
                              passMs(kReferenceMainTraced, *model) + model->frameStateNs / 1e6 +
                              kReferencePixels * model->compositeNsPerPixel / 1e6 +
                              (model->bottomBuildNs + model->topBuildNs) / 1e6;
        EXPECT_NEAR(frameMs(c, kReferencePixels, true), traced, 1e-9 * traced);
        const double perPixelMs = c.mainWalk / 1e6;
        EXPECT_NEAR(frameMs(c, kReferencePixels, false) - frameMs(c, 640.0 * 360.0, false),
                    perPixelMs * (kReferencePixels - 640.0 * 360.0), 1e-9 * walk);
    }
    // The classes: entry-level 7 times mid-range, exact-capable a quarter of high-end.
    const InvocationCosts mid = invocationCosts(kMidRange), high = invocationCosts(kHighEnd);
    EXPECT_DOUBLE_EQ(kGpuClasses[3].costs.cell, 7.0 * mid.cell);
    EXPECT_DOUBLE_EQ(kGpuClasses[0].costs.mainTraced, high.mainTraced / 4.0);
}

// What the re-derived models hold at 60 Hz: the exact-capable GPU the exact
// picture; a mid-range GPU no step (the cell pass alone is over the budget).
TEST(GpuCosts, StepsTheModelsHold) {
    const InvocationCosts exact = kGpuClasses[0].costs, mid = kGpuClasses[2].costs;
    EXPECT_EQ(heldStep(exact), kTopStep);
    EXPECT_LT(modelledStepMs(exact, kTopStep), kFitShare * 1000.0 / 60.0);
    EXPECT_EQ(heldStep(mid), kLowestStep);
    EXPECT_GT(modelledStepMs(mid, kLowestStep), 1000.0 / 60.0);
    for (int step = kTopStep; step < kLowestStep; ++step)
        EXPECT_GT(modelledStepMs(mid, step), modelledStepMs(mid, step + 1)) << step;
}
