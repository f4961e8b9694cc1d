#include <gtest/gtest.h>

#include <cstdio>

#include "harness.h"

// One whole frame, every pass, with validation and synchronisation validation
// on, at 180.5 s: among the cheapest frames of the piece, with an overlay laid
// over the picture.
TEST(Frame, WholeFrameRunsWithoutValidationMessages) {
    GpuHarness& h = GpuHarness::get();
    uint32_t before = h.validationMessages();
    auto start = std::chrono::steady_clock::now();
    h.runFrame(180.5f);
    std::printf("whole frame at T = 180.5 s: %.0f ms\n", elapsedMs(start));
    EXPECT_EQ(h.validationMessages(), before) << validationLog().lastMessage;
    std::vector<uint8_t> pixels = h.readFinalImage();
    for (size_t i = 3; i < pixels.size(); i += 4 * 997) ASSERT_EQ(pixels[i], 255) << "alpha at byte " << i;
}
