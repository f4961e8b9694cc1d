// The start-up noise pass on lavapipe against the CPU reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "harness.h"
#include "reference.h"

namespace {
// Compares the noise volume read back from the GPU with one built on the CPU, then checks
// properties the bytes must have on their own. The volume is read once, on the first call to
// gpuNoise, and the tests share that copy by const reference. It holds one byte per voxel, x
// varying fastest, then y, then z: voxel (1, 2, 3) is at 1 + 256 + 49152 = 49409.
constexpr int N = 128;
size_t index(int x, int y, int z) { return size_t(x) + size_t(N) * y + size_t(N) * N * z; }

const std::vector<uint8_t>& gpuNoise() {
    static const std::vector<uint8_t> bytes = GpuHarness::get().readNoiseVolume();
    return bytes;
}
} // namespace

TEST(NoiseVolume, EveryVoxelMatchesTheReferenceWithinOneStep) {
    const std::vector<uint8_t>& gpu = gpuNoise();
    const std::vector<uint8_t> cpu = reference::buildNoiseVolume();
    // Fatal on mismatch, because the loop indexes both arrays by the GPU size.
    ASSERT_EQ(gpu.size(), cpu.size());
    size_t differing = 0, worstAt = 0;
    int worst = 0;
    for (size_t i = 0; i < gpu.size(); ++i) {
        int diff = std::abs(int(gpu[i]) - int(cpu[i]));
        if (diff > 0) ++differing;
        if (diff > worst) worst = diff, worstAt = i;
    }
    std::printf("noise volume: %zu of %zu voxels differ by one step\n", differing, gpu.size());
    EXPECT_LE(worst, 1) << "voxel " << worstAt << ": gpu " << int(gpu[worstAt]) << " cpu " << int(cpu[worstAt]);
}

TEST(NoiseVolume, OriginIsZeroAboutHalfIsZeroAndTheBrightestIsAbout217) {
    const std::vector<uint8_t>& gpu = gpuNoise();
    EXPECT_EQ(gpu[index(0, 0, 0)], 0);
    size_t zeros = std::count(gpu.begin(), gpu.end(), 0);
    double share = double(zeros) / double(gpu.size());
    EXPECT_GT(share, 0.35);
    EXPECT_LT(share, 0.65);
    uint8_t brightest = *std::max_element(gpu.begin(), gpu.end());
    EXPECT_GE(brightest, 190);
    EXPECT_LE(brightest, 235);
}

TEST(NoiseVolume, TilesWithoutASeamOnAnyFace) {
    // Across the wrap (index 127 next to index 0) the field is as continuous as
    // between any two interior neighbours.
    const std::vector<uint8_t>& gpu = gpuNoise();
    auto largestStep = [&](int axis, int from, int to) {
        int largest = 0;
        for (int a = 0; a < N; ++a)
            for (int b = 0; b < N; ++b) {
                auto at = [&](int i) {
                    int c[3] = {a, b, i};
                    // Puts i in a different coordinate for each axis: 0 leaves {a, b, i}, so i is
                    // z; 1 gives {i, a, b}, so it is x; 2 gives {b, i, a}, so it is y.
                    std::rotate(c, c + (3 - axis) % 3, c + 3);
                    return int(gpu[index(c[0], c[1], c[2])]);
                };
                largest = std::max(largest, std::abs(at(from) - at(to)));
            }
        return largest;
    };
    for (int axis = 0; axis < 3; ++axis) {
        int seam = largestStep(axis, N - 1, 0);
        int interior = std::max(largestStep(axis, 63, 64), largestStep(axis, 31, 32));
        EXPECT_LE(seam, interior + 4) << "axis " << axis;
    }
}
