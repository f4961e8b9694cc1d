// The picture-against-sound check itself, on a made-up run: frames presented
// at 60 Hz over the whole track, each its own demo time, and a "recording"
// that is the track moved against them by a known offset. Where the bounds
// lie: 40 ms of sound ahead of the picture, 60 ms behind.
#include <gtest/gtest.h>

#include <cmath>

#include "picture_sound.h"

namespace {

constexpr int64_t kFrameNs = 1'000'000'000 / 60;
constexpr int64_t kStartNs = 5'000'000'000; // the first present; any moment serves

// A present every 60th of a second from demo time 0 to the track's end, its
// clock read `readBeforeNs` before the present returned.
std::vector<ProbeTimes::Present> steadyPresents(double seconds, int64_t readBeforeNs) {
    std::vector<ProbeTimes::Present> presents;
    for (int64_t k = 0; double(k) / 60.0 < seconds; ++k) {
        ProbeTimes::Present p{};
        p.demoTime = double(k) / 60.0;
        p.afterNs = kStartNs + k * kFrameNs;
        p.beforeNs = p.afterNs - 1'000'000;
        p.recordedNs = p.afterNs - readBeforeNs;
        presents.push_back(p);
    }
    return presents;
}

// What the sink played, the track heard `ahead` seconds early (late where negative).
std::vector<float> heardAhead(const std::vector<float>& track, double ahead) {
    const long shift = std::lround(ahead * kSoundRate);
    std::vector<float> heard(track.size(), 0.0f);
    for (size_t i = 0; i < heard.size(); ++i) {
        const long from = long(i) + shift;
        if (from >= 0 && size_t(from) < track.size()) heard[i] = track[size_t(from)];
    }
    return heard;
}

// The soundtrack, decoded once for the tests here; its length; and the clock
// of a recording whose every sample was heard at the moment its demo time was
// presented, offset aside.
class PictureAgainstSound : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(track.size(), size_t(180 * kSoundRate)) << "the soundtrack did not decode";
        seconds = double(track.size()) / kSoundRate;
    }
    static const std::vector<float>& decodedOnce() {
        static const std::vector<float> decoded = decodeSoundtrackMono();
        return decoded;
    }
    const std::vector<float>& track = decodedOnce();
    double seconds = 0;
    const RecordingClock heard{kStartNs, 1e9 / kSoundRate};
};

} // namespace

TEST_F(PictureAgainstSound, TheBoundsBiteAtTheirEdges) {
    struct Case {
        double ahead;        // sound ahead of the picture (s); behind where negative
        int64_t readBeforeNs; // each frame's clock read before its present returned
        bool accepted;
        bool everyMomentBeyond; // each moment a fault of its own beyond a bound (none where false)
    } cases[] = {
        {0.0, 5'000'000, true, false},
        {0.035, 5'000'000, true, false},
        {0.045, 5'000'000, false, true},
        {-0.055, 5'000'000, true, false},
        {-0.065, 5'000'000, false, true},
        {0.100, 5'000'000, false, true},
        {-0.100, 5'000'000, false, true},
        // Every frame 30 ms from its clock read to the screen: each picture
        // older by 13 ms than at home, within the allowance at every moment,
        // but that allowance is for a few moments only, not a loop always late.
        {0.045, 30'000'000, false, false},
        {0.035, 30'000'000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(std::lround(c.ahead * 1000))) + " ms, clock read " +
                     std::to_string(c.readBeforeNs / 1'000'000) + " ms before the present");
        const SyncCheck check =
            checkPictureAgainstSound(steadyPresents(seconds, c.readBeforeNs), heardAhead(track, c.ahead), heard, track);
        EXPECT_EQ(check.accepted(), c.accepted)
            << check.summary() << (check.faults.empty() ? "" : "; " + check.faults.front());
        EXPECT_EQ(check.beyondBounds, c.everyMomentBeyond ? check.moments.size() : 0u) << check.summary();
        // Every moment placed where it was put, to the sample.
        for (const SyncCheck::Moment& m : check.moments)
            if (m.found) {
                EXPECT_NEAR(m.offset(), c.ahead, 1.5 / kSoundRate) << "at demo time " << m.pictureTime;
            }
    }
}

// A loaded machine stalls now and then; one stall in the fade-out must not
// leave the last second without a moment. Only the last second's first
// 0.13 s is loud enough to place, so the stalls fall there: one past where
// the fade-out was once always taken, one before it, one leaving 20 ms.
TEST_F(PictureAgainstSound, AStallInTheLastSecondStillPlacesAMomentThere) {
    const struct {
        double from, to;  // seconds before the end whose frames are not presented
    } stalls[] = {{0.90, 0.85}, {0.95, 0.90}, {0.98, 0.86}};
    for (const auto& stall : stalls) {
        SCOPED_TRACE("no frame from " + std::to_string(stall.from) + " s to " + std::to_string(stall.to) +
                     " s before the end");
        std::vector<ProbeTimes::Present> presents = steadyPresents(seconds, 5'000'000);
        std::erase_if(presents, [&](const ProbeTimes::Present& p) {
            return p.demoTime > seconds - stall.from && p.demoTime < seconds - stall.to;
        });
        const SyncCheck check = checkPictureAgainstSound(presents, track, heard, track);
        EXPECT_TRUE(check.accepted()) << check.summary() << (check.faults.empty() ? "" : "; " + check.faults.front());
    }
}
