// The choice of the bound skips from measured frames: alternate with and
// without them at one picture step, keep the faster by the medians.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "app/bound_skips_choice.h"

namespace {

constexpr double ms(double v) { return v / 1000.0; }

struct MeasuredRun {
    BoundSkipsChoice choice;
    int framesUntilDecided = -1;
    std::vector<bool> settings; // of each frame, in order
};

// Frames at one step, timed by `cost(skipsOn, frameIndex)`, until decided or 100 frames.
MeasuredRun measure(const std::function<double(bool, int)>& cost, int step = 3) {
    MeasuredRun r;
    for (int k = 0; k < 100 && !r.choice.decided; ++k) {
        const bool on = boundSkipsForNextFrame(r.choice);
        r.settings.push_back(on);
        r.choice = nextBoundSkipsChoice(r.choice, step, on, cost(on, k));
        if (r.choice.changed) r.framesUntilDecided = k + 1;
    }
    return r;
}

} // namespace

TEST(BoundSkipsChoice, KeepsTheFasterByTheMedians) {
    struct Case {
        const char* name;
        std::function<double(bool, int)> cost;
        bool on;
    } cases[] = {
        {"the skips pay (a GPU whose reads cost more than the lookups)",
         [](bool on, int) { return on ? ms(8) : ms(10); }, true},
        {"the skips cost (lavapipe: the lookups' addressing dearer than the reads)",
         [](bool on, int) { return on ? ms(12.5) : ms(10); }, false},
        {"a 3 % difference", [](bool on, int) { return on ? ms(10.3) : ms(10); }, false},
        // One frame of each way taken by another program: the medians see past it.
        {"one slow frame in each, the skips paying",
         [](bool on, int k) { return (k == 0 || k == 3 ? 5.0 : 1.0) * (on ? ms(9) : ms(10)); }, true},
        {"one slow frame in each, the skips costing",
         [](bool on, int k) { return (k == 2 || k == 5 ? 5.0 : 1.0) * (on ? ms(11) : ms(10)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MeasuredRun r = measure(c.cost);
        ASSERT_TRUE(r.choice.decided);
        EXPECT_EQ(r.choice.on, c.on);
        EXPECT_EQ(r.framesUntilDecided, 2 * kBoundSkipsFramesEach);
        EXPECT_EQ(boundSkipsForNextFrame(r.choice), c.on) << "the next frame does not take the faster setting";
    }
}

TEST(BoundSkipsChoice, AlternatesWhileMeasuringThenStays) {
    const MeasuredRun r = measure([](bool on, int) { return on ? ms(8) : ms(10); });
    ASSERT_EQ(r.settings.size(), size_t(2 * kBoundSkipsFramesEach));
    for (size_t k = 0; k < r.settings.size(); ++k) EXPECT_EQ(r.settings[k], k % 2 == 0) << "frame " << k;
    // Decided: later frames, slower or not, change nothing.
    BoundSkipsChoice c = r.choice;
    for (int k = 0; k < 20; ++k) {
        c = nextBoundSkipsChoice(c, k % 2 ? 1 : 3, true, ms(100));
        EXPECT_FALSE(c.changed);
        EXPECT_TRUE(c.on);
    }
}

// The frames compared are of one step: a change of step (the ladder settling)
// starts the comparison again there.
TEST(BoundSkipsChoice, AChangeOfStepStartsAgain) {
    BoundSkipsChoice c;
    for (int k = 0; k < 2 * kBoundSkipsFramesEach - 1; ++k)
        c = nextBoundSkipsChoice(c, 4, boundSkipsForNextFrame(c), boundSkipsForNextFrame(c) ? ms(30) : ms(10));
    ASSERT_FALSE(c.decided);
    c = nextBoundSkipsChoice(c, 2, boundSkipsForNextFrame(c), ms(5));
    EXPECT_FALSE(c.decided);
    EXPECT_EQ(c.step, 2);
    EXPECT_EQ(c.withCount + c.withoutCount, 1);
    // At the new step the skips pay: the old step's frames, where they cost, do not count.
    for (int k = 0; k < 2 * kBoundSkipsFramesEach - 1; ++k) {
        const bool on = boundSkipsForNextFrame(c);
        c = nextBoundSkipsChoice(c, 2, on, on ? ms(5) : ms(7));
    }
    ASSERT_TRUE(c.decided);
    EXPECT_TRUE(c.on);
    EXPECT_DOUBLE_EQ(boundSkipsMedian(c, true), ms(5));
    EXPECT_DOUBLE_EQ(boundSkipsMedian(c, false), ms(7));
}
