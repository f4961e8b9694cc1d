/*
 * Measures how far one BGRA picture is from another. comparePictures checks the sizes, then makes
 * one pass over the pixels that gathers squared errors for the whole picture and for each tile,
 * and turns them into PSNR through psnrOfMse. A second pass, ssimOfLuma, builds five summed-area
 * tables so that the cost of an SSIM window does not depend on its size. Alpha takes no part in
 * either pass.
 */
#include "picture_quality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

// SSIM's constants for 8-bit values (Wang et al. 2004): (0.01 * 255)^2, (0.03 * 255)^2.
constexpr double kC1 = 6.5025;
// Both constants keep SSIM's denominator above zero: two flat black windows score kC1 * kC2 / (kC1
// * kC2) = 1 instead of 0 / 0.
constexpr double kC2 = 58.5225;

// Summed-area table of one plane, (width + 1) x (height + 1), row 0 and column 0 zero.
struct SummedArea {
    uint32_t width, height;
    std::vector<double> sums;
    explicit SummedArea(uint32_t w, uint32_t h) : width(w), height(h), sums(size_t(w + 1) * (h + 1), 0.0) {}
    double& at(uint32_t x, uint32_t y) { return sums[size_t(y) * (width + 1) + x]; }
    double at(uint32_t x, uint32_t y) const { return sums[size_t(y) * (width + 1) + x]; }
    // Turns stored values into sums in place, so it must run exactly once, after the table is
    // filled. Row order matters, as the left and upper neighbours must already be sums. For pixels
    // 1 2 over 3 4 the last entry becomes 4 + 4 + 3 - 1 = 10.
    void accumulate() {
        for (uint32_t y = 1; y <= height; ++y)
            for (uint32_t x = 1; x <= width; ++x) at(x, y) += at(x - 1, y) + at(x, y - 1) - at(x - 1, y - 1);
    }
    // The sum over the window of n x n pixels whose top-left pixel is (x, y).
    double window(uint32_t x, uint32_t y, uint32_t n) const {
        // The zero row and column spare windows at the top or left edge a special case. The caller
        // must keep x + n and y + n within the picture.
        return at(x + n, y + n) - at(x, y + n) - at(x + n, y) + at(x, y);
    }
};

double ssimOfLuma(const BgraPicture& a, const BgraPicture& b) {
    const uint32_t w = a.width, h = a.height;
    // Sums of a, b, a², b² and ab are enough to derive both means, both variances and the
    // covariance of any window.
    SummedArea sa(w, h), sb(w, h), saa(w, h), sbb(w, h), sab(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const size_t i = (size_t(y) * w + x) * 4;
            const double la = luma(a.bytes + i), lb = luma(b.bytes + i);
            sa.at(x + 1, y + 1) = la;
            sb.at(x + 1, y + 1) = lb;
            saa.at(x + 1, y + 1) = la * la;
            sbb.at(x + 1, y + 1) = lb * lb;
            sab.at(x + 1, y + 1) = la * lb;
        }
    for (SummedArea* s : {&sa, &sb, &saa, &sbb, &sab}) s->accumulate();
    const uint32_t n = kSsimWindow;
    const double count = double(n) * n;
    double total = 0.0;
    // Adding n on the left avoids an unsigned h - n. A width of 1920 gives 1913 window positions
    // per row.
    for (uint32_t y = 0; y + n <= h; ++y)
        for (uint32_t x = 0; x + n <= w; ++x) {
            const double ma = sa.window(x, y, n) / count, mb = sb.window(x, y, n) / count;
            // Population variances and covariance; clamped, since the sums' rounding can leave -0.000001.
            const double va = std::max(0.0, saa.window(x, y, n) / count - ma * ma);
            const double vb = std::max(0.0, sbb.window(x, y, n) / count - mb * mb);
            const double cab = sab.window(x, y, n) / count - ma * mb;
            // The covariance is not clamped: it may be negative, and so may a window's score.
            total += (2 * ma * mb + kC1) * (2 * cab + kC2) / ((ma * ma + mb * mb + kC1) * (va + vb + kC2));
        }
    return total / (double(w - n + 1) * (h - n + 1));
}

} // namespace

double psnrOfMse(double mse) {
    if (mse <= 0.0) return std::numeric_limits<double>::infinity();
    // A mean squared error of 1 gives about 48.1 dB.
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

double luma(const uint8_t* bgra) { return 0.299 * bgra[2] + 0.587 * bgra[1] + 0.114 * bgra[0]; }

PictureQuality comparePictures(const BgraPicture& picture, const BgraPicture& reference) {
    if (picture.width != reference.width || picture.height != reference.height)
        throw std::invalid_argument("pictures of different sizes cannot be compared");
    if (picture.width < kSsimWindow || picture.height < kSsimWindow)
        throw std::invalid_argument("a picture smaller than the 8x8 SSIM window cannot be compared");
    const uint32_t w = picture.width, h = picture.height;
    // Rounds up so that a partial tile counts: 1080 rows give (1080 + 31) / 32 = 34 tile rows, the
    // last one 24 pixels high.
    const uint32_t tilesX = (w + kQualityTile - 1) / kQualityTile, tilesY = (h + kQualityTile - 1) / kQualityTile;
    std::vector<double> tileSquares(size_t(tilesX) * tilesY, 0.0);
    std::vector<uint32_t> tileValues(size_t(tilesX) * tilesY, 0);
    double squares = 0.0;
    uint64_t within = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const size_t i = (size_t(y) * w + x) * 4;
            double pixelSquares = 0.0;
            bool close = true;
            for (int c = 0; c < 3; ++c) {
                const int d = int(picture.bytes[i + c]) - int(reference.bytes[i + c]);
                pixelSquares += double(d) * d;
                close = close && std::abs(d) <= int(kWithinSteps);
            }
            squares += pixelSquares;
            within += close;
            const size_t tile = size_t(y / kQualityTile) * tilesX + x / kQualityTile;
            tileSquares[tile] += pixelSquares;
            // Edge tiles hold fewer pixels, so each tile counts its own values, three per pixel,
            // to get a true mean.
            tileValues[tile] += 3;
        }
    PictureQuality q;
    q.psnr = psnrOfMse(squares / (3.0 * double(w) * h));
    q.withinThree = double(within) / (double(w) * h);
    q.worstTilePsnr = std::numeric_limits<double>::infinity();
    for (uint32_t ty = 0; ty < tilesY; ++ty)
        for (uint32_t tx = 0; tx < tilesX; ++tx) {
            const size_t tile = size_t(ty) * tilesX + tx;
            const double p = psnrOfMse(tileSquares[tile] / double(tileValues[tile]));
            // The strict comparison keeps the first tile in row order on a tie. For identical
            // pictures nothing is below infinity, and the place stays 0,0.
            if (p < q.worstTilePsnr) {
                q.worstTilePsnr = p;
                q.worstTileX = tx * kQualityTile;
                q.worstTileY = ty * kQualityTile;
            }
        }
    q.ssimLuma = ssimOfLuma(picture, reference);
    return q;
}

std::string psnrText(double psnr) {
    if (std::isinf(psnr)) return "identical";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", psnr);
    return text;
}
