// Puts the embedded pictures and volumes into their GPU images at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "assets/embedded.h"
#include "gpu/resources.h"

constexpr int kHeightfieldSize = 72;
constexpr size_t kHeightfieldVoxels = 72 * 72 * 72; // 373,248

// Voxel values of a heightfield volume.
constexpr uint8_t kHeightfieldSolid = 255;
constexpr uint8_t kHeightfieldShell = 72;

// Fills all 72^3 voxels from one front/back pair of 72x72 depth maps: 255 inside
// the solid, 72 in the one-voxel shell touching it by face, edge or corner, 0 elsewhere.
void buildHeightfieldVolume(const uint8_t* frontMap, const uint8_t* backMap, uint8_t* voxels);

// The sixteen heightfield volumes (the figure's poses), built on the CPU once at
// start-up from their pairs of depth maps: uploaded, and read for the cells'
// start-up flags.
using HeightfieldVolumes = std::array<std::vector<uint8_t>, kHeightmapPairCount>;
HeightfieldVolumes buildHeightfieldVolumes(const uint8_t* heightmapTable);

// Uploads each volume, waiting for every upload before the next.
std::array<Image, kHeightmapPairCount> uploadHeightfieldVolumes(GpuContext& gpu, const HeightfieldVolumes& volumes);

struct OverlayAndDensityImages {
    std::array<Image, kOverlayCount> overlays;
    Image density;
    Buffer densityFreeCells; // per cell, startUpCellFlags
};

// Per cell, the flags the cell pass reads to skip lookups that can only
// return 0: CELL_DENSITY_FREE* of the density volume and CELL_FIGURE_FREE_FIRST
// + f of the figure's pose f (density_bounds.h). density: the 512^3 volume;
// poses: the heightfield volumes.
std::vector<uint32_t> startUpCellFlags(const uint8_t* density, const HeightfieldVolumes& poses);

// Uploads overlay k (table entry 1 + k) into slot k, then the density volume
// and the cells' start-up flags (startUpCellFlags).
OverlayAndDensityImages uploadOverlaysAndDensity(GpuContext& gpu,
                                                 const std::array<const unsigned char*, kAssetTableSize>& table,
                                                 const HeightfieldVolumes& poses);
