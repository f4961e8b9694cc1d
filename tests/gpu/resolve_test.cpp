// Resolved pictures (a coarse render of the medium, then every pixel from its
// coarse samples or its own rays) against the exact main render, in a small
// picture inside the 1080p images: RenderTarget's alpha tells which pixels
// traced their own rays, and those must be the exact picture's to the byte;
// the rest must stay close to it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "harness.h"

namespace {

// The smallest 16:9 picture whose sides 2 and 3 both divide and whose rows
// include mirror rows (at 192x108 every row takes an odd row of the 1080p
// picture, and the floor shows no reflection).
constexpr VkExtent2D kPicture{384, 216};

// The main render's RenderTarget of the picture at T (RGBA, rows of kPicture.width).
std::vector<uint8_t> renderedPicture(GpuHarness& h, float T, CellWay way, uint32_t coarseFactor) {
    h.setCellWay(way);
    h.setCoarseFactor(coarseFactor);
    FrameTarget target;
    target.scope = FrameScope::MainRender;
    target.picture = kPicture;
    h.runFrame(T, target);
    h.setCoarseFactor(COARSE_FACTOR_NONE);
    h.setCellWay(CellWay::Traced);
    const std::vector<uint8_t> whole = h.readRenderTarget();
    const uint32_t stride = h.demo().images.renderTarget.extent.width;
    std::vector<uint8_t> picture;
    for (uint32_t y = 0; y < kPicture.height; ++y) {
        const auto row = whole.begin() + std::ptrdiff_t(4 * size_t(y) * stride);
        picture.insert(picture.end(), row, row + 4 * std::ptrdiff_t(kPicture.width));
    }
    return picture;
}

struct Comparison {
    size_t retraced = 0;        // pixels that traced their own rays (alpha 255)
    size_t retracedDiffer = 0;  // ... whose colour is not the exact picture's
    size_t beyondThree = 0;     // pixels more than 3 steps off on some channel
    double psnr = 0;            // over RGB
};

Comparison compare(const std::vector<uint8_t>& resolved, const std::vector<uint8_t>& exact) {
    Comparison c;
    double squares = 0;
    for (size_t p = 0; p < resolved.size(); p += 4) {
        int worst = 0;
        for (int k = 0; k < 3; ++k) {
            const int d = int(resolved[p + k]) - int(exact[p + k]);
            worst = std::max(worst, std::abs(d));
            squares += double(d) * d;
        }
        c.beyondThree += worst > 3;
        if (resolved[p + 3] == 255) {
            ++c.retraced;
            c.retracedDiffer += worst > 0;
        }
    }
    const double mse = squares / double(3 * resolved.size() / 4);
    c.psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    return c;
}

struct Case {
    float T;
    uint32_t factor;
    CellWay way;
    double minPsnr;        // dB
    double maxBeyondThree; // share of the pixels
};

// Moments with the floor's mirror over most of the picture (27.3 s), the
// figure's edges (133.7 s) and a backdrop fading in (171.2 s); the walk, as
// the ladder's resolved steps render, and once the traced way. At this size
// the medium's detail is finer per pixel than at 1080p, so the bounds are
// looser than the 1080p target (measured: 54.1, 52.3, 51.5, 50.4, 51.7 and
// 54.1 dB; 0.64, 0.71, 0.54, 1.02, 0.82 and 0.64 % of pixels beyond 3 steps).
const Case kCases[] = {
    {27.3f, 2, CellWay::Walk, 50.0, 0.010},  {27.3f, 3, CellWay::Walk, 48.0, 0.012},
    {133.7f, 2, CellWay::Walk, 48.0, 0.010}, {133.7f, 3, CellWay::Walk, 47.0, 0.016},
    {171.2f, 3, CellWay::Walk, 48.0, 0.013}, {27.3f, 2, CellWay::Traced, 50.0, 0.010},
};

} // namespace

TEST(Resolve, RetracedPixelsAreTheExactPicturesAndTheRestStayClose) {
    GpuHarness& h = GpuHarness::get();
    const uint32_t before = h.validationMessages();
    const size_t pixels = size_t(kPicture.width) * kPicture.height;
    std::vector<uint8_t> exact;
    float exactT = -1;
    CellWay exactWay = CellWay::Traced;
    for (const Case& c : kCases) {
        SCOPED_TRACE("T = " + std::to_string(c.T) + ", factor " + std::to_string(c.factor) + ", " +
                     cellWayName(c.way));
        // Against the exact picture of the same way: re-traced pixels visit the cells as the frame says.
        if (c.T != exactT || c.way != exactWay) {
            exact = renderedPicture(h, c.T, c.way, COARSE_FACTOR_NONE);
            exactT = c.T;
            exactWay = c.way;
        }
        const std::vector<uint8_t> resolved = renderedPicture(h, c.T, c.way, c.factor);
        const Comparison r = compare(resolved, exact);
        std::printf("T = %.1f s, factor %u, %s: %zu of %zu pixels re-traced (%zu not exact), PSNR %.1f dB, "
                    "%zu beyond 3 steps\n",
                    c.T, c.factor, cellWayName(c.way), r.retraced, pixels, r.retracedDiffer, r.psnr, r.beyondThree);
        EXPECT_EQ(r.retracedDiffer, 0u);
        EXPECT_GT(r.retraced, 0u);
        EXPECT_LT(r.retraced, pixels / 2);
        EXPECT_GE(r.psnr, c.minPsnr);
        EXPECT_LE(double(r.beyondThree), c.maxBeyondThree * double(pixels));
    }
    EXPECT_EQ(h.validationMessages(), before) << validationLog().lastMessage;
}

// A pure function of the demo time: the same moment twice, with another frame
// between, gives the same bytes.
TEST(Resolve, SameMomentSameBytes) {
    GpuHarness& h = GpuHarness::get();
    const std::vector<uint8_t> first = renderedPicture(h, 58.9f, CellWay::Walk, 3);
    renderedPicture(h, 140.0f, CellWay::Walk, 2);
    const std::vector<uint8_t> second = renderedPicture(h, 58.9f, CellWay::Walk, 3);
    EXPECT_TRUE(first == second);
}
