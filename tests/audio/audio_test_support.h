// Shared helpers of the audio tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/soundtrack.h"

// The real soundtrack from the generated asset directory (PENUMBRA_ASSET_DIR).
std::vector<uint8_t> readSoundtrackAsset();

// A started Soundtrack that a test can release again. The demo never stops
// playback, but each test does, so that the next one starts from a clean slate.
struct PlayingTrack {
    std::unique_ptr<Soundtrack> track = std::make_unique<Soundtrack>();
    std::vector<uint8_t> bytes;  // the decoder reads from here while playing
    SoundtrackStart start;

    explicit PlayingTrack(std::vector<uint8_t> mp3);
    ~PlayingTrack();
    PlayingTrack(const PlayingTrack&) = delete;
    PlayingTrack& operator=(const PlayingTrack&) = delete;
};
