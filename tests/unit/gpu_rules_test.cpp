// Pure rules of device bring-up: memory-type choice, swapchain image count and
// the shader-binding-table arithmetic.
#include <gtest/gtest.h>

#include "gpu/context.h"
#include "gpu/resources.h"
#include "raytracing/pipeline.h"

namespace {

constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags kHost = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags kCached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

VkPhysicalDeviceMemoryProperties memoryTypes(std::initializer_list<VkMemoryPropertyFlags> flags) {
    VkPhysicalDeviceMemoryProperties p{};
    for (VkMemoryPropertyFlags f : flags) p.memoryTypes[p.memoryTypeCount++].propertyFlags = f;
    return p;
}

struct MemoryCase {
    const char* name;
    std::initializer_list<VkMemoryPropertyFlags> types;
    uint32_t typeBits;
    VkMemoryPropertyFlags required;
    int expected;
};

} // namespace

TEST(MemoryType, LowestAllowedTypeWithEveryRequiredFlagWins) {
    const MemoryCase cases[] = {
        {"two device-local types: the first", {kLocal, kLocal}, 0b11, kLocal, 0},
        {"first type not allowed by the requirement", {kLocal, kLocal}, 0b10, kLocal, 1},
        {"a later match with more flags is not preferred", {kLocal, kLocal | kHost}, 0b11, kLocal, 0},
        {"host memory skips device-only types", {kLocal, kLocal | kHost | kCached, kHost}, 0b111, kHost, 1},
        {"flags must all be present", {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, kHost}, 0b11, kHost, 1},
        {"nothing fits", {kLocal, kLocal}, 0b11, kHost, -1},
        {"allowed types do not fit", {kLocal, kHost}, 0b01, kHost, -1},
        {"no type allowed at all", {kLocal}, 0, kLocal, -1},
        {"no flags required: first allowed", {kLocal, kHost}, 0b10, 0, 1},
        {"bits beyond the type count are ignored", {kLocal}, 0b110, kLocal, -1},
    };
    for (const MemoryCase& c : cases) {
        VkPhysicalDeviceMemoryProperties p = memoryTypes(c.types);
        EXPECT_EQ(chooseMemoryType(p, c.typeBits, c.required), c.expected) << c.name;
    }
}

TEST(SwapchainImageCount, OneMoreThanTheMinimumWithinTheMaximum) {
    struct Case { uint32_t min, max, expected; } cases[] = {
        {2, 0, 3}, {3, 3, 3}, {2, 2, 2}, {3, 0, 4}, {1, 8, 2}, {3, 16, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(requestedSwapchainImageCount(c.min, c.max), c.expected) << "min " << c.min << " max " << c.max;
}

TEST(ShaderBindingTable, RegionSizeFromHandleSizeAndAlignments) {
    struct Case { uint32_t hs, ha, ba, stride, region; } cases[] = {
        {32, 32, 64, 32, 64},   // regions of 64 with a 32-byte unwritten tail
        {32, 32, 32, 32, 32},   // handles back to back
        {32, 16, 32, 32, 32},   // lavapipe's values
        {20, 16, 64, 32, 64},   // handle raised to its alignment first
        {48, 32, 128, 64, 128},
    };
    for (const Case& c : cases) {
        ShaderBindingTableLayout layout = shaderBindingTableLayout(c.hs, c.ha, c.ba);
        EXPECT_EQ(layout.handleStride, c.stride) << c.hs << "/" << c.ha << "/" << c.ba;
        EXPECT_EQ(layout.regionSize, c.region) << c.hs << "/" << c.ha << "/" << c.ba;
    }
}

TEST(ShaderBindingTable, RegionKStartsAtKTimesRegionSizeWithItsStride) {
    const VkDeviceAddress base = 0x10000;
    ShaderBindingTableLayout layout = shaderBindingTableLayout(32, 32, 64);
    auto regions = shaderBindingTableRegions(base, layout);
    for (uint32_t k = 0; k < kShaderGroupCount; ++k) {
        EXPECT_EQ(regions[k].deviceAddress, base + 64 * k) << k;
        EXPECT_EQ(regions[k].size, 64u) << k;
        bool missOrHit = k == kGroupMiss || k == kGroupRenderHit || k == kGroupVolumeHit;
        EXPECT_EQ(regions[k].stride, missOrHit ? 32u : 64u) << k;
    }
    // The render hit group's region: base + 256, stride 32, size 64; 9 regions in 576 bytes.
    EXPECT_EQ(regions[kGroupRenderHit].deviceAddress, base + 256);
    EXPECT_EQ(regions[kGroupComposite].deviceAddress + regions[kGroupComposite].size, base + 576);
}
