// The swapchain's size from the surface's: the window's own where the surface
// leaves it open (within the surface's limits), none while the window has no size.
#include <gtest/gtest.h>

#include "gpu/swapchain.h"

TEST(SwapchainExtent, FollowsTheSurfaceAndIsNoneWhileTheWindowHasNoSize) {
    constexpr VkExtent2D kOpen{0xFFFFFFFFu, 0xFFFFFFFFu};
    struct Case {
        const char* name;
        VkExtent2D current;
        VkExtent2D window;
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
        caps.minImageExtent = {1, 1};
        caps.maxImageExtent = {16384, 8192};
        VkExtent2D extent = swapchainExtentFor(caps, c.window);
        EXPECT_EQ(extent.width, c.expected.width) << c.name;
        EXPECT_EQ(extent.height, c.expected.height) << c.name;
    }
}

// When a present's results make the swapchain again: out of date at once; a
// suboptimal one for a window of another size at once, otherwise only once it
// is older than the interval (a lasting suboptimal state costs one remake
// every few seconds, not one a frame).
TEST(SwapchainRemake, OutOfDateAtOnceALastingSuboptimalAtMostEveryFewSeconds) {
    using std::chrono::milliseconds;
    const auto interval = std::chrono::duration_cast<milliseconds>(kSuboptimalRemakeInterval);
    const auto justUnder = interval - milliseconds(1);
    struct Case {
        const char* name;
        VkResult presented;
        bool acquireSuboptimal, windowResized;
        milliseconds sinceMade;
        bool remake;
    } cases[] = {
        {"a good present", VK_SUCCESS, false, false, interval * 10, false},
        {"out of date", VK_ERROR_OUT_OF_DATE_KHR, false, false, milliseconds(0), true},
        {"suboptimal, the window resized", VK_SUBOPTIMAL_KHR, false, true, milliseconds(0), true},
        {"the acquire suboptimal, the window resized", VK_SUCCESS, true, true, milliseconds(0), true},
        {"suboptimal, a fresh swapchain", VK_SUBOPTIMAL_KHR, false, false, milliseconds(16), false},
        {"suboptimal, just under the interval", VK_SUBOPTIMAL_KHR, false, false, justUnder, false},
        {"suboptimal, the interval passed", VK_SUBOPTIMAL_KHR, false, false, interval, true},
        {"the acquire suboptimal, the interval passed", VK_SUCCESS, true, false, interval, true},
        {"the acquire suboptimal, just under", VK_SUCCESS, true, false, justUnder, false},
        {"a resized window with a good present", VK_SUCCESS, false, true, interval * 10, false},
    };
    for (const Case& c : cases) {
        PresentReport report;
        report.presented = c.presented;
        report.acquireSuboptimal = c.acquireSuboptimal;
        report.windowResized = c.windowResized;
        report.sinceMade = c.sinceMade;
        EXPECT_EQ(swapchainNeedsRemaking(report), c.remake) << c.name;
    }
    // A few seconds: long enough that a lasting state costs little, short
    // enough that a change it hides shows soon.
    EXPECT_GE(kSuboptimalRemakeInterval, std::chrono::seconds(2));
    EXPECT_LE(kSuboptimalRemakeInterval, std::chrono::seconds(10));
}
