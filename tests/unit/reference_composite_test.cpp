// The composite pass reference: fade-in, overlay timeline, blackout, byte order.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "reference.h"

using namespace reference;

namespace {

// Checks the CPU composite functions against values worked out by hand. The fixtures give each
// overlay a single colour, so the sampling position drops out and a test varies only the time, the
// picture pixel and the overlay texels; the edge test builds its own wide image instead. Byte
// results come through pixel(), unrounded ones through colour(), and the row lookup, flicker and
// overlay reads are also tested directly, since the expected colours build on them.
constexpr int kW = 8, kH = 4; // launch size of the fixtures; overlays are the same size

// Thirteen overlays, each one constant RGBA texel value.
struct Overlays {
    // Owns the pixels that images points into. A copied Overlays would still point at the source's
    // buffers, so it must not outlive the source.
    std::vector<std::vector<uint8_t>> data;
    Image2D images[OVERLAY_COUNT];
    explicit Overlays(const std::array<std::array<uint8_t, 4>, OVERLAY_COUNT>& texel) {
        for (int k = 0; k < OVERLAY_COUNT; ++k) {
            std::vector<uint8_t> px(size_t(kW) * kH * 4);
            for (int i = 0; i < kW * kH; ++i)
                for (int c = 0; c < 4; ++c) px[4 * i + c] = texel[k][c];
            data.push_back(px);
        }
        // The pointers are taken only once data holds its final vectors.
        for (int k = 0; k < OVERLAY_COUNT; ++k) images[k] = {kW, kH, data[k].data()};
    }
};

// The empty braces zero every channel, alpha included, so each overlay has weight 0 and the
// picture shows through.
Overlays transparent() { return Overlays({}); }

Overlays opaque(std::array<uint8_t, 4> colour) {
    std::array<std::array<uint8_t, 4>, OVERLAY_COUNT> t;
    t.fill(colour);
    return Overlays(t);
}

// Takes the picture as RGBA and returns the composed bytes with blue first. The default position
// is arbitrary because the overlays are constant.
std::array<uint8_t, 4> pixel(float t, std::array<uint8_t, 4> rt, const Overlays& ov, int x = 3, int y = 1) {
    return compositePixel(x, y, t, rt.data(), ov.images, {}, kW, kH);
}

// Gives the float colour in RGB order, so formulas can be compared far more finely than one byte
// step of 1/255.
vec3 colour(float t, std::array<uint8_t, 4> rt, const Overlays& ov) {
    return compositeColour(3, 1, t, rt.data(), ov.images, {}, kW, kH);
}

using Bytes = std::array<uint8_t, 4>;

} // namespace

TEST(ReferenceComposite, BlackAtTimeZeroAndFadeIn) {
    const Overlays ov = opaque({255, 255, 255, 255});
    EXPECT_EQ(pixel(0.0f, {200, 100, 50, 255}, ov), (Bytes{0, 0, 0, 255}));
    // Half way through the fade, before the first overlay window.
    const Overlays none = transparent();
    // The fade is t / 11, so 5.5 s halves 200, 100, 50 to 100, 50, 25, stored in reverse. Row 0 is
    // already active at this time, hence the transparent overlays.
    EXPECT_EQ(pixel(5.5f, {200, 100, 50, 255}, none), (Bytes{25, 50, 100, 255}));
    EXPECT_EQ(pixel(1.0f, {220, 110, 55, 255}, ov), (Bytes{5, 10, 20, 255})); // 1/11, no overlay yet
}

TEST(ReferenceComposite, RedLandsInTheBlueByteAndAlphaIs255) {
    const Overlays ov = opaque({10, 200, 30, 77});
    EXPECT_EQ(pixel(50.0f, {200, 0, 0, 0}, ov), (Bytes{0, 0, 200, 255}));
    EXPECT_EQ(pixel(50.0f, {0, 0, 9, 3}, ov), (Bytes{9, 0, 0, 255}));
    // Time zero, one moment in each of the eleven overlay rows, and one in the blackout (111 s).
    // Neither the overlay alpha of 77 nor the picture alpha of 0 may reach the output.
    for (float t : {0.0f, 3.0f, 9.0f, 12.0f, 15.0f, 38.0f, 90.0f, 105.0f, 111.0f, 129.0f, 177.0f, 180.0f, 190.0f})
        EXPECT_EQ(pixel(t, {12, 34, 56, 0}, ov)[3], 255) << t;
}

TEST(ReferenceComposite, TimelineRows) {
    const float after = 1e9f;
    struct Case {
        float t;
        int row;
    };
    // Times sit on both sides of the row edges; -1 means no row. Row 0 still holds at 8.8 itself
    // and row 1 starts at the next float. Row 10 has no end.
    const Case cases[] = {
        {1.31f, -1}, {1.32f, 0}, {8.8f, 0}, {std::nextafter(8.8f, after), 1}, {11.0f, 1},
        {11.01f, 2}, {14.08f, 2}, {14.09f, 3}, {17.59f, 3}, {17.6f, -1}, {30.0f, -1},
        {36.95f, -1}, {36.96f, 4}, {42.24f, 4}, {42.25f, -1}, {60.0f, -1}, {85.79f, -1},
        {85.8f, 5}, {98.55f, 5}, {98.56f, -1}, {103.83f, -1}, {103.84f, 6}, {107.36f, 6},
        {107.37f, -1}, {128.91f, -1}, {128.92f, 7}, {130.67f, 7}, {130.68f, -1}, {176.87f, -1},
        {176.88f, 8}, {178.64f, 8}, {178.65f, -1}, {179.96f, 9}, {181.72f, 9}, {181.73f, -1},
        {186.21f, -1}, {186.22f, 10}, {250.0f, 10},
    };
    for (const Case& c : cases) EXPECT_EQ(compositeRow(c.t), c.row) << c.t;
}

TEST(ReferenceComposite, PictureUnchangedOutsideTheWindows) {
    // Bright opaque overlays everywhere: any applied row would change the pixel.
    const Overlays ov = opaque({250, 5, 128, 255});
    const Bytes rt{200, 100, 50, 255};
    // These times are past the 11 s fade and outside the blackout, so only the byte order may
    // differ from the input.
    for (float t : {17.6f, 20.0f, 36.95f, 50.0f, 85.79f, 98.56f, 100.0f, 115.0f, 130.68f, 150.0f,
                    176.87f, 179.0f, 183.0f, 186.21f})
        EXPECT_EQ(pixel(t, rt, ov), (Bytes{50, 100, 200, 255})) << t;
    // Moments just inside a window, the counterpart that shows the overlays would have been
    // noticed.
    for (float t : {17.59f, 36.96f, 98.55f, 103.84f, 128.92f, 178.64f, 181.72f, 186.22f})
        EXPECT_NE(pixel(t, rt, ov), (Bytes{50, 100, 200, 255})) << t;
}

TEST(ReferenceComposite, FlickerBit) {
    struct Case {
        float t;
        int bit;
    };
    const Case cases[] = {{0.0f, 0}, {0.1f, 0}, {0.12f, 1}, {0.2f, 1}, {0.23f, 0}, {0.35f, 1}, {100.05f, 1}};
    for (const Case& c : cases) EXPECT_EQ(flickerBit(c.t), c.bit) << c.t;
}

TEST(ReferenceComposite, OverlaySwitchAt8_8) {
    std::array<std::array<uint8_t, 4>, OVERLAY_COUNT> t{};
    // Overlays 1 and 2 are both red, so the result does not depend on which one the flicker picks.
    // Full 255 at 5 s also shows that the fade-in does not dim the overlay.
    t[1] = {255, 0, 0, 255};
    t[2] = {255, 0, 0, 255};
    t[3] = {0, 255, 0, 255};
    const Overlays ov(t);
    EXPECT_EQ(pixel(8.8f, {0, 0, 0, 255}, ov), (Bytes{0, 0, 255, 255}));  // flicker overlay
    EXPECT_EQ(pixel(std::nextafter(8.8f, 9.0f), {0, 0, 0, 255}, ov), (Bytes{0, 255, 0, 255})); // overlay 3
    EXPECT_EQ(pixel(5.0f, {0, 0, 0, 255}, ov), (Bytes{0, 0, 255, 255}));
}

TEST(ReferenceComposite, RowFormulas) {
    std::array<std::array<uint8_t, 4>, OVERLAY_COUNT> t{};
    // One texel for all overlays makes the expected colour independent of which overlay a row
    // reads.
    for (auto& texel : t) texel = {255, 128, 51, 255};
    const Overlays ov(t);
    const vec3 o{1.0f, 0.95f * 128.0f / 255.0f, 0.2f}; // split colour, green scaled by 0.95
    const Bytes black{0, 0, 0, 255}, grey{102, 102, 102, 255};
    struct Case {
        float t;
        Bytes rt;
        vec3 expected;
    };
    // 4.2 is 90 - 85.8, the seconds since the row began; the rate reaches 1 after about 12.76 s,
    // the row's length. Here the factor is about 0.33, and the black picture leaves only the
    // overlay term.
    const float k5 = 4.2f * 0.07836991f;
    const Case cases[] = {
        // 85.8 row: cross-fade without the weight.
        {90.0f, black, o * k5},
        // 103.84 row: from the overlay back to the picture over 2 s.
        {104.84f, grey, (o + vec3(0.4f)) * 0.5f},
        {106.0f, grey, vec3(0.4f)},
        // From 186.22: picture halves after 1 s, overlay at 0.75.
        {187.22f, grey, vec3(0.2f) * 0.25f + o * 0.75f},
        // 128.92 row: overlay weight 1, fading over 2 s; darkening on the flicker.
        {129.42f, grey, vec3(0.4f) * (1.0f - 0.375f * flickerBit(129.42f)) * 0.25f + o * 0.75f},
        // 36.96 row at 38.96: m = 0.5 x (0.5 + 0.5 flicker).
        {38.96f, grey,
         [&] {
             // m is 0.25 or 0.5 depending on the flicker, and it acts twice: it darkens the
             // picture and then sets the mix. For m = 0.25 the grey 0.4 becomes 0.35 before
             // mixing.
             const float m = 0.5f * (0.5f + 0.5f * flickerBit(38.96f));
             return glslMix(vec3(0.4f) * (1.0f - 0.5f * m), o, m);
         }()},
    };
    for (const Case& c : cases) {
        const vec3 got = colour(c.t, c.rt, ov);
        EXPECT_NEAR(got.x, c.expected.x, 1e-5f) << c.t;
        EXPECT_NEAR(got.y, c.expected.y, 1e-5f) << c.t;
        EXPECT_NEAR(got.z, c.expected.z, 1e-5f) << c.t;
    }
}

TEST(ReferenceComposite, SplitReadsClampAtTheImageEdges) {
    // 1000 x 1 overlay: texel 0 opaque red, texel 999 opaque blue, the rest clear.
    std::vector<uint8_t> px(1000 * 4, 0);
    // Only the two end texels are opaque, so a read that wrapped round would land on a clear texel
    // and fail. At this width an offset of 0.004 is 4 texels: from column 0 the reads aim at -3.5,
    // clamped to texel 0, and 4.5, texel 4.
    px[0] = 255;
    px[3] = 255;
    px[999 * 4 + 2] = 255;
    px[999 * 4 + 3] = 255;
    Image2D images[OVERLAY_COUNT];
    for (auto& im : images) im = {1000, 1, px.data()};
    // Leftmost column: the read at uv - 0.004 falls outside and reads texel 0.
    const OverlayRead left = splitOverlay(images, 0, 0.5f / 1000.0f, 0.5f, 0.004f, 0.95f);
    EXPECT_EQ(left.colour.x, 1.0f);
    EXPECT_EQ(left.colour.z, 0.0f); // B reads texel 4, clear
    EXPECT_EQ(left.weight, 1.0f);
    // Rightmost column: the read at uv + 0.004 reads texel 999.
    const OverlayRead right = splitOverlay(images, 0, 999.5f / 1000.0f, 0.5f, 0.004f, 0.95f);
    EXPECT_EQ(right.colour.x, 0.0f);
    EXPECT_EQ(right.colour.z, 1.0f);
    const OverlayRead mask = splitMask(images, 10, 999.5f / 1000.0f, 0.5f, 0.001f);
    EXPECT_EQ(mask.colour.x, 0.0f); // A alpha: texel 998
    EXPECT_EQ(mask.colour.y, 1.0f); // B alpha: clamped to texel 999
    EXPECT_EQ(mask.weight, 1.0f);
    EXPECT_EQ(overlayAddress(1), Address::Repeat);
    for (int k : {0, 2, 5, 9, 12}) EXPECT_EQ(overlayAddress(k), Address::ClampToEdge);
}

TEST(ReferenceComposite, PlainOverlayWeight) {
    std::array<std::array<uint8_t, 4>, OVERLAY_COUNT> t{};
    // The weight is the smaller of alpha and the brightest channel: 102 / 255 = 0.4 here, not the
    // channel sum of 0.6. In the next overlay alpha is the limit instead.
    t[1] = {51, 102, 0, 255}; // weight min(1, 0.4)
    t[2] = {255, 0, 0, 51};   // weight min(0.2, 1)
    const Overlays ov(t);
    EXPECT_NEAR(plainOverlay(ov.images, 1, 0.5f, 0.5f).weight, 0.4f, 1e-6f);
    EXPECT_NEAR(plainOverlay(ov.images, 2, 0.5f, 0.5f).weight, 0.2f, 1e-6f);
}

TEST(ReferenceComposite, Blackout) {
    const Overlays ov = transparent();
    const Bytes rt{200, 100, 50, 255};
    // Half a second after 110 s the picture is at 0.6: 200, 100, 50 become 120, 60, 30. It is
    // black by 111.25 s, stays so up to 114.43 s and returns at full strength at 114.44 s, with no
    // fade back.
    EXPECT_EQ(pixel(110.5f, rt, ov), (Bytes{30, 60, 120, 255}));
    EXPECT_EQ(pixel(111.25f, rt, ov), (Bytes{0, 0, 0, 255}));
    EXPECT_EQ(pixel(114.43f, rt, ov), (Bytes{0, 0, 0, 255}));
    EXPECT_EQ(pixel(114.44f, rt, ov), (Bytes{50, 100, 200, 255}));
    EXPECT_EQ(pixel(109.99f, rt, ov), (Bytes{50, 100, 200, 255}));
}
