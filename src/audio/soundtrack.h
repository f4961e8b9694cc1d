// Soundtrack playback and the audio clock.
//
// The embedded MP3 stream is decoded by miniaudio and pulled by the playback
// device's own thread through onAudioData. The number of PCM frames handed to
// the device so far is the demo's clock: the callback publishes it as one
// atomic 64-bit value after every read, and the main thread reads only that.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <miniaudio.h>

struct Soundtrack {
    ma_decoder playbackDecoder;
    ma_device playbackDevice;
    // Length of the stream in PCM frames at the decoder's output rate.
    uint64_t trackLength = 0;
    // The decoder's output rate, which the device plays at unconverted.
    uint32_t sampleRate = 0;
    // Decoder cursor in PCM frames as of the callback's last read.
    std::atomic<uint64_t> position{0};

    Soundtrack() = default;
    // The running device's user data points at this record, so it never moves.
    Soundtrack(const Soundtrack&) = delete;
    Soundtrack& operator=(const Soundtrack&) = delete;
};

// Which step of starting playback failed.
enum class SoundtrackStep {
    none,    // playback is running
    decode,  // ma_decoder_init_memory
    device,  // ma_device_init
    length,  // length query, or rewinding the decoder after it
    start,   // ma_device_start
};

struct SoundtrackStart {
    SoundtrackStep failedStep = SoundtrackStep::none;
    ma_result code = MA_SUCCESS;  // miniaudio's result for the failed step
    const char* message = nullptr;  // one line for the user; null on success

    bool ok() const { return failedStep == SoundtrackStep::none; }
};

// Decodes the MP3 block at data (which must outlive playback), opens the
// default playback device in the decoder's own format, measures the track and
// starts playing. On failure the device and the decoder are left as follows:
// decode failed: nothing was made; device failed: the decoder stays open;
// length or start failed: both are released.
SoundtrackStart startSoundtrack(Soundtrack& track, const void* data, size_t size);

// Length of the decoder's stream in PCM frames, leaving the decoder at frame 0.
// A stream that measures 0 frames counts as a failure (MA_INVALID_DATA): the
// MP3 back-end reports a failed measurement that way. Must not run while
// another thread reads from the decoder.
ma_result queryTrackLength(ma_decoder& decoder, uint64_t& length);

// Playback position in PCM frames; safe to call from any thread.
inline uint64_t readAudioClock(const Soundtrack& track) {
    return track.position.load(std::memory_order_acquire);
}

// Seconds as a 32-bit float: the exact quotient in double, then the nearest float.
inline float demoTimeFromPosition(uint64_t position, uint32_t sampleRate) {
    return static_cast<float>(static_cast<double>(position) / static_cast<double>(sampleRate));
}

inline bool trackEnded(const Soundtrack& track, uint64_t position) {
    return position >= track.trackLength;
}

// The device's data callback; user data is the Soundtrack. Exposed for tests.
void onAudioData(ma_device* device, void* output, const void* input, ma_uint32 frameCount);
