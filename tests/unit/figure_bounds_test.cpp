// The figure's start-up flags (figureFreeCells) against the lookups of every
// voxel of a cell worked out one by one, in the cell pass's float arithmetic:
// the central figure's and the copies' (shifted, mirrored, repeated), in every
// pose, on the demo's own poses and on single non-zero texels at the edges
// where the copies' floorMod wraps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "assets/density_bounds.h"
#include "assets/embedded.h"
#include "assets/uploads.h"

namespace {

constexpr int N = kFigureSize;

// GLSL's mod(x, 1.0): x - floor(x).
float floorModOne(float x) { return x - std::floor(x); }

// The texels (x + N (y + N z)) a linear lookup at hc weights, before any
// margin for the driver's rounding: floor(u) and floor(u) + 1 per axis,
// u = hc N - 0.5, clamped to the edge.
void addFootprint(float hx, float hy, float hz, std::vector<int>& texels) {
    int first[3], last[3];
    const float h[3] = {hx, hy, hz};
    for (int a = 0; a < 3; ++a) {
        const int t = int(std::floor(h[a] * float(N) - 0.5f));
        first[a] = std::clamp(t, 0, N - 1);
        last[a] = std::clamp(t + 1, 0, N - 1);
    }
    for (int z = first[2]; z <= last[2]; ++z)
        for (int y = first[1]; y <= last[1]; ++y)
            for (int x = first[0]; x <= last[0]; ++x) texels.push_back(x + N * (y + N * z));
}

bool within(float c) { return 0.0f <= c && c <= 1.0f; }

// Every texel some voxel of cell (i, j, k) may look up in any pose at any
// moment: the central figure's lookup (hc within [0, 1]) and, where hc leaves
// [0, 1] in x or z, the copy's (y + 0.01 within [0, 1], then floorMod(|hc|, 1)).
std::vector<int> cellLookups(int i, int j, int k) {
    std::vector<int> texels;
    for (int z = 8 * k; z < 8 * k + 8; ++z)
        for (int y = 8 * j; y < 8 * j + 8; ++y)
            for (int x = 8 * i; x < 8 * i + 8; ++x) {
                float hc[3];
                const int v[3] = {x, y, z};
                for (int a = 0; a < 3; ++a) {
                    const float p = float(v[a]) * 0.001953125f;
                    hc[a] = std::fma(p - 0.5f, 5.5555553f, 0.5f) + (a == 1 ? 0.464f : 0.0f);
                }
                if (within(hc[0]) && within(hc[1]) && within(hc[2])) addFootprint(hc[0], hc[1], hc[2], texels);
                if (!within(hc[0]) || !within(hc[2])) {
                    const float shiftedY = hc[1] + 0.01f;
                    if (!within(shiftedY)) continue;
                    const float cx = floorModOne(std::fabs(hc[0]));
                    const float cy = floorModOne(std::fabs(shiftedY));
                    const float cz = floorModOne(std::fabs(hc[2]));
                    if (within(cx) && within(cy) && within(cz)) addFootprint(cx, cy, cz, texels);
                }
            }
    std::sort(texels.begin(), texels.end());
    texels.erase(std::unique(texels.begin(), texels.end()), texels.end());
    return texels;
}

struct SampledCell {
    int i, j, k;
    std::vector<int> texels;
};

// Every cell across x of rows through the mirrored, wrapped and central parts
// of the copies in z, at heights across the figure's band and just beyond it.
const std::vector<SampledCell>& sampledCells() {
    static const std::vector<SampledCell> cells = [] {
        std::vector<SampledCell> result;
        for (int k : {0, 4, 13, 26, 29, 32, 37, 50, 63})
            for (int j : {19, 20, 23, 26, 29, 32, 33})
                for (int i = 0; i < CELL_GRID; ++i) result.push_back({i, j, k, cellLookups(i, j, k)});
        return result;
    }();
    return cells;
}

size_t cellIndex(int i, int j, int k) { return size_t(i) + size_t(CELL_GRID) * (j + size_t(CELL_GRID) * k); }

// Checks every sampled cell's flags against its lookups; returns how many
// (cell, pose) pairs with lookups are free.
size_t expectFlagsHoldTheLookups(const std::vector<const uint8_t*>& poses, const std::vector<uint32_t>& flags) {
    size_t freeWithLookups = 0;
    for (const SampledCell& c : sampledCells()) {
        const uint32_t flag = flags[cellIndex(c.i, c.j, c.k)];
        for (size_t f = 0; f < poses.size(); ++f) {
            const bool free = (flag >> (CELL_FIGURE_FREE_FIRST + f) & 1u) != 0;
            const auto nonZero = std::find_if(c.texels.begin(), c.texels.end(),
                                              [&](int t) { return poses[f][t] != 0; });
            if (free) {
                EXPECT_EQ(nonZero, c.texels.end())
                    << "cell " << c.i << "," << c.j << "," << c.k << " pose " << f << " reads texel "
                    << (nonZero == c.texels.end() ? -1 : *nonZero) << " yet is flagged free";
                freeWithLookups += !c.texels.empty();
            }
        }
    }
    return freeWithLookups;
}

} // namespace

TEST(FigureBounds, NoPoseFlaggedFreeWhereALookupReachesANonZeroTexel) {
    std::vector<std::vector<uint8_t>> volumes(kHeightmapPairCount, std::vector<uint8_t>(kHeightfieldVoxels));
    std::vector<const uint8_t*> poses;
    for (int k = 0; k < kHeightmapPairCount; ++k) {
        const uint8_t* pair = embeddedHeightmapTable() + kHeightmapPairSize * k;
        buildHeightfieldVolume(pair, pair + kHeightmapSize, volumes[k].data());
        poses.push_back(volumes[k].data());
    }
    const std::vector<uint32_t> flags = figureFreeCells(poses);
    size_t withLookups = 0;
    for (const SampledCell& c : sampledCells()) withLookups += !c.texels.empty();
    const size_t freeWithLookups = expectFlagsHoldTheLookups(poses, flags);
    std::printf("sampled cells with figure lookups: %zu of %zu; (cell, pose) pairs of them flagged free: %zu of %zu\n",
                withLookups, sampledCells().size(), freeWithLookups, withLookups * poses.size());
    // The figure fills a small part of its box: most lookups read only zeros.
    EXPECT_GT(freeWithLookups, withLookups * poses.size() / 3);
    // No other bits are set, and cells far above the figure are free in every pose.
    for (uint32_t flag : flags) ASSERT_EQ(flag & ~(((1u << HEIGHTFIELD_COUNT) - 1u) << CELL_FIGURE_FREE_FIRST), 0u);
    EXPECT_EQ(flags[cellIndex(5, 60, 7)], ((1u << HEIGHTFIELD_COUNT) - 1u) << CELL_FIGURE_FREE_FIRST);
}

// One non-zero texel in pose 3 of otherwise empty poses: at the corners and
// edges where the copies' mirror and floorMod(|hc|, 1) land (0 and 1), and inside.
TEST(FigureBounds, SingleTexelsAtTheWrappedEdges) {
    const struct {
        int x, y, z;
        const char* where;
    } cases[] = {
        {0, 33, 0, "x = z = 0: the mirror's seam and where 1 wraps to 0"},
        {N - 1, 33, N - 1, "x = z = 71: just below the wrap"},
        {0, 0, 36, "the lowest texel at the seam in x"},
        {36, N - 1, N - 1, "the top texel, the last in z"},
        {20, 33, 2, "inside"},
    };
    std::vector<uint8_t> empty(kHeightfieldVoxels, 0), single(kHeightfieldVoxels, 0);
    std::vector<const uint8_t*> poses(HEIGHTFIELD_COUNT, empty.data());
    poses[3] = single.data();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const size_t at = size_t(c.x) + size_t(N) * (c.y + size_t(N) * c.z);
        single[at] = 255;
        const std::vector<uint32_t> flags = figureFreeCells(poses);
        expectFlagsHoldTheLookups(poses, flags);
        single[at] = 0;
        size_t busy = 0, reaching = 0;
        for (uint32_t flag : flags) busy += (flag >> (CELL_FIGURE_FREE_FIRST + 3) & 1u) == 0;
        for (const SampledCell& s : sampledCells())
            reaching += std::binary_search(s.texels.begin(), s.texels.end(), int(at));
        EXPECT_GT(reaching, 0u);
        // Only cells around the texel's copies lose the flag, and only in its pose.
        EXPECT_LT(busy, flags.size() / 50);
        for (uint32_t flag : flags) ASSERT_EQ(flag | (1u << (CELL_FIGURE_FREE_FIRST + 3)), ((1u << HEIGHTFIELD_COUNT) - 1u) << CELL_FIGURE_FREE_FIRST);
    }
}
