// A failure shown while the music plays (a lost GPU in a frame): the music
// stops before the message is shown. On Windows the message is a box that
// waits for the viewer; the piece must not play on behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/failure.h"
#include "audio_test_support.h"

using namespace std::chrono_literals;

namespace {

// What the message's reporter saw when it was called.
struct AtReport {
    int calls = 0;
    std::string message;
    ma_device_state deviceState = ma_device_state_uninitialized;
    uint64_t position = 0;
};
AtReport seen;
Soundtrack* reported = nullptr;

void recordReport(const std::string& message) {
    ++seen.calls;
    seen.message = message;
    seen.deviceState = ma_device_get_state(reported->playbackDevice.load());
    seen.position = readAudioClock(*reported);
}

} // namespace

TEST(FailureShown, TheMusicHasStoppedWhenTheMessageIsShown) {
    enum class Sound { playing, neverStarted, lostAndBeingReopened };
    struct Case {
        const char* name;
        Sound sound;
    } cases[] = {
        {"music playing", Sound::playing},
        {"no music yet (a failure at start-up)", Sound::neverStarted},
        {"the device lost, a new one being opened", Sound::lostAndBeingReopened},
    };
    for (const Case& c : cases) {
        PlayingTrack playing(readSoundtrackAsset());
        ASSERT_TRUE(playing.start.ok()) << playing.start.message;
        Soundtrack neverStarted;
        Soundtrack& track = c.sound == Sound::neverStarted ? neverStarted : *playing.track;
        std::this_thread::sleep_for(300ms);
        if (c.sound == Sound::lostAndBeingReopened) {
            ma_device_stop(track.playbackDevice.load()); // as if unplugged
            testing::internal::CaptureStderr();
            auto lost = std::chrono::steady_clock::now();
            while (!track.watch.freeRunning && std::chrono::steady_clock::now() < lost + 3s) {
                watchAudioClock(track);
                std::this_thread::sleep_for(5ms);
            }
            testing::internal::GetCapturedStderr();
            ASSERT_TRUE(track.watch.freeRunning) << c.name;
        } else if (c.sound == Sound::playing) {
            const uint64_t before = readAudioClock(track);
            std::this_thread::sleep_for(100ms);
            ASSERT_GT(readAudioClock(track), before) << "the music does not play";
        }

        seen = {};
        reported = &track;
        showFailure(track, nullptr, "the GPU stopped working", recordReport);
        EXPECT_EQ(seen.calls, 1) << c.name;
        EXPECT_EQ(seen.message, "the GPU stopped working") << c.name;
        EXPECT_NE(seen.deviceState, ma_device_state_started) << c.name << ": the music played on as the message showed";
        // Nothing more is handed to a device from then on (the box may stay a long time).
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(readAudioClock(track), seen.position) << c.name;
        EXPECT_NE(ma_device_get_state(track.playbackDevice.load()), ma_device_state_started) << c.name;
    }
}
