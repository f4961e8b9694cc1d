#include "app/picture_steps.h"

#include <algorithm>
#include <cmath>

const char* stepReasonName(StepReason reason) {
    switch (reason) {
    case StepReason::Start: return "start";
    case StepReason::Held: return "held";
    case StepReason::FirstMeasured: return "first-measured";
    case StepReason::Slow: return "slow";
    case StepReason::MuchTooSlow: return "much-too-slow";
    case StepReason::NextFits: return "next-fits";
    case StepReason::TrialStarted: return "trial-started";
    case StepReason::TrialPassed: return "trial-passed";
    case StepReason::TrialFailed: return "trial-failed";
    }
    return "?";
}

double frameBudgetSeconds(double refreshHz) {
    constexpr double kLongestBudget = 1.0 / 60.0;
    // A display's measured rate sits a little off its nominal one (59.94 Hz,
    // 144.096 Hz): within 2 % of an interval, the whole number counts.
    constexpr double kRateSlack = 0.02;
    if (!(refreshHz > 0) || !std::isfinite(refreshHz)) return kLongestBudget; // unknown
    const double intervals = std::max(1.0, std::floor(refreshHz * kLongestBudget + kRateSlack));
    return intervals / refreshHz;
}

const char* stepWayName(const PictureStep& step) {
    if (step.way == RenderWay::Traced) return "traced";
    if (step.coarseFactor == 2) return "resolve2";
    if (step.coarseFactor == 3) return "resolve3";
    return "walk";
}

namespace {

// The walked pixels a step's per-pixel passes cost as much as.
double pixels(int step) {
    const PictureStep& s = kPictureSteps[step];
    return double(s.width) * double(s.height) * s.costShare;
}

double median(const StepState& s) {
    std::array<double, 8> v = s.recent;
    const size_t n = std::min(size_t(s.recentCount), v.size());
    if (n == 0) return 0;
    std::sort(v.begin(), v.begin() + std::ptrdiff_t(n));
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The time predicted at `step` from a frame measured at another step; for the
// top step, from the walk at 1080p only, and only once a trial has measured
// how the two compare (otherwise: unknown, a negative number).
double predictedAt(const StepState& s, const FrameGpuTime& frame, int step) {
    const bool fromTraced = kPictureSteps[frame.step].way == RenderWay::Traced;
    if (kPictureSteps[step].way == RenderWay::Traced) {
        if (fromTraced) return frame.total();
        if (s.topOverWalk <= 0) return -1;
        return s.topOverWalk * predictedSeconds(frame, step + 1);
    }
    // A walk from the exact picture: as much cheaper as the last trial found
    // it (as dear, a safe guess, before one has).
    if (fromTraced && s.topOverWalk > 1) {
        FrameGpuTime walk = frame;
        walk.pictureSeconds /= s.topOverWalk;
        walk.fixedSeconds /= s.topOverWalk;
        return predictedSeconds(walk, step);
    }
    return predictedSeconds(frame, step);
}

// The first step at or below `highest` (the largest picture first) whose time,
// predicted from this frame, is under this share of the budget; the lowest
// step where none is. A step that cannot be predicted (the exact picture
// before a trial) does not fit.
int stepPredictedToFit(const StepState& s, const FrameGpuTime& frame, int highest, double share, double budget) {
    for (int k = highest; k <= kLowestStep; ++k) {
        const double predicted = predictedAt(s, frame, k);
        if (predicted >= 0 && predicted < share * budget) return k;
    }
    return kLowestStep;
}

// The frame with its time scaled to `total`, the split between its passes kept:
// a median's time predicted like a frame's.
FrameGpuTime scaledTo(const FrameGpuTime& frame, double total) {
    FrameGpuTime f = frame;
    const double scale = frame.total() > 0 ? total / frame.total() : 1.0;
    f.pictureSeconds *= scale;
    f.fixedSeconds *= scale;
    return f;
}

void changeTo(StepState& s, int step, StepReason reason, double at) {
    s.step = step;
    s.reason = reason;
    s.changed = true;
    s.changedAt = at;
    s.recentCount = 0;
    s.overCount = 0;
    s.nextFitsSince = -1;
    s.inTrial = false;
}

// walkSeconds: the walk's 1080p time just before, which the trial's is compared with.
void startTrial(StepState& s, double at, double walkSeconds) {
    changeTo(s, kTopStep, StepReason::TrialStarted, at);
    s.inTrial = true;
    s.trialWalkSeconds = walkSeconds;
}

} // namespace

double predictedSeconds(const FrameGpuTime& measured, int step) {
    return measured.fixedSeconds + measured.pictureSeconds * pixels(step) / pixels(measured.step);
}

StepState nextStepState(const StepState& state, const FrameGpuTime& frame, double budget) {
    StepState s = state;
    s.changed = false;
    s.reason = StepReason::Held;
    if (frame.step != state.step) return s;
    const double at = frame.atSeconds;
    s.recent[size_t(s.recentCount % int(s.recent.size()))] = frame.total();
    ++s.recentCount;
    s.overCount = frame.total() > kMuchTooSlowBudgets * budget ? s.overCount + 1 : 0;
    const bool muchTooSlow = s.overCount >= kMuchTooSlowFrames;

    // The first choice: from the fastest of the first frames, straight to the
    // highest step predicted to fit. The exact picture cannot be predicted
    // from the walk: where the walk fits at 1080p, it is tried.
    if (!state.measured) {
        if (s.firstFrames == 0 || frame.total() < s.fastestFirst.total()) s.fastestFirst = frame;
        if (++s.firstFrames < kFirstFrames) return s;
        s.measured = true;
        const int best = stepPredictedToFit(s, s.fastestFirst, kTopStep + 1, kFitShare, budget);
        if (best == kTopStep + 1 && at >= s.topBannedUntil)
            startTrial(s, at, predictedSeconds(s.fastestFirst, kTopStep + 1));
        else if (best != state.step)
            changeTo(s, best, StepReason::FirstMeasured, at);
        else
            s.reason = StepReason::FirstMeasured;
        return s;
    }

    // A trial lasts its second, unless the exact picture is much too slow
    // sooner; then it stays or goes, and what it cost beside the walk is
    // remembered for the next prediction.
    if (state.inTrial) {
        if (at - state.changedAt < kTrialSeconds && !muchTooSlow) return s;
        const double trialTime = median(s);
        if (s.trialWalkSeconds > 0) s.topOverWalk = trialTime / s.trialWalkSeconds;
        if (muchTooSlow || trialTime > kSlowShare * budget) {
            changeTo(s, kTopStep + 1, StepReason::TrialFailed, at);
            s.topBannedUntil = at + kTrialBanSeconds;
        } else {
            s.inTrial = false;
            s.reason = StepReason::TrialPassed;
        }
        return s;
    }

    // Too slow: straight to the step predicted to fit (at least one down),
    // from the frames that said so; the highest predicted under the share that
    // would step down again, where a descent one step at a time would stop.
    const bool mayChange = at - state.changedAt >= kMinSecondsBetweenChanges;
    if (state.step < kLowestStep && mayChange) {
        const double slowMedian = s.recentCount >= kMuchTooSlowFrames ? median(s) : 0;
        const bool slow = slowMedian > kSlowShare * budget;
        if (muchTooSlow || slow) {
            // What frames cost now: the faster of the last two (one slow frame
            // is not a trend), and never less than the median that said so (a
            // median still catching up with a slowdown is less than it).
            const double previous = s.recent[size_t((s.recentCount - 2) % int(s.recent.size()))];
            const double lastTwo = std::min(frame.total(), previous);
            const FrameGpuTime basis = scaledTo(frame, muchTooSlow ? lastTwo : std::max(lastTwo, slowMedian));
            changeTo(s, stepPredictedToFit(s, basis, state.step + 1, kSlowShare, budget),
                     muchTooSlow ? StepReason::MuchTooSlow : StepReason::Slow, at);
            return s;
        }
    }
    if (state.step > kTopStep) {
        const int up = state.step - 1;
        bool fits;
        if (kPictureSteps[up].way == RenderWay::Traced) {
            // Unknown until a trial measured it: tried when the walk itself fits.
            const double predicted = predictedAt(s, frame, up);
            fits = (predicted < 0 ? frame.total() : predicted) < kFitShare * budget;
        } else {
            fits = predictedAt(s, frame, up) < kFitShare * budget;
        }
        if (!fits)
            s.nextFitsSince = -1;
        else if (s.nextFitsSince < 0)
            s.nextFitsSince = at;
        const bool banned = kPictureSteps[up].way == RenderWay::Traced && at < s.topBannedUntil;
        if (fits && at - s.nextFitsSince >= kFitSeconds && mayChange && !banned) {
            if (kPictureSteps[up].way == RenderWay::Traced)
                startTrial(s, at, median(s));
            else
                changeTo(s, up, StepReason::NextFits, at);
        }
    }
    return s;
}
