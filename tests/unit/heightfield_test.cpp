// The CPU heightfield builder on small constructed depth-map pairs.
#include <gtest/gtest.h>

#include <vector>

#include "assets/uploads.h"

namespace {

constexpr int N = 72;

struct Maps {
    std::vector<uint8_t> front = std::vector<uint8_t>(N * N, 255);
    std::vector<uint8_t> back = std::vector<uint8_t>(N * N, 255);
    void column(int x, int y, uint8_t f, uint8_t b) {
        front[N * y + x] = f;
        back[N * y + x] = b;
    }
    std::vector<uint8_t> build() const {
        std::vector<uint8_t> voxels(kHeightfieldVoxels, 0xAB); // every byte must be written
        buildHeightfieldVolume(front.data(), back.data(), voxels.data());
        return voxels;
    }
};

uint8_t at(const std::vector<uint8_t>& v, int x, int y, int z) { return v[x + N * y + N * N * z]; }

} // namespace

TEST(Heightfield, ColumnIsSolidBetweenFrontAndBackDepth) {
    Maps maps;
    maps.column(30, 40, 100, 120); // depths 0.392 to 0.529
    auto v = maps.build();
    for (int z = 0; z < N; ++z) {
        uint8_t expected = (z >= 28 && z <= 37) ? 255 : (z == 27 || z == 38) ? 72 : 0;
        EXPECT_EQ(at(v, 30, 40, z), expected) << "z " << z;
    }
    // Neighbouring columns (face, edge and corner neighbours) carry the shell from 27 to 38.
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0) continue;
            for (int z = 0; z < N; ++z)
                EXPECT_EQ(at(v, 30 + dx, 40 + dy, z), (z >= 27 && z <= 38) ? 72 : 0)
                    << dx << "," << dy << " z " << z;
        }
    EXPECT_EQ(at(v, 32, 40, 30), 0) << "two columns away is untouched";
}

TEST(Heightfield, OnlyValuesZeroShellAndSolidAndEveryVoxelWritten) {
    Maps maps;
    for (int y = 10; y < 60; ++y)
        for (int x = 20; x < 50; ++x) maps.column(x, y, static_cast<uint8_t>(84 + (x * 7 + y) % 40), 100);
    auto v = maps.build();
    for (uint8_t value : v) ASSERT_TRUE(value == 0 || value == 72 || value == 255) << int(value);
}

TEST(Heightfield, EmptyMarkerInEitherMapEmptiesTheColumn) {
    Maps maps;
    maps.column(10, 10, 255, 50);
    maps.column(12, 10, 50, 255);
    auto v = maps.build();
    for (int z = 0; z < N; ++z) {
        EXPECT_EQ(at(v, 10, 10, z), 0);
        EXPECT_EQ(at(v, 12, 10, z), 0);
    }
}

TEST(Heightfield, ShellTouchesByCornerAndNothingWrapsAtFaces) {
    // A solid column at x = 0, y = 0 near the front: its shell must not appear on
    // the opposite faces (x = 71 or y = 71).
    Maps maps;
    maps.column(0, 0, 30, 30);
    maps.column(71, 71, 30, 30);
    auto v = maps.build();
    ASSERT_EQ(at(v, 0, 0, 36), 255);
    EXPECT_EQ(at(v, 1, 1, 36), 72) << "corner neighbour in the plane";
    for (int z = 0; z < N; ++z) {
        EXPECT_EQ(at(v, 71, 0, z), 0) << "no wrap in x, z " << z;
        EXPECT_EQ(at(v, 0, 71, z), 0) << "no wrap in y, z " << z;
        EXPECT_EQ(at(v, 70, 0, z), 0) << "z " << z;
    }
    // The solid starts above 30/255 depth: the voxel diagonally before its first
    // solid voxel, touching it only at a corner, is shell.
    int first = 0;
    while (at(v, 0, 0, first) != 255) ++first;
    EXPECT_EQ(at(v, 1, 1, first - 1), 72);
    EXPECT_EQ(at(v, 2, 2, first - 1), 0);
}

TEST(Heightfield, FirstAndLastSlicesNeverHoldSolid) {
    Maps maps;
    for (int y = 2; y < 70; ++y)
        for (int x = 1; x < 71; ++x) maps.column(x, y, 0, 0); // solid across the whole depth
    auto v = maps.build();
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            EXPECT_NE(at(v, x, y, 0), 255);
            EXPECT_NE(at(v, x, y, 71), 255);
        }
    EXPECT_EQ(at(v, 5, 5, 0), 72);
    EXPECT_EQ(at(v, 5, 5, 1), 255);
    EXPECT_EQ(at(v, 5, 5, 70), 255);
}

TEST(Heightfield, DepthExactlyOnTheSurfaceIsEmpty) {
    // f = 0: H must be strictly greater than 0, so slice 0 is empty even with f = 0.
    // b chosen so that 1 - b/255 equals H = 71/71 = 1 exactly: b = 0 gives 1 - 0 = 1 > H fails at z = 71.
    Maps maps;
    maps.column(36, 36, 0, 0);
    auto v = maps.build();
    EXPECT_EQ(at(v, 36, 36, 0), 72);
    EXPECT_EQ(at(v, 36, 36, 71), 72);
}
