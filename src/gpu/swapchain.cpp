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
    gpu.swapchainMadeAt = std::chrono::steady_clock::now();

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
    PresentReport report;
    report.presented = presented;
    report.acquireSuboptimal = image.suboptimal;
    if (presented == VK_SUBOPTIMAL_KHR || image.suboptimal) { // the window's size only then: a call to the window system
        const VkExtent2D window = windowSize(gpu.window);
        report.windowResized =
            window.width != gpu.swapchainExtent.width || window.height != gpu.swapchainExtent.height;
    }
    report.sinceMade = std::chrono::steady_clock::now() - gpu.swapchainMadeAt;
    if (swapchainNeedsRemaking(report)) remakeSwapchain(gpu);
}

bool swapchainNeedsRemaking(const PresentReport& report) {
    if (report.presented == VK_ERROR_OUT_OF_DATE_KHR) return true;
    const bool suboptimal = report.presented == VK_SUBOPTIMAL_KHR || report.acquireSuboptimal;
    return suboptimal && (report.windowResized || report.sinceMade >= kSuboptimalRemakeInterval);
}
