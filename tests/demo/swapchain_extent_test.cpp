// The swapchain's size from the surface's: the window's own where the surface
// leaves it open, none while the window has no size.
#include <gtest/gtest.h>

#include "gpu/context.h"

TEST(SwapchainExtent, FollowsTheSurfaceAndIsNoneWhileTheWindowHasNoSize) {
    struct Case {
        const char* name;
        VkExtent2D current;
        VkExtent2D expected;
    } cases[] = {
        {"surface leaves it to the swapchain", {0xFFFFFFFFu, 0xFFFFFFFFu}, {1920, 1080}},
        {"the window's size", {1920, 1080}, {1920, 1080}},
        {"resized smaller by someone else", {1280, 720}, {1280, 720}},
        {"enlarged by a window manager", {2560, 1440}, {2560, 1440}},
        {"minimised", {0, 0}, {0, 0}},
        {"no width", {0, 1080}, {0, 0}},
        {"no height", {1920, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        VkSurfaceCapabilitiesKHR caps{};
        caps.currentExtent = c.current;
        caps.minImageExtent = {1, 1};
        caps.maxImageExtent = {16384, 16384};
        VkExtent2D extent = swapchainExtentFor(caps);
        EXPECT_EQ(extent.width, c.expected.width) << c.name;
        EXPECT_EQ(extent.height, c.expected.height) << c.name;
    }
}
