// Access to the generated assets for the asset tests: the directory comes from
// PENUMBRA_ASSET_DIR (set by ctest to <build>/assets); each file is read once per
// test process.
#pragma once

#include "test_paths.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace assettest {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kSoundtrackBytes = 7700968;
constexpr int kSoundtrackFrames = 7370;
constexpr int kOverlayWidth = 1920;
constexpr int kOverlayHeight = 1080;
constexpr std::size_t kOverlayBytes = std::size_t(kOverlayWidth) * kOverlayHeight * 4;
constexpr int kVolume = 512;
constexpr std::size_t kDensityBytes = std::size_t(kVolume) * kVolume * kVolume;
constexpr int kMap = 72;
constexpr int kPoses = 16;
constexpr std::size_t kMapBytes = std::size_t(kMap) * kMap;
constexpr std::size_t kHeightmapBytes = kPoses * 2 * kMapBytes;

inline Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The named file of the asset directory, cached for the process.
inline const Bytes& asset(const std::string& name) {
    static std::map<std::string, Bytes> cache;
    auto it = cache.find(name);
    if (it == cache.end())
        it = cache.emplace(name, readFile(testAssetDir() + "/" + name)).first;
    return it->second;
}

inline std::string overlayName(int k) {
    return std::string("overlay") + (k < 10 ? "0" : "") + std::to_string(k) + ".rgba";
}

}  // namespace assettest
