// Statistics of the embedded 512^3 density volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "asset_files.h"

using namespace assettest;

namespace {

// Scans the 512^3 density file once into counts, ranges and histograms, then checks them against
// the shape the volume must have. The tests share one cached DensityStats, so the full scan runs
// once per process, on the first call to stats(). Tests that read it assert the file size first,
// because for a wrong size it holds only the starting values. Those ranges start inverted (minimum
// 256, maximum -1), so the first non-zero texel sets both ends.
struct DensityStats {
    std::size_t nonZero = 0;
    int minValue = 256, maxValue = -1;
    int minY = kVolume, maxY = -1, minZ = kVolume, maxZ = -1;
    std::array<std::size_t, kVolume> perX{};
    std::array<std::size_t, kVolume> perZ{};
};

const DensityStats& stats() {
    static const DensityStats s = [] {
        DensityStats r;
        const Bytes& v = asset("density.r8");
        // Keeps the row pointers below from running past a short file; the untouched result is
        // cached like a full one.
        if (v.size() != kDensityBytes) return r;
        for (int z = 0; z < kVolume; ++z)
            for (int y = 0; y < kVolume; ++y) {
                // x varies fastest, then y, then z, and 262144 is 512 * 512. Texel (1, 2, 3) is
                // byte 3 * 262144 + 2 * 512 + 1 = 787457.
                const std::uint8_t* row = v.data() + std::size_t(z) * 262144 + std::size_t(y) * 512;
                for (int x = 0; x < kVolume; ++x) {
                    const int value = row[x];
                    if (value == 0) continue;
                    ++r.nonZero;
                    r.minValue = std::min(r.minValue, value);
                    r.maxValue = std::max(r.maxValue, value);
                    r.minY = std::min(r.minY, y);
                    r.maxY = std::max(r.maxY, y);
                    r.minZ = std::min(r.minZ, z);
                    r.maxZ = std::max(r.maxZ, z);
                    ++r.perX[std::size_t(x)];
                    ++r.perZ[std::size_t(z)];
                }
            }
        return r;
    }();
    return s;
}

}  // namespace

TEST(Density, VolumeIs512Cubed) { EXPECT_EQ(asset("density.r8").size(), kDensityBytes); }

TEST(Density, AboutThreeTenthsOfAPercentIsOccupied) {
    ASSERT_EQ(asset("density.r8").size(), kDensityBytes);
    const double share = double(stats().nonZero) / double(kDensityBytes);
    // Of 134,217,728 texels these limits admit 295,280 to 536,870 non-zero ones.
    EXPECT_GT(share, 0.0022);
    EXPECT_LT(share, 0.0040);
}

TEST(Density, OccupiedValuesRangeFrom32To255) {
    ASSERT_EQ(asset("density.r8").size(), kDensityBytes);
    EXPECT_GE(stats().minValue, 32);
    EXPECT_LE(stats().minValue, 40) << "soft rims reach down to the lowest value";
    EXPECT_EQ(stats().maxValue, 255);
}

TEST(Density, ShapeStaysWithinItsRowsAndSlices) {
    ASSERT_EQ(asset("density.r8").size(), kDensityBytes);
    const DensityStats& s = stats();
    EXPECT_GE(s.minY, 143);
    EXPECT_LE(s.maxY, 368);
    EXPECT_GE(s.minZ, 35);
    EXPECT_LE(s.maxZ, 476);
    // ... and uses most of that room.
    EXPECT_LE(s.minY, 160);
    EXPECT_GE(s.maxY, 350);
    EXPECT_LE(s.minZ, 60);
    EXPECT_GE(s.maxZ, 450);
}

TEST(Density, ShapeSpansEveryColumnOfX) {
    ASSERT_EQ(asset("density.r8").size(), kDensityBytes);
    for (int x = 0; x < kVolume; ++x) EXPECT_GT(stats().perX[std::size_t(x)], 0u) << "x = " << x;
}

TEST(Density, ShapeIsSpreadInDepthNotASingleSlab) {
    // Revealed slice by slice from one face, the shape must keep appearing: no
    // eighth of its depth range may hold more than a third of it.
    ASSERT_EQ(asset("density.r8").size(), kDensityBytes);
    const DensityStats& s = stats();
    const int span = s.maxZ - s.minZ + 1;
    for (int part = 0; part < 8; ++part) {
        std::size_t n = 0;
        // Multiplying before dividing lets neighbouring parts share a boundary, so no slice is
        // skipped or counted twice. A span of 442 gives offsets 0, 55, 110 and so on, and the last
        // part ends just after maxZ.
        for (int z = s.minZ + part * span / 8; z < s.minZ + (part + 1) * span / 8; ++z) n += s.perZ[std::size_t(z)];
        EXPECT_GT(n, 0u) << "eighth " << part;
        EXPECT_LT(n, s.nonZero / 3) << "eighth " << part;
    }
}
