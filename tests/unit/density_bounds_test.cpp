// The cells that may skip their reads of the density volume: the footprint of
// a filtered read with its margin for the driver's rounding, and the per-cell
// flags against the footprints of every voxel of a cell worked out one by one.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "assets/density_bounds.h"

namespace {

struct FootprintCase {
    double lo, hi;
    int first, last;
    const char* why;
};

// A driver keeps at least 4 bits of a coordinate's fraction, so any coordinate
// within a sixteenth of a texel of the range may decide the footprint.
const FootprintCase kFootprints[] = {
    {121.5, 121.5, 121, 122, "midway: the two texels either side"},
    {121.2, 127.6, 121, 128, "a range: from the first's floor to the last's floor + 1"},
    {121.0, 121.3, 120, 122, "on a texel: computed a hair low, the texel below gets a weight"},
    {121.03, 121.3, 120, 122, "within a sixteenth above a texel: may round below it"},
    {120.3, 120.96, 120, 122, "within a sixteenth below a texel: may round up across it"},
    {-0.4, 3.2, 0, 4, "below the first texel: clamped to the edge"},
    {509.7, 511.3, 509, 511, "beyond the last texel: clamped to the edge"},
};

TEST(DensityBounds, FilterFootprintHoldsEveryTexelADriverMayWeight) {
    for (const FootprintCase& c : kFootprints) {
        const TexelRange r = filterFootprint(c.lo, c.hi, 512);
        EXPECT_EQ(r.first, c.first) << c.why;
        EXPECT_EQ(r.last, c.last) << c.why;
    }
}

constexpr int kSize = 512;

// Texels that voxel v's read may weight along one axis, from the GPU's own
// float arithmetic (p = v / 512; ((p or 1 - p) - 0.5) * 0.8 + offset), with no
// margin: the least any sound bound must keep.
void voxelFootprint(int axis, int v, int& first, int& last) {
    const float offsets[3] = {0.6f, 0.5f, 0.3f};
    const float p = float(v) * 0.001953125f;
    const float q = axis == 2 ? 1.0f - p : p;
    const float c = (q - 0.5f) * 0.8f + offsets[axis];
    const float x = c * 512.0f - 0.5f;
    first = std::max(0, std::min(kSize - 1, int(std::floor(x))));
    last = std::max(0, std::min(kSize - 1, int(std::floor(x)) + 1));
}

// Whether any voxel of cell c reaches texel t along one axis (the footprint
// is separable: a cell reads a texel where it does on all three axes).
bool cellReachesAlong(int axis, int c, int t) {
    for (int v = 8 * c; v < 8 * c + 8; ++v) {
        int first, last;
        voxelFootprint(axis, v, first, last);
        if (first <= t && t <= last) return true;
    }
    return false;
}

// The same while the shape wobbles: the reads move up or down by up to 0.2 of
// the cube, 81.92 texels along y.
bool cellReachesWhileWobbling(int c, int t) {
    constexpr double kShift = 0.2 * 0.8 * kSize;
    for (int v = 8 * c; v < 8 * c + 8; ++v) {
        const float p = float(v) * 0.001953125f;
        const double x = double(((p - 0.5f) * 0.8f + 0.5f) * 512.0f - 0.5f);
        const int first = std::max(0, int(std::floor(x - kShift)));
        const int last = std::min(kSize - 1, int(std::floor(x + kShift)) + 1);
        if (first <= t && t <= last) return true;
    }
    return false;
}

struct TexelCase {
    int texel[3];
    const char* where;
};

// Single non-zero texels: inside a cell's footprint, on the edges of two
// cells' footprints, and at the clamped edge of the volume.
const TexelCase kTexels[] = {
    {{300, 250, 200}, "inside the volume"},
    {{108, 57, 350}, "the last texel of the first cells' footprints in x and y"},
    {{114, 120, 351}, "texels shared by neighbouring cells' footprints"},
    {{511, 51, 0}, "the last texel in x, the first in y, and in z the edge the reads clamp to"},
};

TEST(DensityBounds, NoCellWhoseReadsReachANonZeroTexelIsFree) {
    std::vector<uint8_t> volume(size_t(kSize) * kSize * kSize, 0);
    const std::vector<uint32_t> empty = densityFreeCells(volume.data());
    for (uint32_t flag : empty)
        ASSERT_EQ(flag, CELL_DENSITY_FREE | CELL_DENSITY_FREE_ANY_Y | CELL_DENSITY_FREE_WOBBLE);

    for (const TexelCase& t : kTexels) {
        SCOPED_TRACE(t.where);
        const size_t at = size_t(t.texel[0]) + size_t(kSize) * t.texel[1] + size_t(kSize) * kSize * t.texel[2];
        volume[at] = 1;
        const std::vector<uint32_t> flags = densityFreeCells(volume.data());
        volume[at] = 0;
        bool reach[3][CELL_GRID];
        for (int axis = 0; axis < 3; ++axis)
            for (int c = 0; c < CELL_GRID; ++c) reach[axis][c] = cellReachesAlong(axis, c, t.texel[axis]);
        bool anyHeight = false;
        for (int c = 0; c < CELL_GRID; ++c) anyHeight = anyHeight || reach[1][c];
        size_t reaching = 0, free = 0, freeWobbling = 0;
        for (int k = 0; k < CELL_GRID; ++k)
            for (int j = 0; j < CELL_GRID; ++j)
                for (int i = 0; i < CELL_GRID; ++i) {
                    const uint32_t flag = flags[i + size_t(CELL_GRID) * j + size_t(CELL_GRID) * CELL_GRID * k];
                    const bool reaches = reach[0][i] && reach[1][j] && reach[2][k];
                    reaching += reaches;
                    free += (flag & CELL_DENSITY_FREE) != 0;
                    if (reaches) {
                        EXPECT_EQ(flag & CELL_DENSITY_FREE, 0u) << i << "," << j << "," << k;
                    }
                    // Free at any height only where no height of the column reaches it.
                    if (reach[0][i] && reach[2][k] && anyHeight) {
                        EXPECT_EQ(flag & CELL_DENSITY_FREE_ANY_Y, 0u) << i << "," << j << "," << k;
                    }
                    // Free while wobbling only where no height the wobble reaches does.
                    if (reach[0][i] && reach[2][k] && cellReachesWhileWobbling(j, t.texel[1])) {
                        EXPECT_EQ(flag & CELL_DENSITY_FREE_WOBBLE, 0u) << i << "," << j << "," << k;
                    }
                    if (flag & CELL_DENSITY_FREE_ANY_Y) {
                        EXPECT_NE(flag & CELL_DENSITY_FREE_WOBBLE, 0u);
                    }
                    if (flag & CELL_DENSITY_FREE_WOBBLE) {
                        EXPECT_NE(flag & CELL_DENSITY_FREE, 0u);
                    }
                    freeWobbling += (flag & CELL_DENSITY_FREE_WOBBLE) != 0;
                }
        EXPECT_GT(reaching, 0u);
        // Only cells next to the texel lose the skip: at most 3 per axis.
        EXPECT_GE(free, flags.size() - 27);
        // While wobbling, the cells of the texel's columns within 0.2 of the

        EXPECT_GE(freeWobbling, flags.size() - 9 * 24);
    }
}

} // namespace
