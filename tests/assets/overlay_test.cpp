// The thirteen overlay pictures: size, alpha character, covered share and area.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "asset_files.h"

using namespace assettest;

namespace {

// Checks the raw RGBA overlays by their pixels: three opaque pictures by brightness and colour
// fringes, the others mainly by their alpha. coverage() walks a picture through texel() and
// gathers the alpha counts and bounding box, which the parameterised test compares with one
// Expectation per overlay. Further tests look at soft edges, straight alpha and the overlap of two
// title variants. texel() and coverage() do no bounds checks, so a buffer must have the full
// kOverlayBytes before it reaches them.
struct Texel {
    std::uint8_t r, g, b, a;
};

Texel texel(const Bytes& o, int x, int y) {
    // Rows are stored one after another, four bytes per texel: (1, 2) starts at 4 * (2 * 1920 + 1)
    // = 15364.
    const std::size_t i = 4 * (std::size_t(y) * kOverlayWidth + std::size_t(x));
    return {o[i], o[i + 1], o[i + 2], o[i + 3]};
}

// Covered is the sum of opaque and partial, and faint is a subset of partial. The box starts
// inverted, so with no covered texel it stays at x0 = 1920, x1 = -1.
struct Coverage {
    std::size_t covered = 0, opaque = 0, partial = 0, faint = 0;  // faint: alpha 1 or 2
    int x0 = kOverlayWidth, x1 = -1, y0 = kOverlayHeight, y1 = -1;
    double share() const { return double(covered) / double(kOverlayWidth * kOverlayHeight); }
};

Coverage coverage(const Bytes& o) {
    Coverage c;
    for (int y = 0; y < kOverlayHeight; ++y)
        for (int x = 0; x < kOverlayWidth; ++x) {
            const int a = texel(o, x, y).a;
            if (a == 0) continue;
            ++c.covered;
            c.opaque += a == 255;
            c.partial += a < 255;
            c.faint += a <= 2;
            c.x0 = std::min(c.x0, x);
            c.x1 = std::max(c.x1, x);
            c.y0 = std::min(c.y0, y);
            c.y1 = std::max(c.y1, y);
        }
    return c;
}

// The character each transparent overlay must have (approximate by nature).
struct Expectation {
    int overlay;
    double minShare, maxShare;
    int x0, x1, y0, y1;  // area of non-zero alpha
    int slack;           // allowed distance of each area edge, in texels
    double minOpaqueFraction;  // of the covered texels
};

// GoogleTest finds this by argument-dependent lookup and names the overlay in its output instead
// of dumping the struct's bytes.
void PrintTo(const Expectation& e, std::ostream* os) { *os << "overlay " << e.overlay; }

class TransparentOverlay : public ::testing::TestWithParam<Expectation> {};

}  // namespace

TEST(Overlays, EachIs1920x1080Rgba8) {
    for (int k = 0; k < 13; ++k) EXPECT_EQ(asset(overlayName(k)).size(), kOverlayBytes) << overlayName(k);
}

TEST(Overlays, PicturesFiveSixSevenAreOpaqueAnaglyphImages) {
    for (int k : {5, 6, 7}) {
        const Bytes& o = asset(overlayName(k));
        ASSERT_EQ(o.size(), kOverlayBytes);
        std::size_t notOpaque = 0, fringe = 0;
        double sum = 0.0, sumSq = 0.0;
        for (std::size_t i = 0; i < o.size(); i += 4) {
            notOpaque += o[i + 3] != 255;
            // Counts texels whose red and blue differ by more than 12 levels; a grey texel adds
            // nothing.
            fringe += std::abs(int(o[i]) - int(o[i + 2])) > 12;
            const double lum = (o[i] + o[i + 1] + o[i + 2]) / 3.0;
            sum += lum;
            sumSq += lum * lum;
        }
        const double n = double(o.size() / 4);
        // Standard deviation as the root of the mean square minus the squared mean. Half the
        // texels at 0 and half at 100 give sqrt(5000 - 2500) = 50.
        const double deviation = std::sqrt(sumSq / n - (sum / n) * (sum / n));
        EXPECT_EQ(notOpaque, 0u) << "overlay " << k;
        EXPECT_GT(deviation, 12.0) << "overlay " << k << " is nearly flat";
        EXPECT_GT(sum / n, 30.0) << "overlay " << k << " is nearly black";
        // Red and cyan disagree where the two eyes see different depths.
        EXPECT_GT(double(fringe) / n, 0.01) << "overlay " << k << " shows no red/cyan fringes";
    }
}

TEST_P(TransparentOverlay, HasTheCharacterOfItsSlot) {
    const Expectation& e = GetParam();
    const Bytes& o = asset(overlayName(e.overlay));
    ASSERT_EQ(o.size(), kOverlayBytes);
    for (auto [x, y] : {std::pair{0, 0}, {kOverlayWidth - 1, 0}, {0, kOverlayHeight - 1},
                        {kOverlayWidth - 1, kOverlayHeight - 1}})
        EXPECT_EQ(texel(o, x, y).a, 0) << "corner " << x << "," << y << " is not transparent";
    const Coverage c = coverage(o);
    EXPECT_GE(c.share(), e.minShare);
    EXPECT_LE(c.share(), e.maxShare);
    // The slack applies to each edge by itself: overlay 10, with x0 = 592 and slack 120, may start
    // anywhere from 472 to 712.
    EXPECT_NEAR(c.x0, e.x0, e.slack);
    EXPECT_NEAR(c.x1, e.x1, e.slack);
    EXPECT_NEAR(c.y0, e.y0, e.slack);
    EXPECT_NEAR(c.y1, e.y1, e.slack);
    EXPECT_GT(c.partial, 0u) << "no soft edges";
    // The floor of 1 avoids 0 / 0 for a fully transparent picture, whose fraction then reads as 0.
    EXPECT_GE(double(c.opaque) / double(std::max<std::size_t>(c.covered, 1)), e.minOpaqueFraction);
}

// Overlays 5, 6 and 7 are left out because they are opaque to the corners, which this test
// requires to be transparent.
INSTANTIATE_TEST_SUITE_P(
    Overlays, TransparentOverlay,
    ::testing::Values(
        // overlay, share range, area (x0, x1, y0, y1), slack, opaque fraction
        Expectation{0, 0.28, 0.48, 140, 1840, 144, 984, 60, 0.0},
        Expectation{1, 0.06, 0.15, 612, 1312, 204, 876, 40, 0.6},
        Expectation{2, 0.06, 0.15, 612, 1312, 204, 876, 40, 0.6},
        Expectation{3, 0.06, 0.15, 612, 1312, 204, 876, 40, 0.6},
        Expectation{4, 0.12, 0.21, 180, 1740, 204, 876, 40, 0.5},
        Expectation{8, 0.45, 0.63, 100, 1840, 0, 1076, 40, 0.0},
        Expectation{9, 0.29, 0.45, 136, 1808, 140, 984, 60, 0.0},
        Expectation{10, 0.0015, 0.006, 592, 1296, 540, 576, 120, 0.0},
        Expectation{11, 0.0015, 0.006, 592, 1296, 540, 576, 120, 0.0},
        Expectation{12, 0.04, 0.09, 180, 1740, 480, 600, 30, 0.5}));

TEST(Overlays, VeilOfOverlayZeroIsMostlyAlphaOneOrTwo) {
    const Bytes& o = asset(overlayName(0));
    ASSERT_EQ(o.size(), kOverlayBytes);
    const Coverage c = coverage(o);
    // The share is taken of the covered texels, not of the whole picture, so empty area does not
    // dilute it.
    EXPECT_GT(double(c.faint) / double(c.covered), 0.8);
    EXPECT_GT(c.opaque, 5000u) << "the lettering is missing";
}

TEST(Overlays, SoftGraphicsHaveWideSoftEdges) {
    for (int k : {0, 8, 9}) {
        const Coverage c = coverage(asset(overlayName(k)));
        EXPECT_GT(double(c.partial) / double(c.covered), 0.3) << "overlay " << k;
    }
}

TEST(Overlays, AlphaIsStraightNotPremultiplied) {
    // White artwork keeps full colour in its half-covered edge texels; premultiplied
    // data would darken them in proportion to alpha.
    for (int k : {1, 2, 4, 10, 11, 12}) {
        const Bytes& o = asset(overlayName(k));
        ASSERT_EQ(o.size(), kOverlayBytes);
        std::size_t edges = 0, dark = 0;
        for (std::size_t i = 0; i < o.size(); i += 4) {
            // Only alpha 1 to 127 is examined. Premultiplied white at alpha 100 would be stored as
            // 100, far below the 250 that straight white must reach.
            if (o[i + 3] == 0 || o[i + 3] >= 128) continue;
            ++edges;
            dark += std::min({o[i], o[i + 1], o[i + 2]}) < 250;
        }
        // Without enough edge texels the zero count of dark ones would prove nothing.
        EXPECT_GT(edges, 100u) << "overlay " << k;
        EXPECT_EQ(dark, 0u) << "overlay " << k;
    }
    // The emblem's colours (white, and a red-to-cyan gradient whose greyest point
    // has a channel at 153) stay above 140 at its edges; premultiplied, a texel
    // under alpha 128 could not exceed 127.
    const Bytes& o = asset(overlayName(3));
    std::size_t edges = 0, dark = 0;
    for (std::size_t i = 0; i < o.size(); i += 4) {
        if (o[i + 3] == 0 || o[i + 3] >= 128) continue;
        ++edges;
        // Takes the brightest channel, where the white artwork takes the darkest, because a
        // saturated red or cyan texel rightly has a low channel.
        dark += std::max({o[i], o[i + 1], o[i + 2]}) < 140;
    }
    EXPECT_GT(edges, 100u);
    EXPECT_EQ(dark, 0u);
}

TEST(Overlays, TitleVariantsFlickerWithoutJumping) {
    const Bytes& a = asset(overlayName(1));
    const Bytes& b = asset(overlayName(2));
    ASSERT_EQ(a.size(), kOverlayBytes);
    ASSERT_EQ(b.size(), kOverlayBytes);
    std::size_t both = 0, either = 0;
    for (std::size_t i = 3; i < a.size(); i += 4) {
        // Counts intersection and union of the texels above half alpha. 900 shared out of 1000 in
        // either give 0.9, which passes; identical pictures give 1.0 and fail the upper limit.
        both += a[i] > 127 && b[i] > 127;
        either += a[i] > 127 || b[i] > 127;
    }
    const double overlap = double(both) / double(either);
    EXPECT_GT(overlap, 0.75);
    EXPECT_LT(overlap, 0.99);
}
