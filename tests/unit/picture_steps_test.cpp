// The choice of picture step, driven by a simulated GPU: each frame's time is
// a fixed part plus a cost per pixel of the step's way, possibly changing over
// the run; frames come at the display's rate or the GPU's, whichever is slower.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/picture_steps.h"

namespace {

constexpr double kBudget = 1.0 / 60.0;
constexpr double kPixels1080 = 1920.0 * 1080.0;

// A GPU's cost for a frame at a moment: fixed seconds, and seconds for a
// 1080p picture of each way (scaled by pixel count for other sizes, and by
// the cost share for resolved pictures).
struct Cost {
    double fixed, walk1080, traced1080;
};
using CostModel = std::function<Cost(double t)>;

CostModel constant(Cost c) {
    return [c](double) { return c; };
}
// c until `from`, then d.
CostModel changing(Cost c, double from, Cost d) {
    return [=](double t) { return t < from ? c : d; };
}

struct Change {
    double at;
    int step;
    StepReason reason;
};

struct SimulatedRun {
    std::vector<Change> changes;
    int finalStep = kStartStep;
    bool trialPassed = false;
    double longestFrame = 0;
};

FrameGpuTime frameAt(int step, double t, const CostModel& model) {
    const Cost c = model(t);
    const PictureStep& p = kPictureSteps[size_t(step)];
    const double share = double(p.width) * double(p.height) * p.costShare / kPixels1080;
    FrameGpuTime f;
    f.step = step;
    f.atSeconds = t;
    f.fixedSeconds = c.fixed;
    f.pictureSeconds = share * (p.way == RenderWay::Traced ? c.traced1080 : c.walk1080);
    return f;
}

SimulatedRun simulate(const CostModel& model, double seconds) {
    SimulatedRun run;
    StepState state;
    for (double t = 0; t < seconds;) {
        FrameGpuTime f = frameAt(state.step, t, model);
        run.longestFrame = std::max(run.longestFrame, f.total());
        t += std::max(kBudget, f.total());
        f.atSeconds = t; // measured once the frame is done
        state = nextStepState(state, f, kBudget);
        if (state.changed) run.changes.push_back({t, state.step, state.reason});
        if (state.reason == StepReason::TrialPassed) run.trialPassed = true;
    }
    run.finalStep = state.step;
    return run;
}

std::string describe(const SimulatedRun& run) {
    std::string s;
    for (const Change& c : run.changes)
        s += std::to_string(c.at).substr(0, 6) + "s:" + std::to_string(c.step) + ":" + stepReasonName(c.reason) + " ";
    return s.empty() ? "no change" : s;
}

// Milliseconds as shares of the 60 Hz budget, for readable tables.
constexpr double ms(double v) { return v / 1000.0; }

struct ExpectedChange {
    int step;
    StepReason reason;
    double from, to; // when, seconds
};

struct Case {
    const char* name;
    CostModel model;
    double seconds;
    std::vector<ExpectedChange> changes; // exactly these, in order
    int finalStep;
};

// A 1080p walk of 5 ms and an exact picture of 9 ms: both fit at once.
const Cost kHighEnd{ms(1), ms(4), ms(8)};
// The walk fits resolved from half a 1080p grid (2 + 0.41 x 16 ms), not
// whole (1080p walk 16 ms + 2 ms fixed).
const Cost kMidRange{ms(2), ms(16), ms(60)};
// Nothing fits, not even 640x360 (1080p walk 200 ms: 22 ms there).
const Cost kVerySlow{ms(3), ms(200), ms(900)};
// The walk fits at 1080p (7 ms); the exact picture does not (33 ms).
const Cost kWalkOnly{ms(1), ms(6), ms(32)};

std::vector<Case> cases() {
    using R = StepReason;
    return {
        {"high-end: tries the exact picture on the first measured frame and keeps it", constant(kHighEnd), 30,
         {{0, R::TrialStarted, 0, 0.05}}, 0},
        {"mid-range: straight to the highest step predicted to fit, the walk resolved from half",
         constant(kMidRange), 30, {{2, R::FirstMeasured, 0, 0.05}}, 2},
        {"too slow for every step: the lowest", constant(kVerySlow), 30, {{7, R::FirstMeasured, 0, 0.1}}, 7},
        {"walk fits, the exact picture fails its trial and is not tried again while it cannot fit",
         constant(kWalkOnly), 60, {{0, R::TrialStarted, 0, 0.05}, {1, R::TrialFailed, 1.0, 1.1}}, 1},
        {"a failed trial bans the exact picture for 20 s, though it would fit sooner",
         changing(kWalkOnly, 5, Cost{ms(1), ms(1), ms(3)}), 40,
         {{0, R::TrialStarted, 0, 0.05}, {1, R::TrialFailed, 1.0, 1.1}, {0, R::TrialStarted, 21.0, 21.2}}, 0},
        {"costs doubled mid-piece: one step down within a second, by the median",
         changing(kMidRange, 30, Cost{ms(4), ms(32), ms(120)}), 40,
         {{2, R::FirstMeasured, 0, 0.05}, {3, R::Slow, 30.0, 31.0}}, 3},
        {"costs ten times over: one step a second, the first within a second",
         changing(kHighEnd, 10, Cost{ms(10), ms(30), ms(300)}), 20,
         {{0, R::TrialStarted, 0, 0.05},
          {1, R::MuchTooSlow, 10.0, 10.4},
          {2, R::Slow, 11.3, 11.5},
          {3, R::Slow, 12.3, 12.6},
          {4, R::Slow, 13.3, 13.7},
          {5, R::Slow, 14.3, 14.8},
          {6, R::Slow, 15.3, 15.9},
          {7, R::Slow, 16.3, 17.0}},
         7},
        {"a lighter load: up one step at a time after 2 s of fitting",
         changing(kMidRange, 10, Cost{ms(2), ms(9), ms(60)}), 30,
         {{2, R::FirstMeasured, 0, 0.05},
          {1, R::NextFits, 12.0, 12.1},
          {0, R::TrialStarted, 14.0, 14.1},
          {1, R::TrialFailed, 15.0, 15.2}},
         1},
        // Resolved from half at 7.2 ms (43 % of the budget), the whole 1080p
        // walk predicted at 17.4 ms (104 %): neither rule moves it.
        {"between the thresholds: no change", constant(Cost{ms(1), ms(16.4), ms(60)}), 60,
         {{2, R::FirstMeasured, 0, 0.05}}, 2},
    };
}

TEST(PictureSteps, ChangesFollowTheMeasuredTimes) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const SimulatedRun run = simulate(c.model, c.seconds);
        SCOPED_TRACE(describe(run));
        ASSERT_EQ(run.changes.size(), c.changes.size());
        for (size_t k = 0; k < c.changes.size(); ++k) {
            EXPECT_EQ(run.changes[k].step, c.changes[k].step) << "change " << k;
            EXPECT_EQ(run.changes[k].reason, c.changes[k].reason) << "change " << k;
            EXPECT_GE(run.changes[k].at, c.changes[k].from) << "change " << k;
            EXPECT_LE(run.changes[k].at, c.changes[k].to) << "change " << k;
        }
        EXPECT_EQ(run.finalStep, c.finalStep);
        for (size_t k = 1; k < run.changes.size(); ++k)
            EXPECT_GE(run.changes[k].at - run.changes[k - 1].at, kMinSecondsBetweenChanges - 1e-9)
                << "two changes within a second";
    }
}

TEST(PictureSteps, AHighEndTrialPassesAndStays) {
    const SimulatedRun run = simulate(constant(kHighEnd), 10);
    EXPECT_TRUE(run.trialPassed);
    EXPECT_EQ(run.finalStep, kTopStep);
}

// A single slow frame under three budgets is outvoted by the median; one over
// three budgets steps down at once.
TEST(PictureSteps, OneSlowFrameStepsDownOnlyWhenOverThreeBudgets) {
    struct Spike {
        double seconds;
        bool down;
    };
    for (Spike spike : {Spike{2.5 * kBudget, false}, Spike{3.5 * kBudget, true}}) {
        SCOPED_TRACE(spike.seconds);
        StepState s;
        s.step = 3;
        s.measured = true;
        double t = 5;
        for (int k = 0; k < 20; ++k, t += kBudget) s = nextStepState(s, {3, t, ms(6), ms(2)}, kBudget);
        ASSERT_FALSE(s.changed);
        s = nextStepState(s, {3, t, spike.seconds - ms(2), ms(2)}, kBudget);
        EXPECT_EQ(s.changed, spike.down);
        EXPECT_EQ(s.step, spike.down ? 4 : 3);
        if (spike.down) {
            EXPECT_EQ(s.reason, StepReason::MuchTooSlow);
        }
    }
}

// A frame still in flight when the step changed was rendered at the old step:
// it neither counts nor decides.
TEST(PictureSteps, AFrameOfAnotherStepIsLeftOut) {
    StepState s;
    s.step = 2;
    s.measured = true;
    s.changedAt = 0;
    const StepState after = nextStepState(s, {3, 5.0, 1.0, 1.0}, kBudget);
    EXPECT_FALSE(after.changed);
    EXPECT_EQ(after.step, 2);
    EXPECT_EQ(after.recentCount, 0);
}

TEST(PictureSteps, PredictionScalesOnlyThePerPixelPasses) {
    struct Row {
        int from, to;
        double fixed, picture, expected;
    };
    const Row rows[] = {
        {6, 1, ms(2), ms(4), ms(2 + 16)},          // 960x540 to 1920x1080: 4x the pixels
        {1, 7, ms(3), ms(9), ms(3 + 1)},           // 1080p to 640x360: a ninth
        {5, 4, ms(0), ms(10), ms(10 * 1.5625)},    // 1280x720 to 1600x900
        {4, 4, ms(1), ms(5), ms(6)},
        {1, 2, ms(1), ms(10), ms(1 + 10 * kResolveHalfCostShare)}, // 1080p walk to resolved from half
        {3, 1, ms(2), ms(5), ms(2 + 5 / kResolveThirdCostShare)},  // resolved from a third to the walk
    };
    for (const Row& r : rows)
        EXPECT_NEAR(predictedSeconds({r.from, 0, r.picture, r.fixed}, r.to), r.expected, 1e-12)
            << r.from << " -> " << r.to;
}

TEST(PictureSteps, BudgetIsTheRefreshIntervalButNeverUnderSixtyHertz) {
    struct Row {
        double hz, budget;
    };
    const Row rows[] = {{60, 1 / 60.0}, {144, 1 / 60.0}, {240, 1 / 60.0}, {50, 1 / 50.0},
                        {30, 1 / 30.0}, {0, 1 / 60.0},   {-1, 1 / 60.0}};
    for (const Row& r : rows) EXPECT_DOUBLE_EQ(frameBudgetSeconds(r.hz), r.budget) << r.hz << " Hz";
}

TEST(PictureSteps, LadderRunsFromTheExactPictureDown) {
    EXPECT_EQ(kPictureSteps[kTopStep].way, RenderWay::Traced);
    EXPECT_EQ(kPictureSteps[kTopStep].width, 1920u);
    EXPECT_EQ(kPictureSteps[kStartStep].width, 960u);
    EXPECT_EQ(kPictureSteps[kStartStep].way, RenderWay::Walk);
    auto cost = [](int k) {
        return double(kPictureSteps[k].width) * kPictureSteps[k].height * kPictureSteps[k].costShare;
    };
    constexpr int kFirstPlainStep = 4; // after the resolved steps, the smaller pictures
    for (int k = 1; k <= kLowestStep; ++k) {
        SCOPED_TRACE(k);
        const PictureStep& s = kPictureSteps[k];
        EXPECT_EQ(s.way, RenderWay::Walk);
        EXPECT_EQ(s.width * 9, s.height * 16); // the picture's aspect
        if (k < kFirstPlainStep) {
            // The 1080p walk, then resolved from half and from a third of its grid.
            EXPECT_EQ(s.width, 1920u);
            EXPECT_EQ(s.coarseFactor, uint32_t(k));
            EXPECT_EQ(s.width % s.coarseFactor, 0u);
            EXPECT_EQ(s.height % s.coarseFactor, 0u);
            EXPECT_EQ(s.costShare == 1.0, k == 1);
        } else {
            EXPECT_EQ(s.coarseFactor, 1u);
            EXPECT_EQ(s.costShare, 1.0);
        }
        if (k > 1 && k != kFirstPlainStep) {
            EXPECT_LT(cost(k), cost(k - 1));
        }
    }
}

} // namespace
