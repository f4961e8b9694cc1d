// The embedded pictures and volumes arrive in their GPU images byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "assets/embedded.h"
#include "assets/uploads.h"
#include "harness.h"

// Each test reads an image back through the shared harness and checks it against the embedded
// asset table. The density volume and the overlays must equal their source bytes, while the
// heightfields are derived data, so the expected volume is built here from pair k before
// comparing.
TEST(Uploads, DensityVolumeHoldsTheEmbeddedBytesInOrder) {
    GpuHarness& h = GpuHarness::get();
    std::vector<uint8_t> gpu = h.readImage(h.demo().overlays.density, 1);
    const unsigned char* embedded = assetTable()[kDensityEntry];
    ASSERT_EQ(gpu.size(), kDensityVolumeSize);
    // Row y = 0 of slice 0 is the first 512 bytes; byte 262,144 is voxel (0, 0, 1).
    EXPECT_EQ(0, std::memcmp(gpu.data(), embedded, 512));
    EXPECT_EQ(gpu[262144], embedded[262144]);
    // Scanning for the first mismatch puts its byte offset in the failure message; with no
    // mismatch the index ends at gpu.size().
    size_t firstDifference = 0;
    while (firstDifference < gpu.size() && gpu[firstDifference] == embedded[firstDifference]) ++firstDifference;
    EXPECT_EQ(firstDifference, gpu.size()) << "first differing byte";
}

TEST(Uploads, OverlayKLandsInSlotKWithItsTexelBytesUnchanged) {
    GpuHarness& h = GpuHarness::get();
    for (int k = 0; k < kOverlayCount; ++k) {
        std::vector<uint8_t> gpu = h.readImage(h.demo().overlays.overlays[k], 4);
        const unsigned char* embedded = assetTable()[kFirstOverlayEntry + k];
        // The size must match first, because memcmp reads kOverlaySize bytes from gpu.
        ASSERT_EQ(gpu.size(), kOverlaySize);
        EXPECT_EQ(0, std::memcmp(gpu.data(), embedded, kOverlaySize)) << "overlay " << k;
    }
}

TEST(Uploads, HeightfieldVolumeKIsBuiltFromPairK) {
    GpuHarness& h = GpuHarness::get();
    std::vector<uint8_t> expected(kHeightfieldVoxels);
    for (int k = 0; k < kHeightmapPairCount; ++k) {
        // Pair k starts kHeightmapPairSize * k bytes in, its second map kHeightmapSize bytes
        // later.
        const uint8_t* pair = embeddedHeightmapTable() + kHeightmapPairSize * k;
        buildHeightfieldVolume(pair, pair + kHeightmapSize, expected.data());
        std::vector<uint8_t> gpu = h.readImage(h.demo().heightfields[k], 1);
        EXPECT_EQ(gpu, expected) << "heightfield " << k;
    }
}
