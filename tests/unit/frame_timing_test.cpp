// What the frame loop measures: a frame's GPU time from its timestamps, and the
// display's refresh rate from its mode's timing.
#include <gtest/gtest.h>

#include "app/picture_ladder.h"
#include "platform/window.h"

namespace {

using Ticks = uint64_t[kFrameTimestampCount][2];

// Each stamp holds its tick value in [0] and its availability in [1]. The reference to the whole
// array keeps its extents, so the loop clears every stamp before three are set, and any other
// stamp stays unavailable.
void fill(Ticks& t, uint64_t start, uint64_t volumeTraceEnd, uint64_t compositeEnd) {
    for (auto& q : t) q[0] = q[1] = 0;
    t[kStampStart][0] = start;
    t[kStampVolumeTrace][0] = volumeTraceEnd;
    t[kStampComposite][0] = compositeEnd;
    t[kStampStart][1] = t[kStampVolumeTrace][1] = t[kStampComposite][1] = 1;
}

} // namespace

// The fixed part runs from the start stamp to the end of the volume trace, the picture part from
// there to the end of the composite. At 50 ns a tick, 60,000 ticks give 3 ms and the next 200,000
// give 10 ms.
TEST(FrameTiming, GpuTimeFromTimestampsWithinTheirValidBits) {
    struct Case {
        const char* name;
        uint64_t start, volumeTraceEnd, compositeEnd;
        double period;   // ns a tick
        unsigned bits;   // valid bits
        double fixedMs, pictureMs;
    } cases[] = {
        {"nanosecond ticks", 1'000'000, 4'000'000, 16'000'000, 1.0, 64, 3.0, 12.0},
        {"a 50 ns period (a 20 MHz counter)", 0, 60'000, 60'000 + 200'000, 50.0, 64, 3.0, 10.0},
        // The counter wrapped between the stamps: differences taken within 36 bits.
        {"a 36-bit counter that wrapped", (1ull << 36) - 1'000'000, 2'000'000, 7'000'000, 1.0, 36, 3.0, 5.0},
        {"bits above the valid ones are ignored", (5ull << 40) + 100, (9ull << 40) + 1'100, (3ull << 40) + 2'100, 1.0,
         40, 0.001, 0.001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ticks t;
        fill(t, c.start, c.volumeTraceEnd, c.compositeEnd);
        // Shifting a 64-bit value by 64 is undefined in C++, so the full width gets its mask
        // separately. With 36 bits, 2,000,000 - (2^36 - 1,000,000) masks to 3,000,000 ticks, which
        // is 3 ms.
        const uint64_t mask = c.bits >= 64 ? ~0ull : (1ull << c.bits) - 1;
        FrameGpuTime time;
        ASSERT_TRUE(gpuTimeFromTimestamps(t, c.period, mask, time));
        EXPECT_NEAR(time.fixedSeconds * 1e3, c.fixedMs, 1e-9);
        EXPECT_NEAR(time.pictureSeconds * 1e3, c.pictureMs, 1e-9);
    }
}

TEST(FrameTiming, AFrameWithAStampNotYetAvailableIsNotMeasured) {
    for (FrameTimestamp missing : {kStampStart, kStampVolumeTrace, kStampComposite}) {
        Ticks t;
        fill(t, 0, 10, 20);
        // Only the availability is cleared. The tick values stay plausible, so the refusal has to
        // come from the flag, for each of the three stamps in turn.
        t[missing][1] = 0;
        FrameGpuTime time;
        EXPECT_FALSE(gpuTimeFromTimestamps(t, 1.0, ~0ull, time)) << missing;
    }
}

// The rate is the pixel clock over the total pixels: 148,500,000 / (2200 x 1125) = 60. Interlacing
// doubles it, from 30 frames to 60 fields; double scan halves it, from 119.88 to 59.94. A zero
// clock or zero totals must give 0.
TEST(FrameTiming, RefreshRateFromTheModesTiming) {
    struct Case {
        const char* name;
        uint64_t clock;
        unsigned totalWidth, totalHeight;
        bool interlaced, doubleScan;
        double hz;
    } cases[] = {
        {"1080p60 (CEA)", 148'500'000, 2200, 1125, false, false, 60.0},
        {"1080p144", 325'080'000, 2000, 1128, false, false, 144.096},
        {"1080i (fields)", 74'250'000, 2200, 1125, true, false, 60.0},
        {"double scan", 50'350'000, 800, 525, false, true, 59.94},
        {"Xvfb: no pixel clock", 0, 1920, 1080, false, false, 0},
        {"no totals", 148'500'000, 0, 0, false, false, 0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(refreshRateFromTiming(c.clock, c.totalWidth, c.totalHeight, c.interlaced, c.doubleScan), c.hz,
                    0.01)
            << c.name;
}

// Without timestamps, a frame is timed from its submission to its fence, all
// of it as following the picture's size.
TEST(FrameTiming, AFrameTimedOnTheHost) {
    struct Case {
        double submittedAt, fenceAt, seconds;
    } cases[] = {{10.0, 10.025, 0.025}, {3.5, 5.75, 2.25}, {2.0, 2.0, 0.0}, {2.0, 1.0, 0.0}};
    // The last case has its fence before its submission, and the expected time is 0 rather than -1
    // s.
    for (const Case& c : cases) {
        const FrameGpuTime t = hostTimedFrame(c.submittedAt, c.fenceAt);
        EXPECT_NEAR(t.pictureSeconds, c.seconds, 1e-12) << c.submittedAt << " to " << c.fenceAt;
        EXPECT_EQ(t.fixedSeconds, 0.0);
    }
}

// A display change: the budget follows the rate read again.
TEST(FrameTiming, TheBudgetFollowsTheRefreshRateReadAgain) {
    // One ladder goes through all the steps, so each starts from the state the last one left, and
    // the repeated 144 Hz must change nothing.
    PictureLadder ladder;
    ladder.refreshHz = 60;
    ladder.budgetSeconds = frameBudgetSeconds(60);
    // The budget is a whole number of refreshes: two at 144 Hz (13.9 ms), one at 60 and at 100 Hz.
    // An unknown rate, 0, is budgeted as 60 Hz yet still stored as 0.
    struct Step {
        double hz, budget;
    } steps[] = {{144, 2 / 144.0}, {144, 2 / 144.0}, {60, 1 / 60.0}, {0, 1 / 60.0}, {100, 1 / 100.0}};
    for (const Step& s : steps) {
        followRefreshRate(ladder, s.hz);
        EXPECT_DOUBLE_EQ(ladder.budgetSeconds, s.budget) << s.hz << " Hz";
        EXPECT_EQ(ladder.refreshHz, s.hz);
    }
}
