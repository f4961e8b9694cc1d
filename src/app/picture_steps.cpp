#include "app/picture_steps.h"

#include <algorithm>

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
    constexpr double kSlowestBudget = 1.0 / 60.0;
    if (!(refreshHz > 0)) return kSlowestBudget; // unknown
    return std::max(kSlowestBudget, 1.0 / refreshHz);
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

double slowest(const StepState& s) {
    const size_t n = std::min(size_t(s.recentCount), s.recent.size());
    return n == 0 ? 0 : *std::max_element(s.recent.begin(), s.recent.begin() + std::ptrdiff_t(n));
}

// The time predicted at `step` from a frame measured at another step; for the
// top step, from the walk at 1080p only, and only once a trial has measured
// how the two compare (otherwise: unknown, a negative number).
double predictedAt(const StepState& s, const FrameGpuTime& frame, int step) {
    if (kPictureSteps[step].way == RenderWay::Traced) {
        if (kPictureSteps[frame.step].way == RenderWay::Traced) return frame.total();
        if (s.topOverWalk <= 0) return -1;
        return s.topOverWalk * predictedSeconds(frame, step + 1);
    }
    return predictedSeconds(frame, step);
}

void changeTo(StepState& s, int step, StepReason reason, double at) {
    s.step = step;
    s.reason = reason;
    s.changed = true;
    s.changedAt = at;
    s.recentCount = 0;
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

    // The first frame measured: straight to the highest step predicted to fit.
    // The exact picture cannot be predicted from the walk: where the walk fits
    // at 1080p, it is tried.
    if (!state.measured) {
        s.measured = true;
        int best = kLowestStep;
        for (int k = kTopStep + 1; k <= kLowestStep; ++k)
            if (predictedAt(s, frame, k) < kFitShare * budget) {
                best = k;
                break;
            }
        if (best == kTopStep + 1 && at >= s.topBannedUntil)
            startTrial(s, at, predictedSeconds(frame, kTopStep + 1));
        else if (best != state.step)
            changeTo(s, best, StepReason::FirstMeasured, at);
        else
            s.reason = StepReason::FirstMeasured;
        return s;
    }

    // A trial lasts its second; then the exact picture stays or goes, and what
    // it cost beside the walk is remembered for the next prediction.
    if (state.inTrial) {
        if (at - state.changedAt < kTrialSeconds) return s;
        const double trialTime = median(s);
        if (s.trialWalkSeconds > 0) s.topOverWalk = trialTime / s.trialWalkSeconds;
        if (trialTime > kSlowShare * budget || slowest(s) > kMuchTooSlowBudgets * budget) {
            changeTo(s, kTopStep + 1, StepReason::TrialFailed, at);
            s.topBannedUntil = at + kTrialBanSeconds;
        } else {
            s.inTrial = false;
            s.reason = StepReason::TrialPassed;
        }
        return s;
    }
    const bool mayChange = at - state.changedAt >= kMinSecondsBetweenChanges;
    if (state.step < kLowestStep && mayChange) {
        if (frame.total() > kMuchTooSlowBudgets * budget) {
            changeTo(s, state.step + 1, StepReason::MuchTooSlow, at);
            return s;
        }
        if (median(s) > kSlowShare * budget) {
            changeTo(s, state.step + 1, StepReason::Slow, at);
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
