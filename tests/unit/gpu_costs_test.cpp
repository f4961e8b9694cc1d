// The cost table's pricing (app/gpu_costs.h): a pass's time from its counted
// work on the published GPU figures, worked out by hand here, and the frame
// probe's per-invocation models made from the reference frame.
#include <gtest/gtest.h>

#include <string>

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
        // 29 x 2^27 voxels / (3584 x 1.777 GHz): the maxima in registers
        {"every voxel's brick maxima, RTX 3060", only(&PassWork::voxelsBrickMaxima, 134217728.0), &kMidRange,
         0.611157},
        // 2189 x 100,000 cells / (3584 x 1.777 GHz)
        {"100,000 cells proven empty, RTX 3060", only(&PassWork::cellsProvenEmpty, 1e5), &kMidRange, 0.0343709},
        // 110 x 1e8 / (16384 x 2.52 GHz)
        {"100 M square-frame tests, RTX 4090", only(&PassWork::frameTests, 1e8), &kHighEnd, 0.266423},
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

// What the models hold at 60 Hz, priced from the cut cell pass and volume
// trace: the exact-capable GPU the exact picture; the high-end the 1080p walk
// resolved from half a grid (the full 1080p walk is over 70 % of the budget);
// the mid-range the lowest step, the 640x360 walk, within the budget; the
// entry-level none. Each class's held step is the largest under 70 % of the
// budget, and the next larger one is not.
TEST(GpuCosts, StepsTheModelsHold) {
    const struct {
        const char* gpuClass;
        int held;
        bool holds;
    } cases[] = {
        {"exact-capable", kTopStep, true},
        {"high-end", 2, true},
        {"mid-range", kLowestStep, true},
        {"entry-level", kLowestStep, false},
    };
    const double budget = 1000.0 / 60.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gpuClass);
        const GpuClass* model = nullptr;
        for (const GpuClass& g : kGpuClasses)
            if (std::string(g.name) == c.gpuClass) model = &g;
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(heldStep(model->costs), c.held);
        EXPECT_EQ(holdsAt60Hz(model->costs), c.holds);
        if (c.held > kTopStep) {
            EXPECT_GT(modelledStepMs(model->costs, c.held - 1), kFitShare * budget);
        }
        if (c.held < kLowestStep) {
            EXPECT_LT(modelledStepMs(model->costs, c.held), kFitShare * budget);
        }
        EXPECT_EQ(modelledStepMs(model->costs, kLowestStep) < budget, c.holds);
        for (int step = kTopStep; step < kLowestStep; ++step)
            EXPECT_GT(modelledStepMs(model->costs, step), modelledStepMs(model->costs, step + 1)) << step;
    }
    // The high-end model does not hold the 1080p walk at 140 s.
    EXPECT_GT(modelledStepMs(kGpuClasses[1].costs, 1), kFitShare * budget);
}
