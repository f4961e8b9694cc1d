// The sixteen front/back depth-map pairs of the walking figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "asset_files.h"

using namespace assettest;

namespace {

struct Pose {
    const std::uint8_t* front;
    const std::uint8_t* back;
    int f(int x, int y) const { return front[y * kMap + x]; }
    int b(int x, int y) const { return back[y * kMap + x]; }
    bool inside(int x, int y) const { return front[y * kMap + x] != 255; }
};

Pose pose(int k) {
    const Bytes& maps = asset("heightmaps.r8");
    const std::uint8_t* base = maps.data() + std::size_t(k) * 2 * kMapBytes;
    return {base, base + kMapBytes};
}

int silhouetteArea(const Pose& p) {
    int n = 0;
    for (int y = 0; y < kMap; ++y)
        for (int x = 0; x < kMap; ++x) n += p.inside(x, y);
    return n;
}

// Number of separate runs of silhouette samples along row y.
int runsInRow(const Pose& p, int y) {
    int runs = 0;
    for (int x = 0; x < kMap; ++x)
        if (p.inside(x, y) && (x == 0 || !p.inside(x - 1, y))) ++runs;
    return runs;
}

// Sum of depth differences over both maps (255 counts as a depth outside).
long depthDifference(const Pose& a, const Pose& b) {
    long n = 0;
    for (std::size_t i = 0; i < kMapBytes; ++i)
        n += std::abs(int(a.front[i]) - int(b.front[i])) + std::abs(int(a.back[i]) - int(b.back[i]));
    return n;
}

}  // namespace

TEST(Heightmaps, TableHasSixteenPairsOf72x72) {
    EXPECT_EQ(asset("heightmaps.r8").size(), kHeightmapBytes);
}

TEST(Heightmaps, BordersAreEmptyInEveryMap) {
    ASSERT_EQ(asset("heightmaps.r8").size(), kHeightmapBytes);
    for (int k = 0; k < kPoses; ++k) {
        const Pose p = pose(k);
        for (int i = 0; i < kMap; ++i) {
            for (int row : {0, 1, 71}) {
                EXPECT_EQ(p.f(i, row), 255) << "pose " << k << " front row " << row << " x " << i;
                EXPECT_EQ(p.b(i, row), 255) << "pose " << k << " back row " << row << " x " << i;
            }
            for (int col : {0, 71}) {
                EXPECT_EQ(p.f(col, i), 255) << "pose " << k << " front column " << col << " y " << i;
                EXPECT_EQ(p.b(col, i), 255) << "pose " << k << " back column " << col << " y " << i;
            }
        }
    }
}

TEST(Heightmaps, InsideValuesLieInTheDepthBandAndEncloseASolid) {
    ASSERT_EQ(asset("heightmaps.r8").size(), kHeightmapBytes);
    for (int k = 0; k < kPoses; ++k) {
        const Pose p = pose(k);
        for (int y = 0; y < kMap; ++y) {
            for (int x = 0; x < kMap; ++x) {
                const int f = p.f(x, y), b = p.b(x, y);
                ASSERT_EQ(f == 255, b == 255) << "pose " << k << " silhouettes differ at " << x << "," << y;
                if (f == 255) continue;
                ASSERT_GE(f, 84) << "pose " << k << " at " << x << "," << y;
                ASSERT_LE(f, 247) << "pose " << k << " at " << x << "," << y;
                ASSERT_GE(b, 84) << "pose " << k << " at " << x << "," << y;
                ASSERT_LE(b, 247) << "pose " << k << " at " << x << "," << y;
                // The heightfield builder's own test, in 32-bit floats: the solid
                // starts strictly before it ends, and at least one voxel depth
                // z / 71 falls inside it, so every silhouette column shows.
                const float start = float(f) / 255.0f, end = 1.0f - float(b) / 255.0f;
                ASSERT_LT(start, end) << "pose " << k << " at " << x << "," << y;
                bool voxel = false;
                for (int z = 0; z < kMap && !voxel; ++z) {
                    const float h = float(z) / 71.0f;
                    voxel = h > start && end > h;
                }
                EXPECT_TRUE(voxel) << "pose " << k << " column " << x << "," << y << " holds no voxel";
            }
        }
    }
}

TEST(Heightmaps, EveryPoseIsAStandingFigureWithTheHeadUp) {
    ASSERT_EQ(asset("heightmaps.r8").size(), kHeightmapBytes);
    for (int k = 0; k < kPoses; ++k) {
        const Pose p = pose(k);
        EXPECT_GT(silhouetteArea(p), 500) << "pose " << k;
        int top = -1, bottom = kMap;
        for (int y = 0; y < kMap; ++y)
            for (int x = 0; x < kMap; ++x)
                if (p.inside(x, y)) {
                    top = std::max(top, y);
                    bottom = std::min(bottom, y);
                }
        EXPECT_GE(top - bottom, 55) << "pose " << k << ": a standing figure fills the height";
        // Head at high y: the top rows are one narrow run; two legs at shin height.
        int headWidth = 0;
        for (int x = 0; x < kMap; ++x) headWidth += p.inside(x, top - 2);
        EXPECT_EQ(runsInRow(p, top - 2), 1) << "pose " << k;
        EXPECT_LE(headWidth, 12) << "pose " << k;
        EXPECT_EQ(runsInRow(p, bottom + 10), 2) << "pose " << k << ": two legs";
    }
}

TEST(Heightmaps, PosesFormASmoothLoop) {
    ASSERT_EQ(asset("heightmaps.r8").size(), kHeightmapBytes);
    long neighbours = 0, apart = 0, largestStep = 0;
    for (int k = 0; k < kPoses; ++k) {
        const Pose a = pose(k), next = pose((k + 1) % kPoses);
        int changed = 0;
        for (std::size_t i = 0; i < kMapBytes; ++i)
            changed += a.front[i] != next.front[i] || a.back[i] != next.back[i];
        EXPECT_GT(changed, 20) << "poses " << k << " and " << (k + 1) % kPoses << " are alike";
        const long step = depthDifference(a, next);
        if (k < kPoses - 1) largestStep = std::max(largestStep, step);
        neighbours += step;
        apart += depthDifference(a, pose((k + 3) % kPoses));
    }
    // Neighbouring poses are closer, on average, than poses three apart, and the
    // seam from pose 15 back to pose 0 is no bigger a step than the others.
    EXPECT_LT(2 * neighbours, apart);
    EXPECT_LE(depthDifference(pose(kPoses - 1), pose(0)), largestStep * 3 / 2);
}
