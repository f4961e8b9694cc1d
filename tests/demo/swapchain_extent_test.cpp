// The swapchain's size from the surface's: the window's own where the surface
// leaves it open (within the surface's limits), none while the window has no size.
#include <gtest/gtest.h>

#include "gpu/swapchain.h"

TEST(SwapchainExtent, FollowsTheSurfaceAndIsNoneWhileTheWindowHasNoSize) {
    // Vulkan's special currentExtent value: with both fields at the 32-bit maximum, the surface
    // takes whatever size the swapchain is given.
    constexpr VkExtent2D kOpen{0xFFFFFFFFu, 0xFFFFFFFFu};
    struct Case {
        const char* name;
        VkExtent2D current;
        VkExtent2D window;
        // {0, 0} stands for no size. One zero side is enough: a current extent of 0x1080 must give
        // 0x0, not 0x1080.
        VkExtent2D expected;
    } cases[] = {
        {"surface leaves it to the swapchain: the window's size", kOpen, {1366, 768}, {1366, 768}},
        {"the same for a 1080p window", kOpen, {1920, 1080}, {1920, 1080}},
        {"a window larger than the surface allows", kOpen, {20000, 9000}, {16384, 8192}},
        {"an open surface and a window without a size", kOpen, {0, 0}, {0, 0}},
        {"the window's size", {1920, 1080}, {1920, 1080}, {1920, 1080}},
        {"the surface's size wins over the window's", {2560, 1440}, {1920, 1080}, {2560, 1440}},
        {"resized smaller by someone else", {1280, 720}, {1280, 720}, {1280, 720}},
        {"minimised", {0, 0}, {1920, 1080}, {0, 0}},
        {"no width", {0, 1080}, {1920, 1080}, {0, 0}},
        {"no height", {1920, 0}, {1920, 1080}, {0, 0}},
    };
    for (const Case& c : cases) {
        VkSurfaceCapabilitiesKHR caps{};
        caps.currentExtent = c.current;
        // With a minimum of 1x1, clamping alone would turn an open surface's 0x0 window into 1x1,
        // so the 0x0 expected there needs the zero size to survive the limits.
        caps.minImageExtent = {1, 1};
        // The limits differ per axis, so 20000x9000 must come out as 16384x8192, each side cut to
        // its own maximum.
        caps.maxImageExtent = {16384, 8192};
        VkExtent2D extent = swapchainExtentFor(caps, c.window);
        EXPECT_EQ(extent.width, c.expected.width) << c.name;
        EXPECT_EQ(extent.height, c.expected.height) << c.name;
    }
}
