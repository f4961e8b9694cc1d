// Pure rules of device bring-up: memory-type choice, swapchain image count and
// the shader-binding-table arithmetic.
#include <array>

#include <gtest/gtest.h>

#include "gpu/context.h"
#include "gpu/swapchain.h"
#include "gpu/resources.h"
#include "raytracing/pipeline.h"

namespace {

// The three masks are disjoint, so a case can combine them with | to describe a type with several
// properties. kHost itself is two flags, which lets a case offer only one of them.
constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags kHost = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags kCached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

// The zeroed struct starts the count at 0, and the count then serves as the index of the next
// type, so types keep the order of the list. The list must not exceed the fixed array of
// VK_MAX_MEMORY_TYPES entries.
VkPhysicalDeviceMemoryProperties memoryTypes(std::initializer_list<VkMemoryPropertyFlags> flags) {
    VkPhysicalDeviceMemoryProperties p{};
    for (VkMemoryPropertyFlags f : flags) p.memoryTypes[p.memoryTypeCount++].propertyFlags = f;
    return p;
}

struct MemoryCase {
    const char* name;
    // The list does not own its elements: they live as long as the case table initialised with
    // them, so a case should be read in place and not kept beyond it.
    std::initializer_list<VkMemoryPropertyFlags> types;
    // Bit i allows type i, and an expected value of -1 means that no type qualifies.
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
    // In the host memory case type 0 lacks the host flags, and type 1 wins over the exact match at
    // 2 because it comes first, its extra cached flag doing no harm. With one type and bits 0b110,
    // type 0 is barred and the set bits name no type, hence -1.
    for (const MemoryCase& c : cases) {
        VkPhysicalDeviceMemoryProperties p = memoryTypes(c.types);
        EXPECT_EQ(chooseMemoryType(p, c.typeBits, c.required), c.expected) << c.name;
    }
}

// A maximum of 0 means no limit in Vulkan, so {2, 0} gives 3. Otherwise the extra image is dropped
// when it would pass the maximum: {3, 3} stays at 3.
TEST(SwapchainImageCount, OneMoreThanTheMinimumWithinTheMaximum) {
    struct Case { uint32_t min, max, expected; } cases[] = {
        {2, 0, 3}, {3, 3, 3}, {2, 2, 2}, {3, 0, 4}, {1, 8, 2}, {3, 16, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(requestedSwapchainImageCount(c.min, c.max), c.expected) << "min " << c.min << " max " << c.max;
}

// Layouts worked out by hand for the properties of a few devices: the handle
// stride is the handle size raised to the handle alignment, each group's region
// that stride raised to the base alignment. Ray-generation regions must have
// stride == size; the miss group (3) and the two hit groups (4, 6) step by the
// handle stride.
TEST(ShaderBindingTable, LayoutAndRegionsForEachDevicesProperties) {
    struct Case {
        const char* device;
        uint32_t handleSize, handleAlignment, baseAlignment;
        uint32_t handleStride, regionSize;
        // Both arrays are indexed by shader group. Offsets are relative to the table's base
        // address and advance by one region size a group.
        std::array<VkDeviceSize, kShaderGroupCount> offsets, strides;
    };
    // The order of the two roundings matters. A handle of 20 aligned to 16 has a stride of 32,
    // which a base alignment of 64 raises to a region of 64. A handle of 48 aligned to 32 goes to
    // 64, then to 128. Where the stride equals the region size, as in the first case, the two
    // kinds of group look alike, so the other cases are needed to tell them apart.
    const Case cases[] = {
        {"lavapipe: handles back to back", 32, 16, 32, 32, 32,
         {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384}, {32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32}},
        {"regions of 64 with a 32-byte unwritten tail", 32, 32, 64, 32, 64,
         {0, 64, 128, 192, 256, 320, 384, 448, 512, 576, 640, 704, 768}, {64, 64, 64, 32, 32, 64, 32, 64, 64, 64, 64, 64, 64}},
        {"handle raised to its alignment first", 20, 16, 64, 32, 64,
         {0, 64, 128, 192, 256, 320, 384, 448, 512, 576, 640, 704, 768}, {64, 64, 64, 32, 32, 64, 32, 64, 64, 64, 64, 64, 64}},
        {"alignment above the handle size", 16, 32, 64, 32, 64,
         {0, 64, 128, 192, 256, 320, 384, 448, 512, 576, 640, 704, 768}, {64, 64, 64, 32, 32, 64, 32, 64, 64, 64, 64, 64, 64}},
        {"stride not a multiple of the base alignment", 40, 8, 32, 40, 64,
         {0, 64, 128, 192, 256, 320, 384, 448, 512, 576, 640, 704, 768}, {64, 64, 64, 40, 40, 64, 40, 64, 64, 64, 64, 64, 64}},
        {"stride above the base alignment", 64, 64, 32, 64, 64,
         {0, 64, 128, 192, 256, 320, 384, 448, 512, 576, 640, 704, 768}, {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64}},
        {"large handles", 48, 32, 128, 64, 128,
         {0, 128, 256, 384, 512, 640, 768, 896, 1024, 1152, 1280, 1408, 1536}, {128, 128, 128, 64, 64, 128, 64, 128, 128, 128, 128, 128, 128}},
    };
    // A multiple of every base alignment in the table, the largest being 128, so each region's
    // address is aligned whenever its offset is.
    const VkDeviceAddress base = 0x10000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        ShaderBindingTableLayout layout = shaderBindingTableLayout(c.handleSize, c.handleAlignment, c.baseAlignment);
        EXPECT_EQ(layout.handleStride, c.handleStride);
        EXPECT_EQ(layout.regionSize, c.regionSize);
        auto regions = shaderBindingTableRegions(base, layout);
        for (uint32_t k = 0; k < kShaderGroupCount; ++k) {
            EXPECT_EQ(regions[k].deviceAddress, base + c.offsets[k]) << "group " << k;
            EXPECT_EQ(regions[k].stride, c.strides[k]) << "group " << k;
            // The size is the whole region for every group, including those that step by the
            // smaller handle stride.
            EXPECT_EQ(regions[k].size, c.regionSize) << "group " << k;
        }
    }
}
