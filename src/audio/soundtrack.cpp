#include "audio/soundtrack.h"

#include <cstdio>

#if defined(__linux__)
#include <dlfcn.h>
#endif

// The main thread must never see a half-written position.
static_assert(std::atomic<uint64_t>::is_always_lock_free);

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
    track.deviceStopped.store(false);
    return ma_device_init(nullptr, &config, &track.playbackDevice);
}

// The device is gone. Released first, so that its thread can no longer read
// the decoder; then the default device once more, which takes the track up
// at the decoder's cursor, the current position. Otherwise the steady clock
// carries the piece on from there.
void replaceLostDevice(Soundtrack& track, uint64_t position) {
    // Stopped first: that wakes the device's thread even where its back-end
    // waits for a server that will never answer (release alone would not).
    ma_device_stop(&track.playbackDevice);
    ma_device_uninit(&track.playbackDevice);
    bool reopened = false;
    if (!track.watch.reopenTried) {
        track.watch.reopenTried = true;
        if (openPlaybackDevice(track) == MA_SUCCESS) {
            reopened = ma_device_start(&track.playbackDevice) == MA_SUCCESS;
            if (!reopened) ma_device_uninit(&track.playbackDevice);
        }
    }
    SteadyTime now = std::chrono::steady_clock::now();
    if (reopened) {
        track.watch.lastPosition = readAudioClock(track);
        track.watch.lastMove = now;
    } else {
        startFreeRunning(track.watch, position, now);
    }
    std::fprintf(stderr, "penumbra: the sound device was lost; %s\n",
                 reopened ? "playing on through the default device" : "the piece goes on without sound");
    std::fflush(stderr);
}

} // namespace

void onDeviceNotification(const ma_device_notification* notification) {
    auto* track = static_cast<Soundtrack*>(notification->pDevice->pUserData);
    if (track && notification->type == ma_device_notification_type_stopped) track->deviceStopped.store(true);
}

bool deviceLost(ClockWatch& watch, uint64_t position, bool stopped, SteadyTime now) {
    if (position != watch.lastPosition) {
        watch.lastPosition = position;
        watch.lastMove = now;
    }
    return stopped || now - watch.lastMove >= kSilentDeviceLimit;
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
    if (track.watch.freeRunning) {
        uint64_t position = freeRunningPosition(track.watch, now, track.sampleRate);
        track.position.store(position, std::memory_order_release);
        return position;
    }
    uint64_t position = readAudioClock(track);
    // At the end of the track the position stands still, rightly.
    if (trackEnded(track, position)) return position;
    if (deviceLost(track.watch, position, track.deviceStopped.load(std::memory_order_acquire), now)) {
        replaceLostDevice(track, position);
        return readAudioClock(track);
    }
    return position;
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
