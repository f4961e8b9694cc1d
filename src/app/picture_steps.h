// Which picture the demo renders, frame by frame, so that its GPU holds the
// display's rate: a ladder of steps from the exact traced 1080p picture down to
// a small walked one, and the choice of step as a pure function of the GPU
// times measured and the ladder. The frame loop only asks it.
#pragma once

#include <array>
#include <cstdint>

// How the main render and the volume trace visit the cells: through the
// acceleration structures (the exact picture), or by walking the cell grid.
enum class RenderWay : uint8_t { Traced, Walk };

struct PictureStep {
    RenderWay way;
    uint32_t width, height; // the picture rendered, inside the 1920x1080 images; shown scaled to the window
    // 1: every pixel's medium marched; 2 or 3: the picture resolved from a
    // main render coarser by this per axis (FrameUniforms::coarseFactor).
    uint32_t coarseFactor = 1;
    // The per-pixel passes' time against a walk of the same size's: 1, or a
    // resolved picture's as its work counts price it.
    double costShare = 1.0;
};

// The share of the 1080p walk's main-render time a resolved 1080p picture
// takes, from the work counts (penumbra-capture --way resolve2/resolve3
// --profile against --way walk) priced at the mid-range README rates (the
// high-end ones give the same to 1 %): the largest over thirteen moments,
// T = 180 s for both, where the medium is light and the per-pixel glow and
// sky weigh most (elsewhere 30 to 35 % and 14 to 24 %).
inline constexpr double kResolveHalfCostShare = 0.41;
inline constexpr double kResolveThirdCostShare = 0.30;

// Top first. Index 0 is the exact picture; each later step costs less (its
// pixels times its cost share). The resolved steps cost less than the 1600x900
// and 1280x720 walks did (0.69 and 0.44 of the 1080p walk) and are far closer
// to the exact picture, so those walks are not steps: a GPU that holds one of
// them holds a resolved step.
inline constexpr std::array<PictureStep, 6> kPictureSteps = {{
    {RenderWay::Traced, 1920, 1080},
    {RenderWay::Walk, 1920, 1080},
    {RenderWay::Walk, 1920, 1080, 2, kResolveHalfCostShare},
    {RenderWay::Walk, 1920, 1080, 3, kResolveThirdCostShare},
    {RenderWay::Walk, 960, 540},
    {RenderWay::Walk, 640, 360},
}};
// The step's way in a word, as tables and the frame probe's log name it:
// "traced", "walk", "resolve2" or "resolve3" (penumbra-capture --way).
const char* stepWayName(const PictureStep& step);

inline constexpr int kTopStep = 0;
inline constexpr int kLowestStep = int(kPictureSteps.size()) - 1;
// Where the demo starts: small enough that no launch of the first frames comes
// near a driver's timeout (2 s on Windows) even on a slow GPU.
inline constexpr int kStartStep = 4;

// The GPU time of one frame, split into the passes that follow the picture's
// size (main render, composite) and those that do not (state, cell, builds,
// volume trace).
struct FrameGpuTime {
    int step = kStartStep;       // the step the frame was rendered at
    double atSeconds = 0;        // when it was measured (host clock, seconds)
    double pictureSeconds = 0;   // per-pixel passes
    double fixedSeconds = 0;     // the rest
    double total() const { return pictureSeconds + fixedSeconds; }
};

// Why the step is what it is.
enum class StepReason : uint8_t {
    Start,          // no frame measured yet
    Held,           // nothing to change
    FirstMeasured,  // the fastest of the first frames: the highest step predicted to fit
    Slow,           // median of the last frames over 90 % of the budget: the step predicted to fit
    MuchTooSlow,    // two frames in a row over three budgets: the step predicted to fit
    NextFits,       // the next step up predicted under 70 % of the budget for 2 s
    TrialStarted,   // the exact picture tried for a second (it cannot be predicted from the walk)
    TrialPassed,
    TrialFailed,    // back to the walk, the exact picture banned for a while
};
const char* stepReasonName(StepReason reason);

// Everything the choice carries from frame to frame.
struct StepState {
    int step = kStartStep;
    StepReason reason = StepReason::Start;
    bool changed = false;         // this call changed the step
    bool measured = false;        // the first choice has been made
    // Until then: the first frames measured, and the fastest of them (a GPU's
    // first frame after start-up can run at idle clocks, several times slower).
    int firstFrames = 0;
    FrameGpuTime fastestFirst;
    int overCount = 0;            // frames in a row over kMuchTooSlowBudgets budgets at this step
    double changedAt = -1e9;      // seconds
    // The last frames' GPU times at this step, newest at (count - 1) % 8.
    std::array<double, 8> recent{};
    int recentCount = 0;          // frames measured at this step
    double nextFitsSince = -1;    // since when the step above has been predicted to fit; -1: not now
    bool inTrial = false;         // at the top step, on trial since changedAt
    double topBannedUntil = -1e9; // a failed trial bans the top step until then
    // The top step's GPU time over the walk's at 1080p, as the last trial
    // measured it (0 until one has): a step up to it is predicted with it.
    double topOverWalk = 0;
    double trialWalkSeconds = 0; // the walk's 1080p time the running trial is compared with
};

// Budget and thresholds, in seconds and shares of the budget.
inline constexpr double kSlowShare = 0.90;       // a median over this steps down
inline constexpr double kMuchTooSlowBudgets = 3; // two frames in a row over this many budgets step down at once
inline constexpr int kMuchTooSlowFrames = 2;     // a single slow frame (another program's moment) does not
inline constexpr int kFirstFrames = 3;           // the first choice waits for the fastest of these
inline constexpr double kFitShare = 0.70;        // a prediction under this for kFitSeconds steps up
inline constexpr double kFitSeconds = 2.0;
inline constexpr double kTrialSeconds = 1.0;
inline constexpr double kTrialBanSeconds = 20.0;
inline constexpr double kMinSecondsBetweenChanges = 1.0;

// The frame time budget for a display refreshing at this rate: a whole number
// of its intervals, so that every frame is shown for as many of them (a frame
// that takes one interval one time and two the next judders on a display
// without variable refresh): as many as fit in 1/60 s, at least one (144 Hz:
// two, 13.9 ms; 240 Hz: four; 100 Hz: one; 50 Hz: one, 20 ms). Rates a little
// off their nominal value (59.94, 144.096) count as it. 0: unknown, 1/60 s.
double frameBudgetSeconds(double refreshHz);

// The GPU time of a frame of one step predicted for another walk step: the
// per-pixel passes scaled by the pixel count times the cost share, the rest as
// measured.
double predictedSeconds(const FrameGpuTime& measured, int step);

// The state after one more measured frame, at budget seconds a frame. A frame
// rendered at another step than the state's (one still in flight when the step
// changed) is left out.
StepState nextStepState(const StepState& state, const FrameGpuTime& frame, double budgetSeconds);
