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

// The walk step of this width (the ladder may gain steps between these).
int walk(uint32_t width) {
    for (int k = kTopStep + 1; k <= kLowestStep; ++k)
        if (kPictureSteps[size_t(k)].width == width) return k;
    ADD_FAILURE() << "no walk step " << width << " wide";
    return kLowestStep;
}

// The step resolved from a grid coarser by this factor.
int resolved(uint32_t factor) {
    for (int k = kTopStep + 1; k <= kLowestStep; ++k)
        if (kPictureSteps[size_t(k)].coarseFactor == factor) return k;
    ADD_FAILURE() << "no step resolved from a grid " << factor << " times coarser";
    return kLowestStep;
}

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
// c, but d from `from` until `until`.
CostModel during(Cost c, double from, double until, Cost d) {
    return [=](double t) { return t >= from && t < until ? d : c; };
}
Cost times(Cost c, double f) { return {c.fixed * f, c.walk1080 * f, c.traced1080 * f}; }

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
    const int w540 = walk(960), w360 = walk(640), w1080 = walk(1920);
    const int half = resolved(2), third = resolved(3);
    return {
        {"high-end: tries the exact picture after the first frames and keeps it", constant(kHighEnd), 30,
         {{0, R::TrialStarted, 0, 0.07}}, 0},
        {"mid-range: straight to the highest step predicted to fit, the walk resolved from half",
         constant(kMidRange), 30, {{half, R::FirstMeasured, 0, 0.07}}, half},
        // The first frame at idle clocks, three times slower: the choice waits
        // for the fastest of the first few.
        {"a cold first frame does not decide", changing(times(kMidRange, 3), 0.01, kMidRange), 30,
         {{half, R::FirstMeasured, 0, 0.1}}, half},
        {"too slow for every step: the lowest", constant(kVerySlow), 30, {{w360, R::FirstMeasured, 0, 0.2}}, w360},
        {"walk fits, the exact picture fails its trial and is not tried again while it cannot fit",
         constant(kWalkOnly), 60, {{0, R::TrialStarted, 0, 0.07}, {w1080, R::TrialFailed, 1.0, 1.1}}, w1080},
        // An exact picture of 100 ms (six budgets): the trial ends on its
        // second frame over three budgets, not after a second of them.
        {"an exact picture many times slower than the walk: the trial ends early", constant(Cost{ms(1), ms(6), ms(99)}),
         30, {{0, R::TrialStarted, 0, 0.07}, {w1080, R::TrialFailed, 0.2, 0.3}}, w1080},
        {"a failed trial bans the exact picture for 20 s, though it would fit sooner",
         changing(kWalkOnly, 5, Cost{ms(1), ms(1), ms(3)}), 40,
         {{0, R::TrialStarted, 0, 0.07}, {w1080, R::TrialFailed, 1.0, 1.1}, {0, R::TrialStarted, 21.0, 21.2}}, 0},
        // Resolved from half at 17.1 ms; from a third predicted at 13.6 ms,
        // under the 90 % that would step down again.
        {"costs doubled mid-piece: one step down within a second, by the median",
         changing(kMidRange, 30, times(kMidRange, 2)), 40,
         {{half, R::FirstMeasured, 0, 0.07}, {third, R::Slow, 30.0, 31.0}}, third},
        // Resolved from half at 25.7 ms, under three budgets: by the median,
        // within a second, straight past a third (20.4 ms) and 960x540 (18 ms)
        // to 640x360 (11.3 ms).
        {"costs tripled: straight to the step predicted to fit", changing(kMidRange, 20, times(kMidRange, 3)), 30,
         {{half, R::FirstMeasured, 0, 0.07}, {w360, R::Slow, 20.0, 20.3}}, w360},
        // The exact picture at 310 ms: two such frames, then the lowest step.
        {"costs ten times over: straight to the step predicted to fit after two slow frames",
         changing(kHighEnd, 10, Cost{ms(10), ms(30), ms(300)}), 20,
         {{0, R::TrialStarted, 0, 0.07}, {w360, R::MuchTooSlow, 10.0, 10.7}}, w360},
        // Another program takes the GPU for one frame (over three budgets): the
        // picture stays.
        {"one slow frame does not lower the picture", during(kMidRange, 10, 10.01, times(kMidRange, 20)), 20,
         {{half, R::FirstMeasured, 0, 0.07}}, half},
        // The 1080p walk at 11 ms (66 % of the budget) fits; the exact picture
        // (62 ms) is tried and ends on its second frame over three budgets.
        {"a lighter load: up one step at a time after 2 s of fitting",
         changing(kMidRange, 10, Cost{ms(2), ms(9), ms(60)}), 30,
         {{half, R::FirstMeasured, 0, 0.07},
          {w1080, R::NextFits, 12.0, 12.1},
          {0, R::TrialStarted, 14.0, 14.1},
          {w1080, R::TrialFailed, 14.1, 14.4}},
         w1080},
        // Resolved from half at 7.7 ms (46 % of the budget), the whole 1080p
        // walk predicted at 17.4 ms (104 %): neither rule moves it.
        {"between the thresholds: no change", constant(Cost{ms(1), ms(16.4), ms(60)}), 60,
         {{half, R::FirstMeasured, 0, 0.07}}, half},
        // 960x540 at 11 ms (66 %), resolved from a third predicted at 12.8 ms
        // (77 %).
        {"the start step fits and the next does not: no change, the first choice said",
         constant(Cost{ms(2), ms(36), ms(200)}), 10, {}, w540},
    };
}

TEST(PictureSteps, ChangesFollowTheMeasuredTimes) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const SimulatedRun run = simulate(c.model, c.seconds);
        SCOPED_TRACE(describe(run));
        EXPECT_EQ(run.changes.size(), c.changes.size());
        if (run.changes.size() != c.changes.size()) continue; // the next case still runs
        for (size_t k = 0; k < c.changes.size(); ++k) {
            EXPECT_EQ(run.changes[k].step, c.changes[k].step) << "change " << k;
            EXPECT_EQ(run.changes[k].reason, c.changes[k].reason) << "change " << k;
            EXPECT_GE(run.changes[k].at, c.changes[k].from) << "change " << k;
            EXPECT_LE(run.changes[k].at, c.changes[k].to) << "change " << k;
        }
        EXPECT_EQ(run.finalStep, c.finalStep);
        // A trial of the exact picture much too slow for it ends sooner.
        for (size_t k = 1; k < run.changes.size(); ++k)
            if (run.changes[k].reason != StepReason::TrialFailed) {
                EXPECT_GE(run.changes[k].at - run.changes[k - 1].at, kMinSecondsBetweenChanges - 1e-9)
                    << "two changes within a second";
            }
    }
}

TEST(PictureSteps, AHighEndTrialPassesAndStays) {
    const SimulatedRun run = simulate(constant(kHighEnd), 10);
    EXPECT_TRUE(run.trialPassed);
    EXPECT_EQ(run.finalStep, kTopStep);
}

// A single frame over three budgets (another program's moment on the GPU)
// lowers nothing; two in a row go straight to the step predicted to fit, from
// the faster of the two. Under three budgets, the median decides.
TEST(PictureSteps, SlowFramesStepDownOnlyTwiceInARowOverThreeBudgets) {
    struct Spike {
        const char* name;
        std::vector<double> slow; // the frames' times after 20 frames of 8 ms resolved from a third
        int step;                 // the step after them
    };
    const int third = resolved(3);
    const Spike spikes[] = {
        {"one under three budgets", {2.5 * kBudget}, third},
        {"one over three budgets", {3.5 * kBudget}, third},
        {"one over, then a usual frame, then one over", {3.5 * kBudget, ms(8), 3.5 * kBudget}, third},
        // Resolved from a third at 3.5 budgets at the faster: 960x540
        // predicted at 48.9 ms, 640x360 at 22.9 ms: none fits under 90 %, so
        // the lowest.
        {"two over three budgets", {3.5 * kBudget, 4 * kBudget}, walk(640)},
        // At 3.2 budgets (53.3 ms, 51.3 of them per pixel): 640x360 predicted
        // at 21 ms, still over.
        {"two just over three budgets", {3.2 * kBudget, 3.3 * kBudget}, walk(640)},
    };
    for (const Spike& spike : spikes) {
        SCOPED_TRACE(spike.name);
        StepState s;
        s.step = third;
        s.measured = true;
        double t = 5;
        for (int k = 0; k < 20; ++k, t += kBudget) s = nextStepState(s, {third, t, ms(6), ms(2)}, kBudget);
        ASSERT_FALSE(s.changed);
        bool changed = false;
        for (double seconds : spike.slow) {
            t += kBudget;
            s = nextStepState(s, {third, t, seconds - ms(2), ms(2)}, kBudget);
            changed = changed || s.changed;
            if (s.changed) {
                EXPECT_EQ(s.reason, StepReason::MuchTooSlow);
            }
        }
        EXPECT_EQ(changed, spike.step != third);
        EXPECT_EQ(s.step, spike.step);
    }
}

// From the faster of two slow frames, the highest step under 90 % of the
// budget: not one step at a time.
TEST(PictureSteps, ASlowdownGoesStraightToTheStepPredictedToFit) {
    // The 1080p walk at 2 + 48.5 ms (just over three budgets): resolved from
    // half predicted at 21.9 ms, from a third at 16.6 ms, 960x540 at 14.1 ms
    // (85 %): there, past two steps, and not to the lowest.
    StepState s;
    s.step = walk(1920);
    s.measured = true;
    s.changedAt = 0;
    double t = 5;
    for (double pictureMs : {49.0, 48.5}) {
        t += 0.05;
        s = nextStepState(s, {walk(1920), t, ms(pictureMs), ms(2)}, kBudget);
    }
    EXPECT_TRUE(s.changed);
    EXPECT_EQ(s.reason, StepReason::MuchTooSlow);
    EXPECT_EQ(s.step, walk(960));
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
        {4, 1, ms(2), ms(4), ms(2 + 16)},          // 960x540 to 1920x1080: 4x the pixels
        {1, 5, ms(3), ms(9), ms(3 + 1)},           // 1080p to 640x360: a ninth
        {5, 4, ms(0), ms(10), ms(10 * 2.25)},      // 640x360 to 960x540
        {4, 4, ms(1), ms(5), ms(6)},
        {1, 2, ms(1), ms(10), ms(1 + 10 * kResolveHalfCostShare)}, // 1080p walk to resolved from half
        {3, 1, ms(2), ms(5), ms(2 + 5 / kResolveThirdCostShare)},  // resolved from a third to the walk
    };
    for (const Row& r : rows)
        EXPECT_NEAR(predictedSeconds({r.from, 0, r.picture, r.fixed}, r.to), r.expected, 1e-12)
            << r.from << " -> " << r.to;
}

// Whole refresh intervals, as many as fit in 1/60 s, at least one; a rate
// a little off its nominal value counts as it.
TEST(PictureSteps, BudgetIsAWholeNumberOfRefreshIntervals) {
    struct Row {
        double hz, budget;
    };
    const Row rows[] = {{60, 1 / 60.0},           {59.94, 1 / 59.94},      {60.5, 1 / 60.5},
                        {75, 1 / 75.0},           {100, 1 / 100.0},        {119.88, 2 / 119.88},
                        {120, 2 / 120.0},         {144, 2 / 144.0},        {144.096, 2 / 144.096},
                        {165, 2 / 165.0},         {180, 3 / 180.0},        {240, 4 / 240.0},
                        {360, 6 / 360.0},         {50, 1 / 50.0},          {30, 1 / 30.0},
                        {0, 1 / 60.0},            {-1, 1 / 60.0}};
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
        // Each later step costs less; the exact picture is dearer than the
        // walk of its size by its way, which this measure does not see.
        if (k > 1) {
            EXPECT_LT(cost(k), cost(k - 1));
        }
    }
}

} // namespace
