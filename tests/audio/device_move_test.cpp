// The music moving between devices while the system takes its time: a device
// system whose openings, starts, stops and releases each block for seconds (as
// Bluetooth and HDMI endpoints do, and as a device stuck in the system's
// notification does). Through every sequence of notifications the main
// thread's clock reads return at once (the frame loop keeps presenting), each
// device is a fresh one, released exactly once and only once it is no longer
// the track's, and the music ends on a playing device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "audio_test_support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One device of the fake system; its player thread pulls the music at real
// time while it is started, as a device's own thread does.
struct FakeDevice {
    ma_device device{};
    std::atomic<bool> started{false};
    std::atomic<bool> released{false};
    std::thread player;
};

// What the fake system does and what it saw.
struct FakeSystem {
    std::chrono::milliseconds openTakes{0}, startTakes{0}, stopTakes{0}, releaseTakes{0};
    std::atomic<int> failingOpens{0};  // the next openings that find no device

    std::mutex lock;
    std::vector<std::unique_ptr<FakeDevice>> devices;  // every one opened, in order; never freed before the end
    std::vector<std::string> faults;                    // what must never happen

    FakeDevice* find(ma_device* device) {
        std::lock_guard<std::mutex> hold(lock);
        for (auto& d : devices)
            if (&d->device == device) return d.get();
        return nullptr;
    }
    void fault(const std::string& what) {
        std::lock_guard<std::mutex> hold(lock);
        faults.push_back(what);
    }
};
FakeSystem* fake = nullptr;

void stopPlayer(FakeDevice& d) {
    d.started.store(false);
    if (d.player.joinable()) d.player.join();
}

// A device that was playing says it stopped, as miniaudio's do on every stop.
void stopAndNotify(FakeDevice& d) {
    const bool wasStarted = d.started.load();
    stopPlayer(d);
    if (!wasStarted) return;
    ma_device_notification stopped{};
    stopped.pDevice = &d.device;
    stopped.type = ma_device_notification_type_stopped;
    onDeviceNotification(&stopped);
}

ma_result fakeOpen(Soundtrack& track, bool, ma_device** opened) {
    *opened = nullptr;
    std::this_thread::sleep_for(fake->openTakes);
    if (fake->failingOpens.fetch_sub(1) > 0) return MA_NO_DEVICE;
    auto d = std::make_unique<FakeDevice>();
    d->device.pUserData = &track;
    ma_device* device = &d->device;
    std::lock_guard<std::mutex> hold(fake->lock);
    fake->devices.push_back(std::move(d));
    *opened = device;
    return MA_SUCCESS;
}

ma_result fakeStart(ma_device* device) {
    std::this_thread::sleep_for(fake->startTakes);
    FakeDevice* d = fake->find(device);
    if (!d || d->released.load()) {
        fake->fault("a device started after its release");
        return MA_INVALID_OPERATION;
    }
    if (d->started.exchange(true)) return MA_SUCCESS;
    d->player = std::thread([d] {
        std::vector<float> buffer(2 * 441);
        for (auto next = Clock::now(); d->started.load(); next += 10ms) {
            onAudioData(&d->device, buffer.data(), nullptr, 441);  // 10 ms of the track
            std::this_thread::sleep_until(next + 10ms);
        }
    });
    return MA_SUCCESS;
}

void fakeStop(ma_device* device) {
    std::this_thread::sleep_for(fake->stopTakes);
    if (FakeDevice* d = fake->find(device)) stopAndNotify(*d);
}

void fakeRelease(ma_device* device) {
    FakeDevice* d = fake->find(device);
    if (!d) return fake->fault("an unknown device released");
    auto* track = static_cast<Soundtrack*>(device->pUserData);
    if (track->playbackDevice.load() == device) fake->fault("a device released while it was the track's");
    std::this_thread::sleep_for(fake->releaseTakes);
    stopAndNotify(*d);
    if (d->released.exchange(true)) fake->fault("a device released twice");
}

const PlaybackDevices kFakeDevices{fakeOpen, fakeStart, fakeStop, fakeRelease};

// What the system tells the program.
enum class Notice {
    defaultChanged,  // the default output device changed (the Windows notification)
    unplugged,       // the track's device stops for good (its stream reports a stop)
    noDeviceOpens,   // from now on openings find no device (until allow)
    devicesOpen,
};

void deliver(Soundtrack& track, Notice notice) {
    switch (notice) {
    case Notice::defaultChanged:
        track.defaultDeviceChanges.fetch_add(1);
        break;
    case Notice::unplugged:
        if (ma_device* device = track.playbackDevice.load())
            if (FakeDevice* d = fake->find(device)) stopAndNotify(*d);
        break;
    case Notice::noDeviceOpens:
        fake->failingOpens.store(1000);
        break;
    case Notice::devicesOpen:
        fake->failingOpens.store(0);
        break;
    }
}

const char* kLost = "penumbra: the sound device was lost; the piece goes on, its sound again once a device opens\n";
const char* kBack = "penumbra: the sound plays again, through the default device\n";

} // namespace

TEST(DeviceMove, EverySequenceOfNoticesKeepsTheMainThreadFreeAndEndsOnAFreshPlayingDevice) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::chrono::milliseconds, Notice>> notices;
        std::chrono::milliseconds length;
        size_t opened;            // devices the fake system made, the first one included
        std::string messages;
        bool continuous;          // the clock ran on at real time with no stand-still
    } cases[] = {
        {"the default device changed", {{500ms, Notice::defaultChanged}}, 6s, 2, "", true},
        {"it changed again during the move",
         {{500ms, Notice::defaultChanged}, {1000ms, Notice::defaultChanged}},
         9s, 3, "", true},
        {"it changed to a device that does not open",
         {{300ms, Notice::noDeviceOpens}, {500ms, Notice::defaultChanged}},
         4s, 1, "", true},
        {"the device unplugged", {{500ms, Notice::unplugged}}, 6s, 2, std::string(kLost) + kBack, false},
        {"unplugged during a move", {{500ms, Notice::defaultChanged}, {700ms, Notice::unplugged}}, 8s, 3,
         std::string(kLost) + kBack, false},
        {"unplugged, no device for a while, then a new default",
         {{300ms, Notice::noDeviceOpens}, {500ms, Notice::unplugged}, {3000ms, Notice::devicesOpen},
          {3100ms, Notice::defaultChanged}},
         // The device that takes the music up was being opened as the
         // default changed: the music then moves to the new default.
         9s, 3, std::string(kLost) + kBack, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        system.openTakes = 1500ms;
        system.startTakes = 500ms;
        system.stopTakes = 2000ms;
        system.releaseTakes = 2500ms;
        fake = &system;
        {
            PlayingTrack playing(readSoundtrackAsset());
            // Start-up opens its device itself (before the frames), at once here.
            system.openTakes = system.startTakes = 0ms;
            playing.track->devices = &kFakeDevices;
            ASSERT_TRUE(playing.start.ok());
            // The real device startSoundtrack opened gives way to a fake one.
            Soundtrack& track = *playing.track;
            ma_device* real = track.playbackDevice.exchange(nullptr);
            miniaudioDevices().release(real);
            ma_device* first = nullptr;
            ASSERT_EQ(fakeOpen(track, true, &first), MA_SUCCESS);
            track.playbackDevice.store(first);
            ASSERT_EQ(fakeStart(first), MA_SUCCESS);
            system.openTakes = 1500ms;
            system.startTakes = 500ms;
            std::this_thread::sleep_for(200ms);

            // The frame loop: a clock read, then 5 ms of "rendering".
            testing::internal::CaptureStderr();
            const auto start = Clock::now();
            const uint64_t firstPosition = watchAudioClock(track);
            uint64_t previous = firstPosition;
            double longestRead = 0, longestStill = 0;
            auto stillSince = start;
            size_t next = 0;
            bool wentBack = false;
            size_t frames = 0;
            while (Clock::now() < start + c.length) {
                while (next < c.notices.size() && Clock::now() >= start + c.notices[next].first)
                    deliver(track, c.notices[next++].second);
                const auto before = Clock::now();
                const uint64_t position = watchAudioClock(track);
                const auto after = Clock::now();
                longestRead = std::max(longestRead, std::chrono::duration<double>(after - before).count());
                if (position < previous) wentBack = true;
                if (position != previous) stillSince = after;
                longestStill = std::max(longestStill, std::chrono::duration<double>(after - stillSince).count());
                previous = std::max(previous, position);
                ++frames;
                std::this_thread::sleep_for(5ms);
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            const double moved = double(previous - firstPosition) / track.sampleRate;
            const std::string messages = testing::internal::GetCapturedStderr();
            std::printf("%s: %zu frames, longest clock read %.2f ms, clock %.3f s over %.3f s, still %.0f ms at "
                        "most\n",
                        c.name, frames, 1000 * longestRead, moved, seconds, 1000 * longestStill);

            EXPECT_LT(longestRead, 0.02) << "the main thread waited on a device";
            EXPECT_FALSE(wentBack);
            EXPECT_EQ(messages, c.messages);
            EXPECT_FALSE(track.watch.freeRunning) << "no device plays at the end";
            if (c.continuous) {
                EXPECT_LT(longestStill, 0.1);
                EXPECT_NEAR(moved, seconds, 0.1);
            } else {  // stood still for the restart grace at most, never ahead
                EXPECT_LE(moved, seconds + 0.05);
                EXPECT_GT(moved, seconds - 1.1);
            }
            // The music ends on the newest device, started and not released;
            // every other one released (or being released).
            ma_device* current = track.playbackDevice.load();
            ASSERT_NE(current, nullptr);
            FakeDevice* playingDevice = system.find(current);
            ASSERT_NE(playingDevice, nullptr);
            EXPECT_TRUE(playingDevice->started.load());
            {
                std::lock_guard<std::mutex> hold(system.lock);
                EXPECT_EQ(system.devices.size(), c.opened);
                EXPECT_EQ(current, &system.devices.back()->device);
            }
            // Once everything off the main thread is done: each released exactly once.
            system.openTakes = system.startTakes = system.stopTakes = system.releaseTakes = 0ms;
        }  // closeSoundtrack waits for the workers and releases the last device
        for (auto& d : system.devices) EXPECT_TRUE(d->released.load());
        for (const std::string& f : system.faults) ADD_FAILURE() << f;
        fake = nullptr;
    }
}
