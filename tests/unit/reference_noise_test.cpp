// The noise volume reference: hash, fade, periodicity and the value distribution.
#include <gtest/gtest.h>

#include <algorithm>

#include "reference.h"

using namespace reference;

TEST(ReferenceNoise, LatticeHashAndGradientsAreExact) {
    // Expected values worked out with 64-bit integers modulo 2^32.
    struct Case {
        uint32_t m[3];
        uint32_t n;
        float g[3];
    };
    const Case cases[] = {
        {{0, 0, 0}, 0u, {-1.0f, -1.0f, -1.0f}},
        {{1, 0, 0}, 1597334673u, {-0.17542719841003418f, -0.5639864206314087f, 0.3655397891998291f}},
        {{0, 1, 0}, 3812015801u, {-0.5639864206314087f, -0.7958028316497803f, -0.21791315078735352f}},
        {{3, 5, 7}, 3792576855u, {0.4924886226654053f, -0.9507243633270264f, -0.3402218818664551f}},
        {{31, 0, 31}, 3020078318u, {-0.07324278354644775f, -0.9812264442443848f, -0.4503977298736572f}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(noiseLatticeHash(c.m[0], c.m[1], c.m[2]), c.n);
        const vec3 g = noiseGradient(c.m[0], c.m[1], c.m[2]);
        EXPECT_EQ(g.x, c.g[0]);
        EXPECT_EQ(g.y, c.g[1]);
        EXPECT_EQ(g.z, c.g[2]);
    }
}

TEST(ReferenceNoise, FadeIsTheQuintic) {
    EXPECT_EQ(noiseFade(0.0f), 0.0f);
    EXPECT_EQ(noiseFade(1.0f), 1.0f);
    EXPECT_EQ(noiseFade(0.5f), 0.5f);
    const float f = 0.25f;
    EXPECT_NEAR(noiseFade(f), 6 * f * f * f * f * f - 15 * f * f * f * f + 10 * f * f * f, 1e-7f);
}

TEST(ReferenceNoise, OriginVoxelIsZero) {
    EXPECT_EQ(noiseVolumeValue(0, 0, 0), 0.0f);
    EXPECT_EQ(noiseVolumeByte(0, 0, 0), 0);
}

TEST(ReferenceNoise, OctavesVanishOnTheirLattice) {
    // Every voxel whose coordinates are multiples of 32 sits on the lattice of
    // all four octaves; between lattice points the field is generally not 0.
    EXPECT_EQ(noiseVolumeValue(32, 64, 96), 0.0f);
    EXPECT_EQ(noiseVolumeValue(96, 0, 32), 0.0f);
    EXPECT_EQ(gradientNoise({0.125f, 0.5f, 0.75f}, 8.0f), 0.0f);
    EXPECT_NE(noiseVolumeValue(5, 9, 77), 0.0f);
}

TEST(ReferenceNoise, FieldRepeatsAfterOneVolume) {
    // The field at p + 1 (index + 128) equals the field at p, per axis and
    // exactly: the lattice corners wrap by the modulo.
    const int idx[][3] = {{0, 17, 99}, {5, 64, 3}, {127, 1, 126}, {40, 40, 40}};
    for (const auto& i : idx) {
        const vec3 p = vec3(float(i[0]), float(i[1]), float(i[2])) * (1.0f / 128.0f);
        const float v = noiseVolumeValue(i[0], i[1], i[2]);
        EXPECT_EQ(noiseField(p), v);
        EXPECT_EQ(noiseField(p + vec3(1.0f, 0.0f, 0.0f)), v);
        EXPECT_EQ(noiseField(p + vec3(0.0f, 1.0f, 0.0f)), v);
        EXPECT_EQ(noiseField(p + vec3(0.0f, 0.0f, 1.0f)), v);
    }
    // Index 128 of a row is index 0.
    EXPECT_EQ(noiseField({1.0f, 17.0f / 128.0f, 99.0f / 128.0f}), noiseVolumeValue(0, 17, 99));
}

TEST(ReferenceNoise, WholeVolumeDistribution) {
    const std::vector<uint8_t> bytes = buildNoiseVolume();
    ASSERT_EQ(bytes.size(), size_t(128 * 128 * 128));
    size_t nonPositive = 0;
    float maxValue = -10.0f, minValue = 10.0f;
    for (int z = 0; z < 128; ++z)
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128; ++x) {
                const float v = noiseVolumeValue(x, y, z);
                nonPositive += v <= 0.0f;
                maxValue = std::max(maxValue, v);
                minValue = std::min(minValue, v);
            }
    const double share = double(nonPositive) / double(bytes.size());
    // About half the voxels are negative and store 0.
    EXPECT_GT(share, 0.4);
    EXPECT_LT(share, 0.6);
    // Positive sums stay below about 0.85 (brightest texels about 217).
    EXPECT_GT(maxValue, 0.75f);
    EXPECT_LT(maxValue, 0.9f);
    EXPECT_LT(minValue, 0.0f);
    const uint8_t maxByte = *std::max_element(bytes.begin(), bytes.end());
    EXPECT_GE(maxByte, 191);
    EXPECT_LE(maxByte, 230);
    EXPECT_EQ(bytes[0], 0);
    // The stored bytes follow the value at x fastest, then y, then z.
    EXPECT_EQ(bytes[5 + 128 * (9 + 128 * 77)], noiseVolumeByte(5, 9, 77));
}
