#include "audio/soundtrack.h"

#include <cstdio>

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
// converted between the two.
ma_result openPlaybackDevice(Soundtrack& track) {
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

    // No context of our own: miniaudio tries its back-ends in order and ends at
    // the null device, which still plays at real time when there is no sound server.
    quietenSoundSystemProbes();
    track.stream.store(StreamNotes{});
    return ma_device_init(nullptr, &config, &track.playbackDevice);
}

// A device to take over from a lost one. miniaudio's null back-end, its last
// resort, plays nothing: the steady clock does as well, and a real device is
// tried again later.
ma_result openReplacementDevice(Soundtrack& track) {
    ma_result result = openPlaybackDevice(track);
    if (result == MA_SUCCESS && track.playbackDevice.pContext->backend == ma_backend_null) {
        ma_device_uninit(&track.playbackDevice);
        return MA_NO_DEVICE;
    }
    return result;
}

// The device is gone. Stopped first: that wakes the device's thread even
// where its back-end waits for a server that will never answer (release
// alone would not); released, so that its thread no longer reads the decoder.
void releaseLostDevice(Soundtrack& track) {
    ma_device_stop(&track.playbackDevice);
    ma_device_uninit(&track.playbackDevice);
}

// A newly opened device takes the music up where the clock is. The decoder is
// the main thread's own until the device starts.
bool resumeOnDevice(Soundtrack& track, uint64_t position, SteadyTime now) {
    if (ma_decoder_seek_to_pcm_frame(&track.playbackDecoder, position) != MA_SUCCESS ||
        ma_device_start(&track.playbackDevice) != MA_SUCCESS) {
        ma_device_uninit(&track.playbackDevice);
        return false;
    }
    track.watch.freeRunning = false;
    track.watch.lastPosition = position;
    track.watch.lastMove = now;
    std::fprintf(stderr, "penumbra: the sound plays again, through the default device\n");
    std::fflush(stderr);
    return true;
}

// No device plays: the clock runs on by itself, and the default device is
// opened off the main thread, an attempt at most every kReopenInterval.
uint64_t runWithoutDevice(Soundtrack& track, SteadyTime now) {
    uint64_t position = freeRunningPosition(track.watch, now, track.sampleRate);
    track.position.store(position, std::memory_order_release);
    if (trackEnded(track, position)) return position;
    if (track.reopening.valid()) {
        if (track.reopening.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return position;
        if (track.reopening.get() == MA_SUCCESS && resumeOnDevice(track, position, now)) return position;
    }
    if (now >= track.watch.nextReopen) {
        track.watch.nextReopen = now + kReopenInterval;
        track.reopening = std::async(std::launch::async, [&track] { return openReplacementDevice(track); });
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
    if (!track) return;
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
    uint64_t position = readAudioClock(track);
    // At the end of the track the position stands still, rightly.
    if (trackEnded(track, position)) return position;
    if (deviceLost(track.watch, position, stoppedForGood(track.stream.load(), now), now)) {
        releaseLostDevice(track);
        startFreeRunning(track.watch, position, now);
        track.watch.nextReopen = now;
        std::fprintf(stderr, "penumbra: the sound device was lost; the piece goes on, its sound again once a "
                             "device opens\n");
        std::fflush(stderr);
        return runWithoutDevice(track, now);
    }
    return position;
}

void stopSoundtrack(Soundtrack& track) {
    // A device being opened meanwhile is not waited for: only the main
    // thread starts a device, and it will not now.
    if (ma_device_get_state(&track.playbackDevice) == ma_device_state_started) ma_device_stop(&track.playbackDevice);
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

    result = openPlaybackDevice(track);
    if (result != MA_SUCCESS) {
        return failure(SoundtrackStep::device, result, "no audio playback device");
    }

    // The length query moves the decoder, so it runs before the audio thread
    // starts reading from it.
    result = queryTrackLength(track.playbackDecoder, track.trackLength);
    if (result != MA_SUCCESS) {
        ma_device_uninit(&track.playbackDevice);
        ma_decoder_uninit(&track.playbackDecoder);
        return failure(SoundtrackStep::length, result, "soundtrack length cannot be determined");
    }

    result = ma_device_start(&track.playbackDevice);
    if (result != MA_SUCCESS) {
        ma_device_uninit(&track.playbackDevice);
        ma_decoder_uninit(&track.playbackDecoder);
        return failure(SoundtrackStep::start, result, "audio device would not start");
    }
    track.watch.lastMove = std::chrono::steady_clock::now();
    return SoundtrackStart{};
}
