// The audio clock: the conversion to demo time, the end test, the callback that
// advances the position, and the position of a real playing device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "audio_test_support.h"
#include "mp3_fixture.h"

namespace {

const std::vector<uint8_t>& toneFixture() {
    static const std::vector<uint8_t> mp3 = encodeMp3(toneSignal(2.0, 440.0, 0.5f));
    return mp3;
}

using Clock = std::chrono::steady_clock;

}  // namespace

TEST(DemoTime, IsTheDoubleQuotientRoundedToTheNearestFloat) {
    struct Case {
        uint64_t position;
        uint32_t rate;
        float seconds;
    };
    const Case cases[] = {
        {0, 44100, 0.0f},
        {22050, 44100, 0.5f},
        {44100, 44100, 1.0f},
        {48000, 48000, 1.0f},
        {1, 44100, 0x1.7c6f8cp-16f},
        // 3/44100 lies nearer the float above it: truncation would give ...a8p-14.
        {3, 44100, 0x1.1d53aap-14f},
        // Above 2^24 the position is not exact as a float; a float division
        // would give 0x1.7c6f8cp+8.
        {16777217, 44100, 0x1.7c6f8ep+8f},
        {7370u * 1152u - 1, 44100, 0x1.810b7cp+7f},
        {7370u * 1152u, 44100, 0x1.810b7ep+7f},
        {(1ull << 40) + 1, 44100, 0x1.7c6f8cp+24f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(demoTimeFromPosition(c.position, c.rate), c.seconds)
            << "position " << c.position << " at " << c.rate << " Hz";
    }
}

TEST(TrackEnded, AtOrPastTheLastFrame) {
    Soundtrack track;
    track.trackLength = 7370u * 1152u;
    const struct {
        uint64_t position;
        bool ended;
    } cases[] = {
        {0, false},
        {1152, false},
        {7370u * 1152u - 1, false},
        {7370u * 1152u, true},
        {7370u * 1152u + 1, true},
        {UINT64_MAX, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trackEnded(track, c.position), c.ended) << "position " << c.position;
    }
    // A track whose length is 0 has ended before its first frame.
    track.trackLength = 0;
    EXPECT_TRUE(trackEnded(track, 0));
}

// onAudioData driven by hand, as the device thread would, over an opened decoder.
class AudioCallback : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& mp3 = toneFixture();
        ASSERT_EQ(ma_decoder_init_memory(mp3.data(), mp3.size(), nullptr, &track.playbackDecoder), MA_SUCCESS);
        ASSERT_EQ(queryTrackLength(track.playbackDecoder, track.trackLength), MA_SUCCESS);
        std::memset(static_cast<void*>(&device), 0, sizeof device);
        device.pUserData = &track;
        track.playbackDevice.store(&device);  // only the track's own device reads
    }
    void TearDown() override { ma_decoder_uninit(&track.playbackDecoder); }

    Soundtrack track;
    ma_device device;
};

TEST_F(AudioCallback, DeliversTheStreamAndPublishesTheCursorAfterEachRead) {
    const DecodedStream reference = decodeMp3(toneFixture());
    ASSERT_EQ(reference.samples.size() / 2, track.trackLength);

    // Odd-sized requests that run 3000 frames past the end of the stream.
    const ma_uint32 request = 4099;
    std::vector<float> played;
    uint64_t requested = 0;
    while (requested < track.trackLength + 3000) {
        std::vector<float> buffer(2 * request, 0.0f);  // the device clears it first
        onAudioData(&device, buffer.data(), nullptr, request);
        requested += request;
        played.insert(played.end(), buffer.begin(), buffer.end());
        EXPECT_EQ(readAudioClock(track), std::min<uint64_t>(requested, track.trackLength));
    }
    const auto streamEnd = played.begin() + static_cast<std::ptrdiff_t>(reference.samples.size());
    EXPECT_TRUE(std::equal(played.begin(), streamEnd, reference.samples.begin()));
    EXPECT_TRUE(std::all_of(streamEnd, played.end(), [](float s) { return s == 0.0f; }))
        << "past the end the device's silence must stay";
}

TEST_F(AudioCallback, LeavesTheOutputAloneWithoutATrack) {
    device.pUserData = nullptr;
    std::vector<float> buffer(2 * 512, 7.0f);
    onAudioData(&device, buffer.data(), nullptr, 512);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](float s) { return s == 7.0f; }));
    ma_uint64 cursor = 1;
    ma_decoder_get_cursor_in_pcm_frames(&track.playbackDecoder, &cursor);
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(readAudioClock(track), 0u);
}

// These play the fixture on whatever device miniaudio finds: its null device
// when there is no sound server (real-time paced), or PulseAudio under
// tests/audio/with-pulseaudio.
TEST(PlaybackClock, AdvancesAtRoughlyRealTime) {
    PlayingTrack playing(toneFixture());
    ASSERT_TRUE(playing.start.ok()) << playing.start.message;
    const Soundtrack& track = *playing.track;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t before = readAudioClock(track);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t after = readAudioClock(track);
    // Loose bounds: the clock is paced by the device, neither stalled nor
    // racing through the track.
    EXPECT_GE(after - before, 0.2 * track.sampleRate) << before << " -> " << after;
    EXPECT_LE(after - before, 2.0 * track.sampleRate) << before << " -> " << after;
}

TEST(PlaybackClock, NeverGoesBackwardsAndStopsAtTheTrackLength) {
    PlayingTrack playing(toneFixture());
    ASSERT_TRUE(playing.start.ok()) << playing.start.message;
    const Soundtrack& track = *playing.track;
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::seconds(20);

    uint64_t previous = 0;
    size_t reads = 0, steps = 0;
    while (!trackEnded(track, previous) && Clock::now() < deadline) {
        const uint64_t now = readAudioClock(track);
        ASSERT_GE(now, previous) << "after " << reads << " reads";
        steps += now != previous;
        previous = now;
        ++reads;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double playedFor = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_TRUE(trackEnded(track, previous)) << "position " << previous << " of " << track.trackLength;
    // The last callback takes the last frame and no more.
    EXPECT_EQ(previous, track.trackLength);
    EXPECT_GT(steps, 10u) << "the clock should advance in many callbacks";
    // A 2 s track that ends in well under a second was not played at real time.
    EXPECT_GT(playedFor, 1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(readAudioClock(track), track.trackLength) << "the position stays at the end";
}
