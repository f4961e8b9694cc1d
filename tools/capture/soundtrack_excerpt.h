// The embedded soundtrack as the demo hears it, decoded by the demo's own
// decoder (miniaudio). The demo's clock is that decoder's cursor, so demo time T
// is decoded sample round(T * sampleRate): cutting the decoded stream there puts
// the music exactly where the pictures are, decoder delay included.
#pragma once

#include <cstdint>
#include <vector>

struct SoundtrackFormat {
    uint64_t lengthFrames = 0; // PCM frames, as the demo measures the track
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    double seconds() const { return sampleRate ? double(lengthFrames) / sampleRate : 0.0; }
};

// Measures the embedded track. Throws CaptureError when it cannot be decoded.
SoundtrackFormat measureSoundtrack();

// The PCM frame the demo plays at demo time T.
uint64_t soundtrackFrameAt(double T, uint32_t sampleRate);

// What the demo plays from demo time `from` to `to`: decoded frames
// [soundtrackFrameAt(from), soundtrackFrameAt(to)) as interleaved 32-bit floats,
// clipped to the track's end; format receives the stream's. Throws CaptureError.
std::vector<float> decodeSoundtrack(double from, double to, SoundtrackFormat& format);
