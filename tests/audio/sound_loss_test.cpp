// A sound device that goes away mid-run: how the loss is noticed, and the clock
// that carries the piece on afterwards.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "audio_test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kRate = 44100;
const SteadyTime kStart = SteadyTime{} + 1000s;

} // namespace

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

// A real playing device that stops: the clock goes on from where it was, through
// the default device opened again, or (where that was tried already) on its own.
TEST(DeviceLoss, APlayingDeviceThatStopsIsReplacedAndTheClockGoesOn) {
    for (bool reopenTried : {false, true}) {
        PlayingTrack playing(readSoundtrackAsset());
        ASSERT_TRUE(playing.start.ok()) << playing.start.message;
        Soundtrack& track = *playing.track;
        track.watch.reopenTried = reopenTried;
        std::this_thread::sleep_for(300ms);
        watchAudioClock(track);
        ASSERT_EQ(ma_device_stop(&track.playbackDevice), MA_SUCCESS); // as if unplugged
        uint64_t atLoss = readAudioClock(track);

        testing::internal::CaptureStderr();
        auto lostAt = std::chrono::steady_clock::now();
        uint64_t first = watchAudioClock(track);
        std::string message = testing::internal::GetCapturedStderr();
        EXPECT_EQ(message, std::string("penumbra: the sound device was lost; ") +
                               (reopenTried ? "the piece goes on without sound\n"
                                            : "playing on through the default device\n"));
        EXPECT_GE(first, atLoss);
        EXPECT_EQ(track.watch.freeRunning, reopenTried);

        // Half a second on, the clock has moved on by about that much, and the
        // loss was reported once.
        testing::internal::CaptureStderr();
        uint64_t previous = first;
        while (std::chrono::steady_clock::now() < lostAt + 500ms) {
            uint64_t now = watchAudioClock(track);
            ASSERT_GE(now, previous);
            previous = now;
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        double moved = double(previous - atLoss) / track.sampleRate;
        EXPECT_GT(moved, 0.2) << (reopenTried ? "free running" : "reopened");
        EXPECT_LT(moved, 1.5) << (reopenTried ? "free running" : "reopened");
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
    // Stood still for up to 2 s, then on at real time; the device's buffer may
    // have run up to half a second ahead when it was killed.
    double moved = double(previous - atKill) / track.sampleRate;
    EXPECT_GT(moved, 2.5);
    EXPECT_LT(moved, 5.5);
}
