// Small MP3 streams made in the tests with LAME, in the soundtrack's own
// encoding (44.1 kHz stereo, CBR 320, CRC on every frame, no Xing/Info frame,
// no ID3 tag), and the helpers the tests use to look inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int kFixtureRate = 44100;

// Two channels of samples in [-1, 1], equal lengths.
struct StereoSignal {
    std::vector<float> left;
    std::vector<float> right;
};

// A sine tone on both channels.
StereoSignal toneSignal(double seconds, double hertz, float amplitude);

// Left sweeps up, right sweeps down: unlike a tone, no two stretches of it look
// alike, so a recording can be lined up against it without ambiguity.
StereoSignal sweepSignal(double seconds, float amplitude);

std::vector<uint8_t> encodeMp3(const StereoSignal& signal);

// Byte offsets of the MPEG-1 Layer III frames, found by walking the frame
// headers from the start of the block; stops at the first byte that is not a
// frame header.
std::vector<size_t> mp3FrameOffsets(const std::vector<uint8_t>& bytes);

// The whole stream decoded by miniaudio, interleaved f32, plus its format.
struct DecodedStream {
    std::vector<float> samples;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
};
DecodedStream decodeMp3(const std::vector<uint8_t>& bytes);
