// A sound device that goes away mid-run: how the loss is noticed, and the clock
// that carries the piece on afterwards.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "audio_test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kRate = 44100;
const SteadyTime kStart = SteadyTime{} + 1000s;

} // namespace

// The notifications a stream gets, in the orders the audio library sends them,
// and whether the stream is gone some time after the first of them.
TEST(StreamNotifications, ARestartOrAMoveIsNoLossAStopForGoodIs) {
    using Type = ma_device_notification_type;
    constexpr Type stopped = ma_device_notification_type_stopped, started = ma_device_notification_type_started,
                   rerouted = ma_device_notification_type_rerouted,
                   interrupted = ma_device_notification_type_interruption_began,
                   resumed = ma_device_notification_type_interruption_ended,
                   unlocked = ma_device_notification_type_unlocked;
    struct Note {
        Type type;
        std::chrono::milliseconds at;
    };
    struct Case {
        const char* name;
        std::vector<Note> notes;
        std::chrono::milliseconds lookedAt;
        bool gone;
    } cases[] = {
        {"nothing heard", {}, 60s, false},
        {"started (the first start)", {{started, 0ms}}, 60s, false},
        {"a new default device: stopped, moved, started", {{stopped, 0ms}, {rerouted, 150ms}, {started, 180ms}}, 60s,
         false},
        {"stopped, then moved (not started yet)", {{stopped, 0ms}, {rerouted, 300ms}}, 60s, false},
        {"stopped, then started (a sink suspended and resumed)", {{stopped, 0ms}, {started, 900ms}}, 60s, false},
        {"moved without a stop (a sound server moving the stream)", {{rerouted, 0ms}}, 60s, false},
        {"started without a stop", {{started, 0ms}, {started, 5s}}, 60s, false},
        {"stopped, not yet for the grace", {{stopped, 0ms}}, 999ms, false},
        {"stopped for good, at the grace", {{stopped, 0ms}}, 1000ms, true},
        {"stopped for good, long after", {{stopped, 0ms}}, 60s, true},
        {"stopped twice: the grace runs from the first", {{stopped, 0ms}, {stopped, 600ms}}, 1000ms, true},
        {"restarted, then stopped again: the grace runs from the new stop",
         {{stopped, 0ms}, {started, 200ms}, {stopped, 5000ms}}, 5999ms, false},
        {"restarted, then stopped again for good", {{stopped, 0ms}, {started, 200ms}, {stopped, 5000ms}}, 6000ms,
         true},
        {"moved, then stopped for good", {{rerouted, 0ms}, {stopped, 2000ms}}, 3000ms, true},
        {"stopped, and only a reroute that failed (no notice) ", {{stopped, 0ms}}, 1500ms, true},
        {"an interruption that ends with a start", {{interrupted, 0ms}, {resumed, 800ms}, {started, 810ms}}, 60s,
         false},
        {"an interruption that never ends", {{interrupted, 0ms}}, 1000ms, true},
        {"an interruption's end alone does not restart", {{interrupted, 0ms}, {resumed, 500ms}}, 1000ms, true},
        {"an unlock changes nothing", {{stopped, 0ms}, {unlocked, 500ms}}, 1000ms, true},
    };
    for (const Case& c : cases) {
        StreamNotes notes;
        for (const Note& n : c.notes) {
            notes = afterNotification(notes, n.type, kStart + n.at);
            ASSERT_FALSE(stoppedForGood(notes, kStart + n.at)) << c.name << ": gone at the very moment of a note";
        }
        EXPECT_EQ(stoppedForGood(notes, kStart + c.lookedAt), c.gone) << c.name;
    }
}

TEST(DeviceLoss, AStallIsWaitedForUpToTheLimitAndAStopIsALossAtOnce) {
    struct Case {
        const char* name;
        std::chrono::milliseconds stall;
        bool stopped;
        bool lost;
    } cases[] = {
        {"playing", 0ms, false, false},
        {"a short stall of the sound server", 500ms, false, false},
        {"a sink waking up", 1999ms, false, false},
        {"silent for the limit", 2000ms, false, true},
        {"silent for long", 30s, false, true},
        {"a stop nobody asked for", 0ms, true, true},
    };
    for (const Case& c : cases) {
        ClockWatch watch;
        watch.lastMove = kStart;
        // Moving at real time for a second, then standing still for the stall.
        uint64_t position = 0;
        SteadyTime now = kStart;
        for (int step = 0; step < 100; ++step, now += 10ms, position += kRate / 100)
            ASSERT_FALSE(deviceLost(watch, position, false, now)) << c.name;
        SteadyTime stalledSince = now;
        bool lost = deviceLost(watch, position, false, now);
        for (; now <= stalledSince + c.stall; now += 1ms) lost = deviceLost(watch, position, c.stopped, now);
        EXPECT_EQ(lost, c.lost) << c.name;
    }
}

TEST(DeviceLoss, TheClockIsHandedOverWithoutAJumpAndRunsAtRealTime) {
    ClockWatch watch;
    watch.lastMove = kStart;
    // The device plays for 3 s, then goes silent; the main thread reads every 20 ms.
    SteadyTime now = kStart;
    uint64_t device = 0;
    uint64_t clock = 0, previous = 0;
    SteadyTime lastMove = kStart;
    for (; now < kStart + 3s; now += 20ms) {
        device += kRate / 50;
        lastMove = now;
        ASSERT_FALSE(deviceLost(watch, device, false, now));
        previous = clock = device;
    }
    SteadyTime handOver{};
    for (; now < kStart + 30s; now += 20ms) {
        if (!watch.freeRunning && deviceLost(watch, device, false, now)) {
            startFreeRunning(watch, device, now);
            handOver = now;
        }
        clock = watch.freeRunning ? freeRunningPosition(watch, now, kRate) : device;
        ASSERT_GE(clock, previous) << "the clock went back";
        // Never ahead of the last played frame plus the time since it was played.
        auto sinceLastMove = std::chrono::duration<double>(now - lastMove).count();
        ASSERT_LE(double(clock), double(device) + sinceLastMove * kRate);
        previous = clock;
    }
    ASSERT_TRUE(watch.freeRunning) << "the silent device was never taken as lost";
    EXPECT_EQ(handOver - lastMove, 2s) << "lost when silent for exactly the limit";
    EXPECT_EQ(freeRunningPosition(watch, handOver, kRate), device) << "no jump at the hand-over";
    // From the hand-over on, at real time (to the frame).
    for (std::chrono::milliseconds after : {1ms, 20ms, 1000ms, 27000ms, 200000ms}) {
        uint64_t expected = device + uint64_t(std::chrono::duration<double>(after).count() * kRate);
        uint64_t got = freeRunningPosition(watch, handOver + after, kRate);
        EXPECT_LE(got, expected);
        EXPECT_GE(got + 1, expected);
    }
    EXPECT_EQ(freeRunningPosition(watch, handOver - 1s, kRate), device) << "a clock read from before the hand-over";
}

// A real playing device that stops for good (as if unplugged): the clock stands
// still for the restart grace, then runs on by itself, without a jump. Where a
// real device opens again (a sound server runs), it takes the music up where
// the clock is; miniaudio's null back-end does not count, and the clock goes on
// by itself.
TEST(DeviceLoss, APlayingDeviceThatStopsForGoodIsReplacedAndTheClockGoesOn) {
    PlayingTrack playing(readSoundtrackAsset());
    ASSERT_TRUE(playing.start.ok()) << playing.start.message;
    Soundtrack& track = *playing.track;
    const bool realDevice = track.playbackDevice.load()->pContext->backend != ma_backend_null;
    std::this_thread::sleep_for(300ms);
    watchAudioClock(track);
    ASSERT_EQ(ma_device_stop(track.playbackDevice.load()), MA_SUCCESS); // as if unplugged
    const uint64_t atStop = readAudioClock(track);

    testing::internal::CaptureStderr();
    const auto stoppedAt = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> lostAt;
    uint64_t previous = atStop;
    while (std::chrono::steady_clock::now() < stoppedAt + 3s) {
        uint64_t now = watchAudioClock(track);
        ASSERT_GE(now, previous) << "the clock went back";
        if (!lostAt && now > atStop) lostAt = std::chrono::steady_clock::now();
        previous = now;
        std::this_thread::sleep_for(5ms);
    }
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages, std::string("penumbra: the sound device was lost; the piece goes on, its sound again once a "
                                    "device opens\n") +
                            (realDevice ? "penumbra: the sound plays again, through the default device\n" : ""));
    EXPECT_EQ(track.watch.freeRunning, !realDevice);
    ASSERT_TRUE(lostAt.has_value()) << "the clock never went on";
    const double stoodStill = std::chrono::duration<double>(*lostAt - stoppedAt).count();
    EXPECT_GE(stoodStill, 0.99) << "taken as lost before the restart grace";
    EXPECT_LT(stoodStill, 1.3);
    // Three seconds after the stop: the grace, then two seconds at real time.
    const double moved = double(previous - atStop) / track.sampleRate;
    EXPECT_GT(moved, 1.6);
    EXPECT_LT(moved, 2.2);
    if (realDevice) {
        // The new device plays on from there.
        EXPECT_EQ(ma_device_get_state(track.playbackDevice.load()), ma_device_state_started);
        std::this_thread::sleep_for(500ms);
        const double later = double(watchAudioClock(track) - previous) / track.sampleRate;
        EXPECT_GT(later, 0.3);
        EXPECT_LT(later, 0.8);
        // And when that one goes too, it is replaced in turn: as often as needed.
        ASSERT_EQ(ma_device_stop(track.playbackDevice.load()), MA_SUCCESS);
        testing::internal::CaptureStderr();
        const auto again = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < again + 1500ms) {
            watchAudioClock(track);
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "penumbra: the sound device was lost; the piece goes on, its sound again once a device opens\n"
                  "penumbra: the sound plays again, through the default device\n");
        EXPECT_FALSE(track.watch.freeRunning);
        EXPECT_EQ(ma_device_get_state(track.playbackDevice.load()), ma_device_state_started);
    }
}

// The sound server killed while it plays (its pid from tests/audio/with-pulseaudio):
// no stop is reported, the position just stands still. After 2 s the device
// is taken as lost and replaced, and the clock goes on, never ahead of the
// time that passed.
TEST(DeviceLoss, ASoundServerKilledWhilePlayingIsNoticedAndTheClockGoesOn) {
    const char* serverPid = std::getenv("PENUMBRA_PULSE_SERVER_PID");
    if (!std::getenv("PULSE_SERVER") || !serverPid) GTEST_SKIP() << "needs tests/audio/with-pulseaudio";
    PlayingTrack playing(readSoundtrackAsset());
    ASSERT_TRUE(playing.start.ok()) << playing.start.message;
    Soundtrack& track = *playing.track;
    std::this_thread::sleep_for(1s);
    uint64_t previous = watchAudioClock(track);
    ASSERT_GT(previous, 0u) << "the server never took the sound";

    testing::internal::CaptureStderr();
    ASSERT_EQ(kill(std::stoi(serverPid), SIGKILL), 0);
    auto killed = std::chrono::steady_clock::now();
    uint64_t atKill = previous;
    while (std::chrono::steady_clock::now() < killed + 5s) {
        uint64_t now = watchAudioClock(track);
        ASSERT_GE(now, previous) << "the clock went back";
        previous = now;
        std::this_thread::sleep_for(10ms);
    }
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages.find("penumbra: the sound device was lost; "), 0u) << messages;
    EXPECT_EQ(messages.find('\n'), messages.size() - 1) << "one line: " << messages;
    // The server stays away: a new device was tried every second, and none played.
    EXPECT_TRUE(track.watch.freeRunning);
    // Stood still for up to 2 s, then on at real time; the device's buffer may
    // have run up to half a second ahead when it was killed.
    double moved = double(previous - atKill) / track.sampleRate;
    EXPECT_GT(moved, 2.5);
    EXPECT_LT(moved, 5.5);
}
