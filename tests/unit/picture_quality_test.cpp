// The step-quality figures on pictures whose PSNR, SSIM, share within 3/255
// and worst tile are known in closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "picture_quality.h"

namespace {

struct Picture {
    uint32_t width, height;
    std::vector<uint8_t> bytes;
    Picture(uint32_t w, uint32_t h, uint8_t grey) : width(w), height(h), bytes(size_t(w) * h * 4, grey) {
        for (size_t i = 3; i < bytes.size(); i += 4) bytes[i] = 255;
    }
    uint8_t* at(uint32_t x, uint32_t y) { return &bytes[(size_t(y) * width + x) * 4]; }
    void setGrey(uint32_t x, uint32_t y, uint8_t v) { at(x, y)[0] = at(x, y)[1] = at(x, y)[2] = v; }
    BgraPicture view() const { return {width, height, bytes.data()}; }
};

const double kTenLog255Squared = 20.0 * std::log10(255.0); // PSNR at a mean squared error of 1

TEST(PictureQuality, IdenticalPicturesAreIdenticalInEveryFigure) {
    Picture a(64, 40, 90);
    a.setGrey(3, 7, 200);
    const PictureQuality q = comparePictures(a.view(), a.view());
    EXPECT_TRUE(std::isinf(q.psnr));
    EXPECT_TRUE(std::isinf(q.worstTilePsnr));
    EXPECT_NEAR(q.ssimLuma, 1.0, 1e-12);
    EXPECT_EQ(q.withinThree, 1.0);
    EXPECT_EQ(psnrText(q.psnr), "identical");
}

struct KnownCase {
    const char* what;
    int offset;          // added to one channel, or all three
    bool allChannels;
    double psnr;         // dB
    double withinThree;
};

TEST(PictureQuality, UniformOffsetsGiveTheirClosedForms) {
    // MSE over three channels: offset^2 (all channels) or offset^2 / 3 (one).
    const KnownCase cases[] = {
        {"1 in every channel", 1, true, kTenLog255Squared, 1.0},
        {"3 in every channel", 3, true, kTenLog255Squared - 20.0 * std::log10(3.0), 1.0},
        {"4 in green only", 4, false, kTenLog255Squared - 10.0 * std::log10(16.0 / 3.0), 0.0},
        {"-16 in every channel", -16, true, kTenLog255Squared - 20.0 * std::log10(16.0), 0.0},
    };
    for (const KnownCase& c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t base = 100;
        Picture a(48, 32, base), b(48, 32, base);
        for (uint32_t y = 0; y < b.height; ++y)
            for (uint32_t x = 0; x < b.width; ++x)
                for (int ch = 0; ch < 3; ++ch)
                    if (c.allChannels || ch == 1) b.at(x, y)[ch] = uint8_t(base + c.offset);
        const PictureQuality q = comparePictures(b.view(), a.view());
        EXPECT_NEAR(q.psnr, c.psnr, 1e-9);
        EXPECT_NEAR(q.worstTilePsnr, c.psnr, 1e-9); // every tile alike
        EXPECT_EQ(q.withinThree, c.withinThree);
        // Flat windows: SSIM is the luminance term alone, (2ab + C1) / (a^2 + b^2 + C1).
        const double la = luma(a.at(0, 0)), lb = luma(b.at(0, 0));
        EXPECT_NEAR(q.ssimLuma, (2 * la * lb + 6.5025) / (la * la + lb * lb + 6.5025), 1e-9);
    }
}

TEST(PictureQuality, SsimOfAContrastAgainstItsMean) {
    // A checkerboard of 100 and 140 (every 8x8 window: mean 120, variance 400)
    // against flat 120: the luminance term is 1, the structure term C2 / (400 + C2).
    Picture a(16, 16, 0), b(16, 16, 120);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) a.setGrey(x, y, (x + y) % 2 ? 140 : 100);
    const PictureQuality q = comparePictures(a.view(), b.view());
    EXPECT_NEAR(q.ssimLuma, 58.5225 / (400.0 + 58.5225), 1e-9);
    EXPECT_NEAR(q.psnr, kTenLog255Squared - 20.0 * std::log10(20.0), 1e-9);
    EXPECT_EQ(q.withinThree, 0.0);
}

TEST(PictureQuality, WorstTileIsFoundAndMeasuredAlone) {
    // One pixel off by 16 in one channel, in the tile at (64, 32) of a picture
    // whose last row and column of tiles are partial (100 x 70).
    Picture a(100, 70, 50), b(100, 70, 50);
    b.at(70, 40)[2] = 66;
    const PictureQuality q = comparePictures(b.view(), a.view());
    EXPECT_EQ(q.worstTileX, 64u);
    EXPECT_EQ(q.worstTileY, 32u);
    EXPECT_NEAR(q.worstTilePsnr, psnrOfMse(256.0 / (32.0 * 32.0 * 3.0)), 1e-9);
    EXPECT_NEAR(q.psnr, psnrOfMse(256.0 / (100.0 * 70.0 * 3.0)), 1e-9);
    EXPECT_NEAR(q.withinThree, 1.0 - 1.0 / 7000.0, 1e-12);
    // In a partial tile (the corner, 4 x 6 pixels) the same error weighs more.
    Picture c(100, 70, 50);
    c.at(98, 68)[0] = 66;
    const PictureQuality corner = comparePictures(c.view(), a.view());
    EXPECT_EQ(corner.worstTileX, 96u);
    EXPECT_EQ(corner.worstTileY, 64u);
    EXPECT_NEAR(corner.worstTilePsnr, psnrOfMse(256.0 / (4.0 * 6.0 * 3.0)), 1e-9);
}

TEST(PictureQuality, RefusesPicturesItCannotCompare) {
    Picture a(16, 16, 0), b(16, 18, 0), tiny(7, 7, 0);
    EXPECT_THROW(comparePictures(a.view(), b.view()), std::invalid_argument);
    EXPECT_THROW(comparePictures(tiny.view(), tiny.view()), std::invalid_argument);
}

} // namespace
