#include "audio_test_support.h"
#include "test_paths.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

std::vector<uint8_t> readSoundtrackAsset() {
    const std::string path = testAssetDir() + "/soundtrack.mp3";
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        throw std::runtime_error("cannot open " + path);
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    std::fclose(f);
    return bytes;
}

PlayingTrack::PlayingTrack(std::vector<uint8_t> mp3) : bytes(std::move(mp3)) {
    start = startSoundtrack(*track, bytes.data(), bytes.size());
}

PlayingTrack::~PlayingTrack() {
    switch (start.failedStep) {
    case SoundtrackStep::none:
        // Devices being opened or released off the main thread use the record meanwhile.
        closeSoundtrack(*track);
        break;
    case SoundtrackStep::device:
        ma_decoder_uninit(&track->playbackDecoder);  // left open on this failure
        break;
    default:
        break;  // released by startSoundtrack, or never made
    }
}
