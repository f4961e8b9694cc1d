#include "gpu/swapchain.h"

#include <algorithm>

#include "platform/window.h"

uint32_t requestedSwapchainImageCount(uint32_t minImageCount, uint32_t maxImageCount) {
    uint32_t count = minImageCount + 1;
    if (maxImageCount != 0 && count > maxImageCount) count = maxImageCount;
    return count;
}

VkExtent2D swapchainExtentFor(const VkSurfaceCapabilitiesKHR& caps, VkExtent2D windowSize) {
    VkExtent2D extent = caps.currentExtent;
    if (extent.width == 0xFFFFFFFFu) {
        if (windowSize.width == 0 || windowSize.height == 0) return {0, 0};
        extent.width = std::clamp(windowSize.width, caps.minImageExtent.width, caps.maxImageExtent.width);
        extent.height = std::clamp(windowSize.height, caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    if (extent.width == 0 || extent.height == 0) return {0, 0};
    return extent;
}

namespace {

// The surface's capabilities now, and the extent a swapchain for it gets.
VkExtent2D currentSurfaceExtent(GpuContext& gpu, VkSurfaceCapabilitiesKHR& caps) {
    checkVk(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(gpu.physicalDevice, gpu.surface, &caps),
            "vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
    return swapchainExtentFor(caps, windowSize(gpu.window));
}

// True when the surface now wants a swapchain of another extent than the one
// made (a present or acquire reported it suboptimal; most often nothing changed).
bool surfaceExtentChanged(GpuContext& gpu) {
    VkSurfaceCapabilitiesKHR caps;
    VkExtent2D extent = currentSurfaceExtent(gpu, caps);
    return extent.width != gpu.swapchainExtent.width || extent.height != gpu.swapchainExtent.height;
}

} // namespace

bool createSwapchain(GpuContext& gpu) {
    VkSurfaceCapabilitiesKHR caps;
    VkExtent2D extent = currentSurfaceExtent(gpu, caps);
    if (extent.width == 0) {
        // A minimised window: no swapchain until it has a size again. The
        // device is idle here (start-up, or the frame loop waited for it).
        if (gpu.swapchain) vkDestroySwapchainKHR(gpu.device, gpu.swapchain, nullptr);
        gpu.swapchain = VK_NULL_HANDLE;
        gpu.swapchainImages.clear();
        return false;
    }
    gpu.swapchainImageCount = requestedSwapchainImageCount(caps.minImageCount, caps.maxImageCount);
    gpu.surfaceTransform = caps.currentTransform;
    gpu.swapchainExtent = extent;

    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = gpu.surface;
    info.minImageCount = gpu.swapchainImageCount;
    info.imageFormat = gpu.swapchainSettings.format.format;
    info.imageColorSpace = gpu.swapchainSettings.format.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = gpu.swapchainSettings.usage;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = gpu.surfaceTransform;
    info.compositeAlpha = gpu.swapchainSettings.compositeAlpha;
    info.presentMode = gpu.swapchainSettings.presentMode;
    info.clipped = VK_TRUE;
    info.oldSwapchain = gpu.swapchain;
    VkSwapchainKHR swapchain;
    checkVk(vkCreateSwapchainKHR(gpu.device, &info, nullptr, &swapchain), "vkCreateSwapchainKHR");
    if (gpu.swapchain) vkDestroySwapchainKHR(gpu.device, gpu.swapchain, nullptr);
    gpu.swapchain = swapchain;

    vkGetSwapchainImagesKHR(gpu.device, gpu.swapchain, &gpu.swapchainImageCount, nullptr);
    gpu.swapchainImages.resize(gpu.swapchainImageCount);
    vkGetSwapchainImagesKHR(gpu.device, gpu.swapchain, &gpu.swapchainImageCount, gpu.swapchainImages.data());
    // Kept when the swapchain is made again: the old presents may still wait on them.
    VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    while (gpu.renderDone.size() < gpu.swapchainImages.size()) {
        VkSemaphore renderDone;
        checkVk(vkCreateSemaphore(gpu.device, &semaphore, nullptr, &renderDone), "vkCreateSemaphore");
        gpu.renderDone.push_back(renderDone);
    }
    return true;
}

void remakeSwapchain(GpuContext& gpu) {
    checkVk(vkDeviceWaitIdle(gpu.device), "vkDeviceWaitIdle");
    createSwapchain(gpu);
}

namespace {

// A suboptimal swapchain still presents; success for the checks.
VkResult unlessSuboptimal(VkResult result) { return result == VK_SUBOPTIMAL_KHR ? VK_SUCCESS : result; }

} // namespace

AcquiredImage acquireSwapchainImage(GpuContext& gpu) {
    AcquiredImage image;
    VkResult acquired =
        vkAcquireNextImageKHR(gpu.device, gpu.swapchain, UINT64_MAX, gpu.imageAcquired, VK_NULL_HANDLE, &image.index);
    if (acquired == VK_ERROR_OUT_OF_DATE_KHR) {
        // Nothing will signal imageAcquired: submitting now would wait forever.
        // The frame is skipped and the swapchain made to fit the window again.
        remakeSwapchain(gpu);
        return image;
    }
    checkVk(unlessSuboptimal(acquired), "vkAcquireNextImageKHR");
    image.acquired = acquired == VK_SUCCESS || acquired == VK_SUBOPTIMAL_KHR; // no time-out: always
    image.suboptimal = acquired == VK_SUBOPTIMAL_KHR;
    return image;
}

void presentSwapchainImage(GpuContext& gpu, const AcquiredImage& image) {
    VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &gpu.renderDone[image.index];
    present.swapchainCount = 1;
    present.pSwapchains = &gpu.swapchain;
    present.pImageIndices = &image.index;
    VkResult presented = vkQueuePresentKHR(gpu.queue, &present);
    if (presented != VK_ERROR_OUT_OF_DATE_KHR) checkVk(unlessSuboptimal(presented), "vkQueuePresentKHR");
    // Suboptimal alone is no reason for a new swapchain: some systems report
    // it on every present (a screen-sized topmost window changing flip
    // modes); only a surface that wants another size gets one.
    bool suboptimal = presented == VK_SUBOPTIMAL_KHR || image.suboptimal;
    if (presented == VK_ERROR_OUT_OF_DATE_KHR || (suboptimal && surfaceExtentChanged(gpu))) remakeSwapchain(gpu);
}
