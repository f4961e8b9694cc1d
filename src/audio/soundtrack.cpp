#include "audio/soundtrack.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#if defined(__linux__)
#include <dlfcn.h>
#endif

// The main thread must never see a half-written position or note, nor wait
// for the device's threads.
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<StreamNotes>::is_always_lock_free);

void onAudioData(ma_device* device, void* output, const void* input, ma_uint32 frameCount) {
    (void)input;  // playback only
    auto* track = static_cast<Soundtrack*>(device->pUserData);
    if (track == nullptr) {
        return;  // the device pre-fills the buffer with silence
    }
    // Only the track's own device reads, and never while a worker moves the
    // decoder for a new one; any other period stays silent.
    std::unique_lock<std::mutex> reading(track->decoderLock, std::try_to_lock);
    if (!reading.owns_lock() || track->playbackDevice.load(std::memory_order_acquire) != device ||
        track->silenced.load(std::memory_order_acquire)) {
        return;
    }
    // Past the end the decoder delivers fewer frames or none; the rest of the
    // buffer keeps the device's silence.
    ma_decoder_read_pcm_frames(&track->playbackDecoder, output, frameCount, nullptr);
    ma_uint64 cursor = 0;
    ma_decoder_get_cursor_in_pcm_frames(&track->playbackDecoder, &cursor);
    track->position.store(cursor, std::memory_order_release);
}

ma_result queryTrackLength(ma_decoder& decoder, uint64_t& length) {
    length = 0;
    ma_uint64 frames = 0;
    ma_result result = ma_decoder_get_length_in_pcm_frames(&decoder, &frames);
    if (result != MA_SUCCESS) {
        return result;
    }
    if (frames == 0) {
        return MA_INVALID_DATA;
    }
    // Measuring reads through the stream; playback must still begin at frame 0.
    ma_uint64 cursor = 0;
    result = ma_decoder_get_cursor_in_pcm_frames(&decoder, &cursor);
    if (result != MA_SUCCESS) {
        return result;
    }
    if (cursor != 0) {
        result = ma_decoder_seek_to_pcm_frame(&decoder, 0);
        if (result != MA_SUCCESS) {
            return result;
        }
    }
    length = frames;
    return MA_SUCCESS;
}

static SoundtrackStart failure(SoundtrackStep step, ma_result code, const char* message) {
    return SoundtrackStart{step, code, message};
}

namespace {

#if defined(__linux__)
void ignoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}
void ignoreJackMessage(const char*) {}
#endif

// miniaudio tries the sound systems one after another; where none runs, ALSA
// and JACK print their configuration errors to stderr on the way. The demo
// still plays (on the next back-end that works), so keep the console quiet.
void quietenSoundSystemProbes() {
#if defined(__linux__)
    if (void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL)) {
        using SetHandler = int (*)(void (*)(const char*, int, const char*, int, const char*, ...));
        if (auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"))) set(ignoreAlsaMessage);
    }
    if (void* jack = dlopen("libjack.so.0", RTLD_NOW | RTLD_GLOBAL)) {
        using SetFunction = void (*)(void (*)(const char*));
        if (auto set = reinterpret_cast<SetFunction>(dlsym(jack, "jack_set_error_function"))) set(ignoreJackMessage);
        if (auto set = reinterpret_cast<SetFunction>(dlsym(jack, "jack_set_info_function"))) set(ignoreJackMessage);
    }
#endif
}

// The default playback device in the decoder's own format, so nothing is
// converted between the two; a fresh allocation every time.
ma_result openMiniaudioDevice(Soundtrack& track, bool silentAccepted, ma_device** opened) {
    *opened = nullptr;
    ma_format format = ma_format_unknown;
    ma_uint32 channels = 0;
    ma_uint32 sampleRate = 0;
    ma_decoder_get_data_format(&track.playbackDecoder, &format, &channels, &sampleRate, nullptr, 0);

    ma_device_config config = ma_device_config_init(ma_device_type_playback);
    config.playback.format = format;
    config.playback.channels = channels;
    config.sampleRate = sampleRate;
    config.dataCallback = onAudioData;
    config.notificationCallback = onDeviceNotification;
    config.pUserData = &track;
    // WASAPI's own rerouting stops, reinitialises and restarts the device
    // inside the system's notification, racing whoever else touches the
    // device; the demo moves to a new device itself (watchDefaultDevice).
    config.wasapi.noAutoStreamRouting = MA_TRUE;

    // No context of our own: miniaudio tries its back-ends in order and ends at
    // the null device, which still plays at real time when there is no sound server.
    quietenSoundSystemProbes();
    auto* device = new ma_device;
    if (ma_result result = ma_device_init(nullptr, &config, device); result != MA_SUCCESS) {
        delete device;
        return result;
    }
    // miniaudio's null back-end, its last resort, plays nothing: for a device
    // that replaces another, the steady clock does as well, and a real device
    // is tried again later.
    if (!silentAccepted && device->pContext->backend == ma_backend_null) {
        ma_device_uninit(device);
        delete device;
        return MA_NO_DEVICE;
    }
    *opened = device;
    return MA_SUCCESS;
}

ma_result startMiniaudioDevice(ma_device* device) { return ma_device_start(device); }

void stopMiniaudioDevice(ma_device* device) {
    if (ma_device_get_state(device) == ma_device_state_started) ma_device_stop(device);
}

// Stopped first: that wakes the device's thread even where its back-end waits
// for a server that will never answer (release alone would not); released, so
// that its thread no longer runs.
void releaseMiniaudioDevice(ma_device* device) {
    if (ma_device_get_state(device) == ma_device_state_started) ma_device_stop(device);
    ma_device_uninit(device);
    delete device;
}

// Runs work on a thread of its own, counted in workersRunning; the main
// thread never joins it.
template <typename Work>
void offMainThread(Soundtrack& track, Work work) {
    track.workersRunning.fetch_add(1);
    std::thread([&track, work]() mutable {
        work();
        track.workersRunning.fetch_sub(1);
    }).detach();
}

// A device no longer the track's: released off the main thread, however long
// that takes (a back-end stuck in the system's notification).
void releaseOffMainThread(Soundtrack& track, ma_device* device) {
    if (!device) return;
    offMainThread(track, [&track, device] { track.devices->release(device); });
}

// Opens a new default device and starts it; it plays silence until it becomes
// the track's. Null when none opens or starts (or a failure is being shown).
// Worker side.
ma_device* openAndStart(Soundtrack& track) {
    ma_device* device = nullptr;
    if (track.devices->open(track, false, &device) != MA_SUCCESS || !device) return nullptr;
    if (track.silenced.load() || track.devices->start(device) != MA_SUCCESS) {
        track.devices->release(device);
        return nullptr;
    }
    return device;
}

// The default device changed: a new device on it takes over from the one
// playing, where the decoder is, with no gap (it is already started); the
// old one is then released. Worker side.
void moveToNewDevice(Soundtrack& track, DeviceJob& job, ma_device* from) {
    ma_device* to = openAndStart(track);
    if (!to) {
        job.outcome.store(DeviceJobOutcome::noDevice);
        return;
    }
    bool tookOver = false;
    {
        std::lock_guard<std::mutex> moving(track.decoderLock);
        ma_device* expected = from;
        tookOver = !track.silenced.load() && track.playbackDevice.compare_exchange_strong(expected, to);
        if (tookOver) track.stream.store(StreamNotes{});
    }
    // The outcome is told before the release, which may take seconds.
    if (!tookOver) {  // lost meanwhile: the main thread runs the clock and reopens
        job.outcome.store(DeviceJobOutcome::overtaken);
        track.devices->release(to);
        return;
    }
    job.outcome.store(DeviceJobOutcome::moved);
    track.devices->release(from);
}

// No device plays: a new default device, once it has started, takes the music
// up where the clock (running on from the hand-over) is at that moment; the
// shown clock never goes back. Worker side.
void reopenDevice(Soundtrack& track, DeviceJob& job, ClockWatch handOver) {
    ma_device* device = openAndStart(track);
    if (!device) {
        job.outcome.store(DeviceJobOutcome::noDevice);
        return;
    }
    bool tookUp = false;
    {
        std::lock_guard<std::mutex> moving(track.decoderLock);
        uint64_t position = freeRunningPosition(handOver, std::chrono::steady_clock::now(), track.sampleRate);
        uint64_t shown = track.position.load(std::memory_order_acquire);
        position = std::max(position, shown);
        tookUp = !track.silenced.load() && ma_decoder_seek_to_pcm_frame(&track.playbackDecoder, position) == MA_SUCCESS;
        if (tookUp) {
            job.position = position;
            while (shown < position && !track.position.compare_exchange_weak(shown, position)) {
            }
            track.stream.store(StreamNotes{});
            track.playbackDevice.store(device, std::memory_order_release);
        }
    }
    job.outcome.store(tookUp ? DeviceJobOutcome::playsAgain : DeviceJobOutcome::noDevice);
    if (!tookUp) track.devices->release(device);
}

bool jobRunning(const Soundtrack& track) {
    return track.job && track.job->outcome.load() == DeviceJobOutcome::running;
}

// Starts a job off the main thread; at most one runs.
template <typename Work>
void startJob(Soundtrack& track, Work work) {
    auto job = std::make_shared<DeviceJob>();
    track.job = job;
    offMainThread(track, [job, work]() mutable { work(*job); });
}

// No device plays: the clock runs on by itself, and the default device is
// opened off the main thread, an attempt at most every kReopenInterval.
uint64_t runWithoutDevice(Soundtrack& track, SteadyTime now) {
    uint64_t position = freeRunningPosition(track.watch, now, track.sampleRate);
    if (trackEnded(track, position)) return position;
    if (track.job) {
        const DeviceJobOutcome outcome = track.job->outcome.load();
        if (outcome == DeviceJobOutcome::running) {
            // Once a worker has taken the music up, its device's position is
            // the clock.
            uint64_t shown = track.watch.lastShown;
            if (track.position.compare_exchange_strong(shown, position)) {
                track.watch.lastShown = position;
                return position;
            }
            return shown;
        }
        if (outcome == DeviceJobOutcome::playsAgain) {
            track.job.reset();
            track.watch.freeRunning = false;
            track.watch.lastPosition = readAudioClock(track);
            track.watch.lastMove = now;
            std::fprintf(stderr, "penumbra: the sound plays again, through the default device\n");
            std::fflush(stderr);
            return readAudioClock(track);
        }
        track.job.reset();
    }
    track.position.store(position, std::memory_order_release);
    track.watch.lastShown = position;
    // A new default device is worth a try at once.
    const uint32_t changes = track.defaultDeviceChanges.load();
    if (now >= track.watch.nextReopen || changes != track.watch.defaultChangesSeen) {
        track.watch.defaultChangesSeen = changes;
        track.watch.nextReopen = now + kReopenInterval;
        const ClockWatch handOver = track.watch;
        startJob(track, [&track, handOver](DeviceJob& job) { reopenDevice(track, job, handOver); });
    }
    return position;
}

} // namespace

StreamNotes afterNotification(StreamNotes notes, ma_device_notification_type type, SteadyTime now) {
    switch (type) {
    case ma_device_notification_type_stopped:
    case ma_device_notification_type_interruption_began:
        if (!notes.stopped()) notes.stoppedAt = now;
        return notes;
    case ma_device_notification_type_started:
    case ma_device_notification_type_rerouted:
        return StreamNotes{};
    default:
        return notes;  // an interruption's end or an unlock: a start follows if it plays
    }
}

bool stoppedForGood(StreamNotes notes, SteadyTime now) {
    return notes.stopped() && now - notes.stoppedAt >= kRestartGrace;
}

void onDeviceNotification(const ma_device_notification* notification) {
    auto* track = static_cast<Soundtrack*>(notification->pDevice->pUserData);
    if (!track || track->playbackDevice.load(std::memory_order_acquire) != notification->pDevice) return;
    // The library's own threads may both notify (a reroute and the device's
    // thread): no note is lost between them.
    SteadyTime now = std::chrono::steady_clock::now();
    StreamNotes notes = track->stream.load();
    while (!track->stream.compare_exchange_weak(notes, afterNotification(notes, notification->type, now))) {
    }
}

bool deviceLost(ClockWatch& watch, uint64_t position, bool stoppedForGood, SteadyTime now) {
    if (position != watch.lastPosition) {
        watch.lastPosition = position;
        watch.lastMove = now;
    }
    return stoppedForGood || now - watch.lastMove >= kSilentDeviceLimit;
}

void startFreeRunning(ClockWatch& watch, uint64_t position, SteadyTime now) {
    watch.freeRunning = true;
    watch.freeRunFrom = position;
    watch.freeRunSince = now;
}

uint64_t freeRunningPosition(const ClockWatch& watch, SteadyTime now, uint32_t sampleRate) {
    if (now <= watch.freeRunSince) return watch.freeRunFrom;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - watch.freeRunSince).count();
    return watch.freeRunFrom + static_cast<uint64_t>(ns) * sampleRate / 1'000'000'000u;
}

uint64_t watchAudioClock(Soundtrack& track) {
    SteadyTime now = std::chrono::steady_clock::now();
    if (track.watch.freeRunning) return runWithoutDevice(track, now);
    if (track.job && !jobRunning(track)) {
        if (track.job->outcome.load() == DeviceJobOutcome::moved) {
            track.watch.lastPosition = readAudioClock(track);
            track.watch.lastMove = now;
        }
        track.job.reset();
    }
    uint64_t position = readAudioClock(track);
    // At the end of the track the position stands still, rightly.
    if (trackEnded(track, position)) return position;
    ma_device* device = track.playbackDevice.load(std::memory_order_acquire);
    const uint32_t changes = track.defaultDeviceChanges.load();
    if (changes != track.watch.defaultChangesSeen && !jobRunning(track) && device) {
        track.watch.defaultChangesSeen = changes;
        startJob(track, [&track, device](DeviceJob& job) { moveToNewDevice(track, job, device); });
    }
    if (deviceLost(track.watch, position, stoppedForGood(track.stream.load(), now), now)) {
        // The device is the track's no longer (a move under way finds that and
        // gives up); released off this thread. A move that has just put a new
        // device in its place leaves nothing lost: the new one is watched.
        ma_device* lost = device;
        if (lost && !track.playbackDevice.compare_exchange_strong(lost, nullptr)) {
            track.watch.lastMove = now;
            return position;
        }
        releaseOffMainThread(track, device);
        startFreeRunning(track.watch, position, now);
        track.watch.lastShown = position;
        track.watch.nextReopen = now;
        std::fprintf(stderr, "penumbra: the sound device was lost; the piece goes on, its sound again once a "
                             "device opens\n");
        std::fflush(stderr);
        return runWithoutDevice(track, now);
    }
    return position;
}

void stopSoundtrack(Soundtrack& track) {
    // No device reads on from now, nor does one that opens meanwhile start.
    track.silenced.store(true, std::memory_order_release);
    const auto until = std::chrono::steady_clock::now() + kStopWait;
    auto waitFor = [until](auto done) {
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    waitFor([&track] { return !jobRunning(track); });  // one starting a device as this began
    ma_device* device = track.playbackDevice.load(std::memory_order_acquire);
    if (!device) return;
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    offMainThread(track, [&track, device, stopped] {
        track.devices->stop(device);
        stopped->store(true);
    });
    waitFor([&stopped] { return stopped->load(); });
}

void closeSoundtrack(Soundtrack& track) {
    while (track.workersRunning.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ma_device* device = track.playbackDevice.exchange(nullptr)) track.devices->release(device);
    ma_decoder_uninit(&track.playbackDecoder);
}

const PlaybackDevices& miniaudioDevices() {
    static const PlaybackDevices devices{openMiniaudioDevice, startMiniaudioDevice, stopMiniaudioDevice,
                                         releaseMiniaudioDevice};
    return devices;
}

SoundtrackStart startSoundtrack(Soundtrack& track, const void* data, size_t size) {
    track.trackLength = 0;
    track.sampleRate = 0;
    track.position.store(0, std::memory_order_relaxed);
    track.watch = ClockWatch{};

    // No decoder configuration: the stream's own format, channels and rate.
    ma_result result = ma_decoder_init_memory(data, size, nullptr, &track.playbackDecoder);
    if (result != MA_SUCCESS) {
        return failure(SoundtrackStep::decode, result, "soundtrack cannot be decoded");
    }

    ma_format format = ma_format_unknown;
    ma_uint32 channels = 0;
    ma_uint32 sampleRate = 0;
    ma_decoder_get_data_format(&track.playbackDecoder, &format, &channels, &sampleRate, nullptr, 0);
    track.sampleRate = sampleRate;

    track.stream.store(StreamNotes{});
    ma_device* device = nullptr;
    result = track.devices->open(track, true, &device);
    if (result != MA_SUCCESS) {
        return failure(SoundtrackStep::device, result, "no audio playback device");
    }

    // The length query moves the decoder, so it runs before the audio thread
    // starts reading from it.
    result = queryTrackLength(track.playbackDecoder, track.trackLength);
    if (result != MA_SUCCESS) {
        track.devices->release(device);
        ma_decoder_uninit(&track.playbackDecoder);
        return failure(SoundtrackStep::length, result, "soundtrack length cannot be determined");
    }

    track.playbackDevice.store(device, std::memory_order_release);
    result = track.devices->start(device);
    if (result != MA_SUCCESS) {
        track.playbackDevice.store(nullptr);
        track.devices->release(device);
        ma_decoder_uninit(&track.playbackDecoder);
        return failure(SoundtrackStep::start, result, "audio device would not start");
    }
    track.watch.lastMove = std::chrono::steady_clock::now();
    watchDefaultDevice(track);
    return SoundtrackStart{};
}
