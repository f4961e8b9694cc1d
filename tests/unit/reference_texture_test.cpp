// The sampling emulation and the 8-bit conversions of the CPU references.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "reference.h"

using namespace reference;

namespace {

// A 4 x 1 x 1 row of distinct texels, enough to see taps, weights and wrapping.
OwnedVolume row4() {
    OwnedVolume v(4, 1, 1);
    v.at(0, 0, 0) = 0;
    v.at(1, 0, 0) = 100;
    v.at(2, 0, 0) = 200;
    v.at(3, 0, 0) = 255;
    return v;
}

} // namespace

TEST(ReferenceTexture, TexelCentresReturnTheTexel) {
    const OwnedVolume v = row4();
    for (int i = 0; i < 4; ++i) {
        const float u = (float(i) + 0.5f) / 4.0f;
        for (Address a : {Address::ClampToEdge, Address::Repeat})
            EXPECT_EQ(sampleLinear(v.view(), {u, 0.5f, 0.5f}, a), float(v.data[i]) / 255.0f) << i;
    }
}

TEST(ReferenceTexture, LinearWeightsBetweenTexelCentres) {
    const OwnedVolume v = row4();
    // u = 0.25 is the boundary of texels 0 and 1: equal weights.
    EXPECT_NEAR(sampleLinear(v.view(), {0.25f, 0.5f, 0.5f}, Address::ClampToEdge), 50.0f / 255.0f, 1e-6f);
    // A quarter of the way from texel 1's centre to texel 2's centre.
    EXPECT_NEAR(sampleLinear(v.view(), {(1.5f + 0.25f) / 4.0f, 0.5f, 0.5f}, Address::ClampToEdge),
                125.0f / 255.0f, 1e-6f);
}

TEST(ReferenceTexture, AddressingOutsideTheTexture) {
    const OwnedVolume v = row4();
    struct Case {
        float u;
        Address address;
        float expected; // in bytes
    };
    const Case cases[] = {
        {-0.3f, Address::ClampToEdge, 0.0f},     // edge texel 0
        {0.0f, Address::ClampToEdge, 0.0f},      // half a texel before centre 0: still texel 0
        {1.0f, Address::ClampToEdge, 255.0f},    // last texel
        {7.5f, Address::ClampToEdge, 255.0f},
        {0.0f, Address::Repeat, 127.5f},         // halfway between texel 3 and texel 0
        {1.0f, Address::Repeat, 127.5f},
        {-3.0f + 0.375f, Address::Repeat, 100.0f}, // texel 1's centre, three periods back
        {5.625f, Address::Repeat, 200.0f},       // texel 2's centre, five periods on
    };
    for (const Case& c : cases)
        EXPECT_NEAR(sampleLinear(v.view(), {c.u, 0.5f, 0.5f}, c.address), c.expected / 255.0f, 1e-6f)
            << "u=" << c.u;
}

TEST(ReferenceTexture, ThreeDimensionalTrilinear) {
    OwnedVolume v(2, 2, 2);
    v.at(1, 1, 1) = 255; // one corner set, the rest 0
    // The middle of the volume weights every texel by 1/8.
    EXPECT_NEAR(sampleLinear(v.view(), {0.5f, 0.5f, 0.5f}, Address::ClampToEdge), 1.0f / 8.0f, 1e-7f);
    // Centre of texel (1, 1, 0) plus half a texel in z.
    EXPECT_NEAR(sampleLinear(v.view(), {0.75f, 0.75f, 0.5f}, Address::ClampToEdge), 0.5f, 1e-7f);
}

TEST(ReferenceTexture, QuantisedWeights) {
    // Texels 0 and 255: the sample equals the weight of the second texel.
    OwnedVolume v(2, 1, 1);
    v.at(1, 0, 0) = 255;
    const vec3 u{0.4f, 0.5f, 0.5f}; // x = 0.4 * 2 - 0.5 = 0.3
    const float exact = sampleLinear(v.view(), u, Address::ClampToEdge);
    EXPECT_NEAR(exact, 0.3f, 1e-6f);
    const FilterOptions nearest{8, WeightRounding::Nearest};
    const FilterOptions truncate{8, WeightRounding::Truncate};
    EXPECT_EQ(sampleLinear(v.view(), u, Address::ClampToEdge, nearest), 77.0f / 256.0f);
    EXPECT_EQ(sampleLinear(v.view(), u, Address::ClampToEdge, truncate), 76.0f / 256.0f);
    EXPECT_EQ(filterWeight(0.3f, FilterOptions{4, WeightRounding::Nearest}), 5.0f / 16.0f);
    EXPECT_EQ(filterWeight(0.3f, FilterOptions{}), 0.3f);
}

TEST(ReferenceTexture, Image2DChannelsAndRows) {
    // 2 x 2 RGBA: each texel a different colour.
    const uint8_t texels[16] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40};
    const Image2D img{2, 2, texels};
    const auto t10 = sampleLinear(img, 0.75f, 0.25f, Address::ClampToEdge); // column 1, row 0
    EXPECT_EQ(t10[0], 0.0f);
    EXPECT_EQ(t10[1], 1.0f);
    EXPECT_EQ(t10[3], 128.0f / 255.0f);
    const auto t01 = sampleLinear(img, 0.25f, 0.75f, Address::ClampToEdge); // column 0, row 1
    EXPECT_EQ(t01[2], 1.0f);
    EXPECT_EQ(t01[3], 0.0f);
    // Halfway between the two texels of row 1.
    const auto mid = sampleLinear(img, 0.5f, 0.75f, Address::ClampToEdge);
    EXPECT_NEAR(mid[0], 5.0f / 255.0f, 1e-7f);
    EXPECT_NEAR(mid[2], 142.5f / 255.0f, 1e-6f);
    // Repeat at u = 0 mixes the two columns; clamp reads column 0 alone.
    EXPECT_NEAR(sampleLinear(img, 0.0f, 0.25f, Address::Repeat)[0], 0.5f, 1e-7f);
    EXPECT_EQ(sampleLinear(img, 0.0f, 0.25f, Address::ClampToEdge)[0], 1.0f);
}

TEST(ReferenceTexture, UnormStoreClampsAndRounds) {
    struct Case {
        float v;
        int byte;
    };
    const Case cases[] = {
        {-0.5f, 0}, {0.0f, 0}, {0.0019f, 0}, {0.0021f, 1}, {0.5f, 128}, // 127.5: ties to even
        {100.4f / 255.0f, 100}, {100.6f / 255.0f, 101}, {1.0f, 255}, {1.7f, 255},
        {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 255},
    };
    for (const Case& c : cases) EXPECT_EQ(unormByte(c.v), c.byte) << c.v;
    for (int b : {0, 1, 127, 128, 254, 255}) EXPECT_EQ(unormByte(unormFloat(uint8_t(b))), b);
}

TEST(ReferenceTexture, GlslHelpers) {
    EXPECT_FLOAT_EQ(glslMod(-0.1f, 0.44f), 0.34f);
    EXPECT_FLOAT_EQ(glslMod(1.0f, 0.44f), 0.12f);
    EXPECT_FLOAT_EQ(glslFract(-1.25f), 0.75f);
    EXPECT_EQ(glslMix(2.0f, 6.0f, 0.25f), 3.0f);
    EXPECT_EQ(glslClamp(5.0f, 0.0f, 1.0f), 1.0f);
    const vec3 c = cross({1, 0, 0}, {0, 1, 0});
    EXPECT_EQ(c.z, 1.0f);
    EXPECT_EQ(c.x, 0.0f);
    EXPECT_FLOAT_EQ(length(normalize({3, 4, 12})), 1.0f);
}
