#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "harness.h"

// One whole frame, every pass, with validation and synchronisation validation
// on, at 180.5 s: among the cheapest frames of the piece, with an overlay laid
// over the picture. Both ways of visiting the cells; the walked frame must stay
// within 3 steps of the traced one on every channel of at least 99 % of pixels
// (only the order of the cells' contributions differs).
TEST(Frame, WholeFrameRunsWithoutValidationMessages) {
    GpuHarness& h = GpuHarness::get();
    // The start-up (structures, uploads, the noise pass and its read-back) too.
    EXPECT_EQ(h.startupValidationMessages(), 0u) << validationLog().lastMessage;
    std::vector<uint8_t> traced;
    for (CellWay way : kCellWays) {
        SCOPED_TRACE(cellWayName(way));
        h.setCellWay(way);
        uint32_t before = h.validationMessages();
        auto start = std::chrono::steady_clock::now();
        h.runFrame(180.5f);
        std::printf("whole frame at T = 180.5 s, %s: %.0f ms\n", cellWayName(way), elapsedMs(start));
        std::vector<uint8_t> pixels = h.readFinalImage();
        EXPECT_EQ(h.validationMessages(), before) << validationLog().lastMessage;
        for (size_t i = 3; i < pixels.size(); i += 4 * 997) ASSERT_EQ(pixels[i], 255) << "alpha at byte " << i;
        if (way == CellWay::Traced) {
            traced = pixels;
            continue;
        }
        ASSERT_EQ(pixels.size(), traced.size());
        size_t beyond = 0, differing = 0;
        for (size_t p = 0; p < pixels.size(); p += 4) {
            int worst = 0;
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(pixels[p + c]) - int(traced[p + c])));
            differing += worst > 0;
            beyond += worst > 3;
        }
        const size_t count = pixels.size() / 4;
        std::printf("walked against traced: %zu of %zu pixels differ, %zu by more than 3 steps\n", differing, count,
                    beyond);
        EXPECT_LE(beyond, count / 100);
    }
    h.setCellWay(CellWay::Traced);
}
