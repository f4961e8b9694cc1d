// The window's swapchain: made at start-up, made again whenever it no longer
// fits the window, and the acquire and present of each frame's image, which
// are what tell that it no longer fits.
#pragma once

#include <chrono>
#include <cstdint>

#include <vulkan/vulkan.h>

#include "gpu/context.h"

// The stage at which a frame's submission waits for its swapchain image to be
// acquired; the image's first barrier in the frame starts after that stage.
constexpr VkPipelineStageFlags kSwapchainAcquireWaitStage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;

// The swapchain image count to ask for: one more than the minimum, within the maximum (0 = none).
uint32_t requestedSwapchainImageCount(uint32_t minImageCount, uint32_t maxImageCount);

// The extent a swapchain for a surface with these capabilities gets: the
// surface's own, or the window's size where the surface leaves it to the
// swapchain (within the surface's limits); {0, 0} while the surface has no
// size (a minimised window).
VkExtent2D swapchainExtentFor(const VkSurfaceCapabilitiesKHR& caps, VkExtent2D windowSize);

// Creates the swapchain for the window's surface (again, after it went out of
// date; the device must be idle), with a present semaphore for each image.
// While the surface has no size there can be none: the old one is released,
// gpu.swapchain is null and the result false.
bool createSwapchain(GpuContext& gpu);

// Waits for the device to be idle, then makes the swapchain again for the
// window as it is now (none while it has no size).
void remakeSwapchain(GpuContext& gpu);

// What the acquire and present of one frame said, and how things stand.
struct PresentReport {
    VkResult presented = VK_SUCCESS;
    bool acquireSuboptimal = false;
    bool windowResized = false;                  // the window's size is not the swapchain's
    std::chrono::steady_clock::duration sinceMade{}; // since the swapchain was made
};

// A suboptimal swapchain still presents, and some systems report every present
// suboptimal for good (Mesa on X11 once the server copies instead of flipping
// a screen-sized window): remade at once only for a window of another size,
// otherwise at most this often, so that a lasting state costs one remake every
// few seconds, not one a frame and not a surface query a frame.
constexpr std::chrono::seconds kSuboptimalRemakeInterval{5};

// True when the swapchain must be made again after this present: out of date,
// or suboptimal with the window resized or the swapchain older than the interval.
bool swapchainNeedsRemaking(const PresentReport& report);

// The image a frame renders into, or none: an acquire that finds the swapchain
// out of date makes it again and gives no image. Nothing then waits on
// gpu.imageAcquired, so the frame is skipped without leaving work behind.
struct AcquiredImage {
    bool acquired = false;
    uint32_t index = 0;
    bool suboptimal = false;  // the acquire said the swapchain no longer fits well
};
AcquiredImage acquireSwapchainImage(GpuContext& gpu);

// Presents the image once gpu.renderDone[image.index] is signalled, then makes
// the swapchain again where the present or the acquire said it no longer fits.
void presentSwapchainImage(GpuContext& gpu, const AcquiredImage& image);
