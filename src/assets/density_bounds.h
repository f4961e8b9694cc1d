// Which cells of the medium grid can skip their reads of the embedded density
// volume: the volume is fixed, so the answer is worked out once at start-up,
// from the volume's bytes, for every cell.
#pragma once

#include <cstdint>
#include <vector>

#include "shaders/shared.h"

// The texels a linearly filtered read may weight at texel coordinates (the
// normalised coordinate times the size, less 0.5) between lo and hi along one
// axis, indices clamped to [0, size - 1] as clamp-to-edge addressing does.
// The driver keeps only subTexelPrecisionBits bits of a coordinate's fraction
// (at least 4, Vulkan's required limit), so a coordinate may move by up to a
// sixteenth of a texel before the footprint is chosen; the range is widened by
// twice that, which also covers the rounding of the coordinate's arithmetic.
struct TexelRange {
    int first;
    int last;
};
constexpr double kFootprintMargin = 0.125; // texels: 2 x 2^-4
// The wobble's reach in texels along y: 0.1 x (a sine + a cosine) of the cube,
// times the read's scale 0.8 and 512 texels, is 81.92; the driver's sines may
// stray a little above 1, which the half texel more takes.
constexpr double kWobbleTexels = 82.5;
TexelRange filterFootprint(double lo, double hi, int size);

// One flag word per cell (index i + 64 j + 4096 k): CELL_DENSITY_FREE where no
// voxel of the cell reads a non-zero density texel, CELL_DENSITY_FREE_ANY_Y
// where that holds whatever the voxel's height, CELL_DENSITY_FREE_WOBBLE where
// it holds for reads moved up or down by the wobble (the wobbling shape reads
// at heights up to 0.2 of the cube from the voxel's: kWobbleTexels).
// density: the 512^3 volume, x fastest.
std::vector<uint32_t> densityFreeCells(const uint8_t* density);

// The animated figure's poses (the heightfield volumes, kFigureSize^3 each,
// x fastest) against the cell grid: per cell, bit CELL_FIGURE_FREE_FIRST + f
// where no figure lookup of the cell's voxels in pose f, the central figure's
// or a copy's (shifted up by 0.01, mirrored and repeated by floorMod(|hc|, 1)),
// can weight a non-zero texel. The bits hold whatever the moment: which poses
// a cell's voxels take at a given T is the cell pass's to decide. Every other
// bit is 0.
constexpr int kFigureSize = 72;
// Margin on a voxel's figure coordinate (1 = the figure's width) for the
// rounding of the GPU's arithmetic, the copies' floorMod and the driver's
// sines: orders of magnitude above it, and a hundredth of a texel.
constexpr double kFigureCoordinateMargin = 1e-4;
static_assert(CELL_FIGURE_FREE_FIRST + HEIGHTFIELD_COUNT <= 32, "the figure's bits fit a flag word");
std::vector<uint32_t> figureFreeCells(const std::vector<const uint8_t*>& poses);
