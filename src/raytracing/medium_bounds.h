// The noise floors of the medium samples' bounds: the noise volume is made
// once, on the GPU, at start-up, so its floors are worked out once from its
// bytes, right after it. (The per-brick medium bounds are made every frame by
// the cell and medium bounds passes.)
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/resources.h"
#include "shaders/shared.h"

constexpr size_t kNoiseFloorEntries = size_t(NOISE_FLOOR_GRID) * NOISE_FLOOR_GRID * NOISE_FLOOR_GRID;

// A linear read at texel coordinate c (the normalised coordinate times
// NOISE_SIZE, less 0.5) weights texels floor(c) and floor(c) + 1 on each axis
// by the fraction of c; the driver may move c by a sixteenth of a texel first
// (it keeps at least 4 bits of the fraction: subTexelPrecisionBits, Vulkan's
// least). So the read is the volume's trilinear interpolation at a point
// within that sixteenth of c. Entry j (x fastest, wrapping as the repeat
// sampler does) covers c in [j, j + 1) / NOISE_FLOOR_PER_TEXEL on each axis:
// it holds, in 255ths and rounded down, a value no interpolation over that
// stretch widened by kNoiseFloorMargin falls below. noise: the NOISE_SIZE^3
// volume, x fastest.
constexpr double kNoiseFloorMargin = BOUND_FOOTPRINT_MARGIN;
std::vector<uint8_t> noiseFloors(const uint8_t* noise);

// The least of the floors (kNoiseFloorEntries, as noiseFloors makes them) over
// windows of `window` entries per axis, wrapping: entry j (x fastest) covers
// entries j to j + window - 1 on each axis. What settles a whole block of
// voxels with one lookup per noise (shared.h).
std::vector<uint8_t> noiseFloorWindowMinima(const std::vector<uint8_t>& floors, int window);

// The floors buffer's contents: the floors, then the window minima of a
// block's coarse and of its fine reads (NOISE_FLOOR_BYTES in all).
std::vector<uint8_t> noiseFloorTables(const uint8_t* noise);

// Reads the noise volume back, works out its floors and fills the floors buffer
// with noiseFloorTables, waiting for each step. The command buffer is
// not begun on entry and is left not begun.
void fillNoiseFloors(GpuContext& gpu, const Image& noise, const Buffer& floors);
