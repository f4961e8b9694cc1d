// Shared sizes and entry points of the asset generator. Each asset comes from one
// function that depends on nothing but its own code, so the same bytes come out on
// every run and the assets can be built on separate threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace assetgen {

using Bytes = std::vector<std::uint8_t>;

constexpr int kOverlayWidth = 1920;
constexpr int kOverlayHeight = 1080;
constexpr int kOverlayCount = 13;
constexpr std::size_t kOverlayBytes = std::size_t(kOverlayWidth) * kOverlayHeight * 4;

constexpr int kVolumeSize = 512;
constexpr std::size_t kDensityBytes = std::size_t(kVolumeSize) * kVolumeSize * kVolumeSize;

constexpr int kMapSize = 72;
constexpr int kPoseCount = 16;
constexpr std::size_t kMapBytes = std::size_t(kMapSize) * kMapSize;
constexpr std::size_t kHeightmapBytes = kPoseCount * 2 * kMapBytes;

constexpr int kSampleRate = 44100;
constexpr int kSamplesPerFrame = 1152;
constexpr int kSoundtrackFrames = 7370;
constexpr std::size_t kId3TagBytes = 70;
constexpr std::size_t kSoundtrackBytes = 7700968;
// LAME writes ceil(N / 1152) + 1 frames for N input samples per channel.
constexpr std::size_t kEncoderInputSamples = std::size_t(kSoundtrackFrames - 1) * kSamplesPerFrame;
// A decoder plays the encoder's input this many samples late; the encoder is fed
// the music from this sample on so that music sample 0 is heard at time 0.
constexpr std::size_t kDecoderDelay = 1105;
constexpr std::size_t kMusicSamples = kEncoderInputSamples + kDecoderDelay;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Stereo music in floats, interleaved left/right, kMusicSamples frames, mastered.
std::vector<float> renderMusic();
// The whole soundtrack file: ID3 tag and exactly kSoundtrackFrames MPEG frames.
Bytes encodeSoundtrack(const std::vector<float>& music);
// Overlay k (0..12): 1920 x 1080 straight-alpha RGBA8, row 0 first.
Bytes makeOverlay(int k);
Bytes makeDensityVolume();
Bytes makeHeightmaps();

}  // namespace assetgen
