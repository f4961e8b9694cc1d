#include "gpu/device_choice.h"

#include <algorithm>
#include <cstdio>

#include "gpu/context.h"
#include "shaders/shared.h"

// One pass keeps the best index so far. With a CPU renderer, an integrated GPU and two discrete
// GPUs, all qualifying, chosen goes 0, 1, 2 and stays at 2.
int chooseDevice(const std::vector<DeviceCandidate>& devices) {
    // Lower is better: a discrete GPU, then any other real one, then a CPU
    // renderer (Mesa's offers ray tracing, at a fraction of a GPU's speed).
    auto rank = [](VkPhysicalDeviceType type) {
        if (type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) return 0;
        if (type == VK_PHYSICAL_DEVICE_TYPE_CPU) return 2;
        // Integrated, virtual and unclassified devices share this rank, so list order decides
        // among them.
        return 1;
    };
    int chosen = -1;
    for (size_t i = 0; i < devices.size(); ++i) {
        // A device that lacks something is passed over whatever its type, so a qualifying CPU
        // renderer beats a discrete GPU without ray tracing.
        if (!devices[i].lack.empty()) continue;
        // The test for -1 has to come first, because it keeps devices[chosen] from being indexed
        // before anything is chosen. The strict comparison leaves the earlier device in place on a
        // tie.
        if (chosen < 0 || rank(devices[i].type) < rank(devices[size_t(chosen)].type)) chosen = static_cast<int>(i);
    }
    return chosen;
}

std::string deviceLine(const DeviceCandidate& device) {
    const std::string line = "penumbra renders on '" + device.name + "'";
    switch (device.type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return line + " (a discrete GPU)";
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return line + " (an integrated GPU)";
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
        return line + ", a CPU renderer: no GPU here can run the demo (none with ray tracing), so the processor "
                      "traces every ray and each frame takes seconds; the picture is shown at its smallest size";
    // Types without a case of their own, such as a virtual GPU, get the plain line with no kind
    // given.
    default: return line;
    }
}

// Expects the list that chooseDevice answered with -1, where each lack is filled in and starts
// with a verb, so that name and lack read as one clause. Two devices give "no Vulkan device can
// run the demo: device 0 'A' has ...; device 1 'B' has ...".
std::string noDeviceMessage(const std::vector<DeviceCandidate>& devices) {
    if (devices.empty()) return "no Vulkan device found";
    if (devices.size() == 1) return "Vulkan device '" + devices[0].name + "' " + devices[0].lack;
    std::string message = "no Vulkan device can run the demo:";
    for (size_t i = 0; i < devices.size(); ++i)
        message += (i ? "; device " : " device ") + std::to_string(i) + " '" + devices[i].name + "' " + devices[i].lack;
    return message;
}

namespace {

// "offers <before><offered><after> (the demo needs <needed>)"
struct LimitCheck {
    std::string before, after;
    uint64_t offered;
    uint64_t needed;
};

} // namespace

std::string limitShortfall(const VkPhysicalDeviceLimits& limits,
                           const VkPhysicalDeviceRayTracingPipelinePropertiesKHR& rayTracing,
                           const DescriptorNeeds& descriptors) {
    std::vector<LimitCheck> checks;
    for (const StageDescriptorNeeds& s : descriptors.stages) {
        std::string per = " per " + s.program + " program";
        checks.push_back({"", " storage images" + per, limits.maxPerStageDescriptorStorageImages, s.storageImages});
        checks.push_back({"", " sampled images" + per, limits.maxPerStageDescriptorSampledImages, s.sampledImages});
        checks.push_back({"", " samplers" + per, limits.maxPerStageDescriptorSamplers, s.samplers});
        checks.push_back({"", " storage buffers" + per, limits.maxPerStageDescriptorStorageBuffers, s.storageBuffers});
        checks.push_back({"", " uniform buffers" + per, limits.maxPerStageDescriptorUniformBuffers, s.uniformBuffers});
        checks.push_back({"", " resources" + per, limits.maxPerStageResources, s.resources()});
    }
    checks.push_back({"", " storage images per descriptor set", limits.maxDescriptorSetStorageImages,
                      descriptors.setStorageImages});
    checks.push_back({"", " sampled images per descriptor set", limits.maxDescriptorSetSampledImages,
                      descriptors.setSampledImages});
    checks.push_back({"", " samplers per descriptor set", limits.maxDescriptorSetSamplers, descriptors.setSamplers});
    // MediumVolume and DensityVolume are 512 voxels a side; 256 is guaranteed.
    checks.push_back({"3D images of ", " texels a side", limits.maxImageDimension3D, MEDIUM_SIZE});
    checks.push_back({"a ray recursion depth of ", "", rayTracing.maxRayRecursionDepth, 1});
    checks.push_back({"", " bytes of hit attributes", rayTracing.maxRayHitAttributeSize,
                      sizeof(gpu_shared::CellHitAttributes)});
    for (const LimitCheck& c : checks)
        if (c.offered < c.needed)
            return "offers " + c.before + std::to_string(c.offered) + c.after + " (the demo needs " +
                   std::to_string(c.needed) + ")";
    return "";
}

namespace {

// The demo copies FinalImage's blue, green, red, alpha bytes raw into the
// swapchain image, and they are display values already: these formats and
// colour space show them as they are (a copy converts nothing; sRGB first, as
// most surfaces list it, UNORM where a surface offers only that).
constexpr VkSurfaceFormatKHR kDemoSurfaceFormats[] = {
    {kSwapchainFormat, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
    {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
};
// The frame is copied in; colour attachment is what every surface offers.
constexpr VkImageUsageFlags kDemoSwapchainUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;

// Used for message text alone, so a format missing from the list does no harm: it is shown by its
// enum value, for example "format 9".
std::string formatName(VkFormat format) {
    switch (format) {
    case VK_FORMAT_B8G8R8A8_SRGB: return "B8G8R8A8_SRGB";
    case VK_FORMAT_B8G8R8A8_UNORM: return "B8G8R8A8_UNORM";
    case VK_FORMAT_R8G8B8A8_SRGB: return "R8G8B8A8_SRGB";
    case VK_FORMAT_R8G8B8A8_UNORM: return "R8G8B8A8_UNORM";
    case VK_FORMAT_A2R10G10B10_UNORM_PACK32: return "A2R10G10B10_UNORM";
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32: return "A2B10G10R10_UNORM";
    case VK_FORMAT_R16G16B16A16_SFLOAT: return "R16G16B16A16_SFLOAT";
    case VK_FORMAT_R5G6B5_UNORM_PACK16: return "R5G6B5_UNORM";
    case VK_FORMAT_B5G6R5_UNORM_PACK16: return "B5G6R5_UNORM";
    default: return "format " + std::to_string(format);
    }
}

std::string colourSpaceName(VkColorSpaceKHR space) {
    switch (space) {
    case VK_COLOR_SPACE_SRGB_NONLINEAR_KHR: return "sRGB";
    case VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT: return "extended sRGB linear";
    case VK_COLOR_SPACE_HDR10_ST2084_EXT: return "HDR10";
    default: return "colour space " + std::to_string(space);
    }
}

} // namespace

// Checks format, usage, composite alpha and present mode in that order and stops at the first one
// missing. The settings are returned even then, only partly decided, so an empty lack is the sole
// sign that they can be used.
SwapchainSettings chooseSwapchainSettings(const SurfaceOffer& offer, std::string& lack) {
    SwapchainSettings settings;
    settings.usage = kDemoSwapchainUsage;
    // Clearing first keeps text from an earlier call from being taken for a failure of this one.
    lack.clear();
    bool formatOffered = false;
    // The outer loop runs over the demo's preferences, not the surface's list, so the sRGB format
    // wins even where the surface lists UNORM before it.
    for (const VkSurfaceFormatKHR& wanted : kDemoSurfaceFormats) {
        // Format and colour space must match within one entry; the wanted format paired with an
        // HDR colour space does not count.
        formatOffered = std::any_of(offer.formats.begin(), offer.formats.end(), [&](const VkSurfaceFormatKHR& f) {
            return f.format == wanted.format && f.colorSpace == wanted.colorSpace;
        });
        settings.format = wanted;
        if (formatOffered) break;
    }
    if (!formatOffered) {
        // The loop has left the last format tried in settings, so the first choice is put back
        // before the refusal is written.
        settings.format = kDemoSurfaceFormats[0];
        std::string offered;
        for (const VkSurfaceFormatKHR& f : offer.formats)
            offered += (offered.empty() ? "" : ", ") + formatName(f.format) + " " + colourSpaceName(f.colorSpace);
        lack = "cannot show the window in B8G8R8A8_SRGB or B8G8R8A8_UNORM with the sRGB colour space: the window's "
               "surface offers " +
               (offered.empty() ? std::string("no format") : offered);
        return settings;
    }
    // Both usage bits must be present, hence the comparison with the whole mask instead of a test
    // for non-zero. A surface reporting 0x10, colour attachment alone, is refused because the
    // transfer-destination bit 0x2 is missing.
    if ((offer.capabilities.supportedUsageFlags & kDemoSwapchainUsage) != kDemoSwapchainUsage) {
        lack = "cannot copy frames into the window: its surface offers no transfer-destination use (usage flags 0x" +
               [&] {
                   // A 32-bit value has at most 8 hexadecimal digits, so it fits with its
                   // terminator.
                   char s[16];
                   std::snprintf(s, sizeof s, "%x", offer.capabilities.supportedUsageFlags);
                   return std::string(s);
               }() +
               ")";
        return settings;
    }
    // Opaque where offered; otherwise whatever the window system composites
    // with (the picture's alpha is 255 everywhere, so all show it the same).
    VkCompositeAlphaFlagsKHR alpha = offer.capabilities.supportedCompositeAlpha;
    // compositeAlpha already defaults to opaque, so nothing needs setting when the surface offers
    // that mode.
    if (!(alpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)) {
        for (VkCompositeAlphaFlagBitsKHR bit : {VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR,
                                                VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR})
            if (alpha & bit) {
                settings.compositeAlpha = bit;
                break;
            }
        // If the loop found no mode, compositeAlpha still holds opaque, which is known to be
        // absent here, and the test fails. If it found one, that bit is in alpha and the test
        // passes.
        if (!(alpha & settings.compositeAlpha)) {
            lack = "cannot show the window: its surface offers no composite alpha mode";
            return settings;
        }
    }
    // FIFO paces the loop by the display and every surface must offer it; a
    // surface that lists none is told as such rather than failing later.
    if (std::find(offer.presentModes.begin(), offer.presentModes.end(), VK_PRESENT_MODE_FIFO_KHR) ==
        offer.presentModes.end()) {
        lack = "cannot show the window: its surface offers no first-in-first-out present mode";
        return settings;
    }
    // presentMode was never assigned above because its default is already FIFO, the mode just
    // checked for.
    return settings;
}

// The vendor decides how the 32 bits are split. For 537.58 the packed value is 537 << 22 | 58 <<
// 14, or 2253291520; shifting right by 22 gives 537, and shifting by 14 and masking with 0xFF
// gives 58. The minor part is padded to two digits, so a minor of 5 prints as ".05".
std::string driverVersionText(uint32_t vendorId, uint32_t driverVersion, bool windows) {
    // Even the longest form, three numbers with two dots, stays well below 32 characters.
    char text[32];
    if (vendorId == 0x10DE) // NVIDIA: 10 bits major, 8 minor (shown as the driver's "537.58")
        std::snprintf(text, sizeof text, "%u.%02u", driverVersion >> 22, (driverVersion >> 14) & 0xFFu);
    else if (vendorId == 0x8086 && windows) // Intel's Windows driver: 18 bits build, 14 bits revision
        std::snprintf(text, sizeof text, "%u.%u", driverVersion >> 14, driverVersion & 0x3FFFu);
    else // AMD, Mesa and the rest: Vulkan's own version encoding
        std::snprintf(text, sizeof text, "%u.%u.%u", VK_API_VERSION_MAJOR(driverVersion),
                      VK_API_VERSION_MINOR(driverVersion), VK_API_VERSION_PATCH(driverVersion));
    return text;
}
