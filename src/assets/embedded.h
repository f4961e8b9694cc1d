// The constant data linked into the executable: soundtrack, overlays, density
// volume, height maps and the compiled GPU programs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t kSoundtrackSize = 7'700'968;
constexpr size_t kOverlaySize = 1920 * 1080 * 4;           // 8,294,400
constexpr size_t kDensityVolumeSize = 512 * 512 * 512;     // 134,217,728
constexpr size_t kHeightmapSize = 72 * 72;                 // one map
constexpr size_t kHeightmapPairSize = 2 * kHeightmapSize;  // front then back
constexpr int kHeightmapPairCount = 16;
constexpr int kOverlayCount = 13;

// Table entries: 0 soundtrack, 1 + k overlay k, 14 density volume.
constexpr int kAssetTableSize = 15;
constexpr int kSoundtrackEntry = 0;
constexpr int kFirstOverlayEntry = 1;
constexpr int kDensityEntry = 14;
const std::array<const unsigned char*, kAssetTableSize>& assetTable();

const unsigned char* embeddedHeightmapTable();

struct SpirvModule {
    const uint32_t* code;
    size_t size; // bytes
};

// The fifteen GPU programs in pipeline order (modules A to O).
constexpr int kGpuProgramCount = 15;
const std::array<SpirvModule, kGpuProgramCount>& gpuPrograms();

// Throws StartupError when an embedded blob has not the size the code expects
// (a broken build), so that nothing reads past its end.
void checkEmbeddedSizes();
