// Which Vulkan device the demo runs on, and how its swapchain is made, decided
// from what the devices and the window's surface report: plain inputs, one
// answer or one line saying what is missing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

// One device as enumerated: its name, its type, and what it lacks for the demo
// ("" when it has everything and can present to the window). The text follows
// the device's name: "has no ray tracing (...)".
struct DeviceCandidate {
    std::string name;
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    std::string lack;
};

// The device to use: among those lacking nothing, a discrete GPU before any
// other, any other GPU before a CPU renderer, and in list order otherwise, so
// that device 0 is taken whenever it qualifies unless a better kind does too.
// -1 when none qualifies.
int chooseDevice(const std::vector<DeviceCandidate>& devices);

// The one line the demo prints at start: the device it renders on, and for a
// CPU renderer that it is one and why the picture will be slow.
std::string deviceLine(const DeviceCandidate& device);

// The one line for a machine where no device qualifies: each device with what it lacks.
std::string noDeviceMessage(const std::vector<DeviceCandidate>& devices);

// The descriptors one kind of GPU program sees, counted as the per-stage
// limits count them (a combined image sampler is an image and a sampler).
struct StageDescriptorNeeds {
    std::string program; // "ray-generation", as the line about a shortfall names it
    uint32_t storageImages = 0, sampledImages = 0, samplers = 0, storageBuffers = 0, uniformBuffers = 0,
             accelerationStructures = 0;
    uint32_t resources() const { return storageImages + sampledImages + storageBuffers + uniformBuffers; }
};

// What the demo's descriptor set asks of a device: per stage, and over the
// whole set. The layer that owns the set counts it from its bindings
// (raytracing/descriptors.h, descriptorNeeds()); this layer only compares.
struct DescriptorNeeds {
    std::vector<StageDescriptorNeeds> stages;
    uint32_t setStorageImages = 0, setSampledImages = 0, setSamplers = 0;
};

// The first limit a device falls short of, of those the demo relies on beyond
// the minimums every Vulkan device guarantees ("" when it has them all), e.g.
// "offers 34 storage images per ray-generation program (the demo needs 35)".
std::string limitShortfall(const VkPhysicalDeviceLimits& limits,
                           const VkPhysicalDeviceRayTracingPipelinePropertiesKHR& rayTracing,
                           const DescriptorNeeds& descriptors);

// What the window's surface offers, as its queries report it.
struct SurfaceOffer {
    VkSurfaceCapabilitiesKHR capabilities{};
    std::vector<VkSurfaceFormatKHR> formats;
    std::vector<VkPresentModeKHR> presentModes;
};

// How the swapchain is made for that surface.
struct SwapchainSettings {
    VkSurfaceFormatKHR format{};
    VkImageUsageFlags usage = 0;
    VkCompositeAlphaFlagBitsKHR compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    VkPresentModeKHR presentMode = VK_PRESENT_MODE_FIFO_KHR;
};

// The demo's settings where the surface offers them; otherwise lack says what
// is missing and what the surface offers instead ("cannot show ...").
SwapchainSettings chooseSwapchainSettings(const SurfaceOffer& offer, std::string& lack);

// A driver's version as its maker writes it (NVIDIA "537.58", Intel on Windows
// "101.4502", others "major.minor.patch"), from the device's vendor ID and
// driverVersion; windows says which encoding Intel's driver uses.
std::string driverVersionText(uint32_t vendorId, uint32_t driverVersion, bool windows);
