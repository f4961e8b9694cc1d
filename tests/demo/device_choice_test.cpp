// Which device the demo takes, what it needs of a device's limits, and how it
// asks the window's surface: decided from what the devices report.
#include <gtest/gtest.h>

#include "gpu/device_choice.h"
#include "raytracing/descriptors.h"

namespace {

constexpr auto kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr auto kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr auto kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
// The text starts with a verb because the messages put it straight after the quoted device name.
// In the tables a non-empty reason rules a device out, and an empty one means it qualifies.
const std::string kNoRayTracing = "has no ray tracing (VK_KHR_ray_tracing_pipeline is missing)";

// Limits far above anything the demo needs, as desktop GPUs (and lavapipe) report them.
VkPhysicalDeviceLimits generousLimits() {
    // Value initialisation leaves the limits not set below at 0. If the demo comes to need another
    // limit, it must be raised here too, or the "all generous" case reports a shortfall.
    VkPhysicalDeviceLimits l{};
    l.maxImageDimension3D = 16384;
    // One chained assignment gives these limits the same large value, so a case that lowers one of
    // them is short in that one alone.
    l.maxPerStageDescriptorSamplers = l.maxPerStageDescriptorUniformBuffers = l.maxPerStageDescriptorStorageBuffers =
        l.maxPerStageDescriptorSampledImages = l.maxPerStageDescriptorStorageImages = l.maxPerStageResources =
            l.maxDescriptorSetSamplers = l.maxDescriptorSetStorageImages = l.maxDescriptorSetSampledImages = 1048576;
    return l;
}

// The recursion depth is exactly the 1 the demo needs, not a generous value, so the "no recursion"
// case has only to drop it to 0. The fields not set here stay 0.
VkPhysicalDeviceRayTracingPipelinePropertiesKHR desktopRayTracing() {
    VkPhysicalDeviceRayTracingPipelinePropertiesKHR rt{};
    rt.maxRayRecursionDepth = 1;
    rt.maxRayHitAttributeSize = 32;
    return rt;
}

} // namespace

// The table fixes three ranks among the devices that qualify: discrete GPUs, then other GPUs such
// as integrated or virtual ones, then CPU renderers. Within a rank the lowest index wins. A device
// with a reason is out whatever its type, so a qualifying CPU renderer beats a discrete GPU
// without ray tracing.
TEST(DeviceChoice, TheFirstThatQualifiesADiscreteOneBeforeOthers) {
    struct Case {
        const char* name;
        std::vector<DeviceCandidate> devices;
        // An index into devices, or -1 when the list is empty or each entry has a reason against
        // it.
        int expected;
    } cases[] = {
        {"one device that qualifies", {{"A", kDiscrete, ""}}, 0},
        {"device 0 qualifies, nothing discrete after it", {{"A", kIntegrated, ""}, {"B", kCpu, ""}}, 0},
        {"two discrete: device 0", {{"A", kDiscrete, ""}, {"B", kDiscrete, ""}}, 0},
        {"a device without ray tracing listed first", {{"A", kCpu, kNoRayTracing}, {"B", kDiscrete, ""}}, 1},
        {"hybrid laptop: integrated RT GPU first, discrete second", {{"A", kIntegrated, ""}, {"B", kDiscrete, ""}}, 1},
        {"the discrete one lacks something", {{"A", kDiscrete, kNoRayTracing}, {"B", kIntegrated, ""}}, 1},
        {"first of several others", {{"A", kCpu, kNoRayTracing}, {"B", kIntegrated, ""}, {"C", kCpu, ""}}, 1},
        {"a CPU renderer listed first, an integrated GPU after it", {{"A", kCpu, ""}, {"B", kIntegrated, ""}}, 1},
        {"a CPU renderer first, a virtual GPU after it",
         {{"A", kCpu, ""}, {"B", VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, ""}}, 1},
        {"a CPU renderer first, a discrete GPU that lacks something", {{"A", kCpu, ""}, {"B", kDiscrete, kNoRayTracing}}, 0},
        {"only CPU renderers: the first", {{"A", kCpu, ""}, {"B", kCpu, ""}}, 0},
        {"none qualifies", {{"A", kDiscrete, kNoRayTracing}, {"B", kCpu, "cannot present to the window"}}, -1},
        {"no device at all", {}, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(chooseDevice(c.devices), c.expected) << c.name;
}

TEST(DeviceChoice, WhereNoneQualifiesOneLineNamesEachDeviceAndWhatItLacks) {
    // A lone device gets the short form, with no index and no introduction. Two or more are
    // numbered from 0 in list order and joined with "; ".
    EXPECT_EQ(noDeviceMessage({{"llvmpipe", kCpu, kNoRayTracing}}), "Vulkan device 'llvmpipe' " + kNoRayTracing);
    std::string line = noDeviceMessage({{"Intel(R) UHD Graphics", kIntegrated, kNoRayTracing},
                                        {"NVIDIA GeForce GTX 1650", kDiscrete, "cannot present to the window"}});
    EXPECT_EQ(line, "no Vulkan device can run the demo: device 0 'Intel(R) UHD Graphics' " + kNoRayTracing +
                        "; device 1 'NVIDIA GeForce GTX 1650' cannot present to the window");
    // The message has to stay on one line however many devices it lists.
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

// The demo's one descriptor set holds 35 storage images for the ray-generation
// programs (19 volumes, 13 overlays, FinalImage, RenderTarget, the shadow
// volume's own binding) and 33 combined image samplers (19 + 13 + 1); its
// volumes are 512 texels a side. Vulkan guarantees 4, 16 and 256.
TEST(DeviceLimits, TheFirstLimitOneShortIsNamed) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; their auto&
        // parameters take the types named here. Each one edits the generous limits in place, so a
        // case states only what differs.
        void (*shorten)(VkPhysicalDeviceLimits&, VkPhysicalDeviceRayTracingPipelinePropertiesKHR&);
        // The whole message, or empty when the device meets the needs. A limit equal to the need
        // passes: 35 storage images give "", 34 give a message.
        std::string expected;
    } cases[] = {
        {"all generous", [](auto&, auto&) {}, ""},
        {"storage images exactly enough", [](auto& l, auto&) { l.maxPerStageDescriptorStorageImages = 35; }, ""},
        {"storage images one short", [](auto& l, auto&) { l.maxPerStageDescriptorStorageImages = 34; },
         "offers 34 storage images per ray-generation program (the demo needs 35)"},
        {"sampled images one short", [](auto& l, auto&) { l.maxPerStageDescriptorSampledImages = 32; },
         "offers 32 sampled images per ray-generation program (the demo needs 33)"},
        {"samplers one short", [](auto& l, auto&) { l.maxPerStageDescriptorSamplers = 32; },
         "offers 32 samplers per ray-generation program (the demo needs 33)"},
        {"storage images per set one short", [](auto& l, auto&) { l.maxDescriptorSetStorageImages = 34; },
         "offers 34 storage images per descriptor set (the demo needs 35)"},
        {"3D images one short", [](auto& l, auto&) { l.maxImageDimension3D = 511; },
         "offers 3D images of 511 texels a side (the demo needs 512)"},
        {"no recursion", [](auto&, auto& rt) { rt.maxRayRecursionDepth = 0; },
         "offers a ray recursion depth of 0 (the demo needs 1)"},
        {"Vulkan's guaranteed minimums only",
         [](auto& l, auto&) {
             // Four limits are short at once here: 4 of 35 storage images, 16 of 33 sampled images
             // and of samplers, 256 of 512 texels. Only the storage images are named, so this case
             // also pins which check comes first.
             l.maxPerStageDescriptorStorageImages = 4;
             l.maxPerStageDescriptorSampledImages = l.maxPerStageDescriptorSamplers = 16;
             l.maxImageDimension3D = 256;
         },
         "offers 4 storage images per ray-generation program (the demo needs 35)"},
    };
    for (const Case& c : cases) {
        // Both structs are built anew for each case, since shorten changes them and a lowered
        // limit would otherwise carry over into the next case.
        VkPhysicalDeviceLimits limits = generousLimits();
        VkPhysicalDeviceRayTracingPipelinePropertiesKHR rt = desktopRayTracing();
        c.shorten(limits, rt);
        // The needs come from descriptorNeeds(), while the 35 and 33 in the expected texts are
        // written out. A change to the demo's descriptor set has to be matched in the table.
        EXPECT_EQ(limitShortfall(limits, rt, descriptorNeeds()), c.expected) << c.name;
    }
}

TEST(SurfaceOffer, TheDemosFormatAndUseWhereOfferedOtherwiseOneLineNamingTheOffer) {
    const VkSurfaceFormatKHR srgb{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    const VkSurfaceFormatKHR unorm{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    const VkSurfaceFormatKHR tenBit{VK_FORMAT_A2R10G10B10_UNORM_PACK32, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    // This has the same pixel format as srgb but another colour space, so a choice that compared
    // the format alone would wrongly take it.
    const VkSurfaceFormatKHR hdr{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_HDR10_ST2084_EXT};
    // Builds a surface from the three things the cases vary. The present modes are the same each
    // time, with mailbox ahead of FIFO, so taking the first in the list would fail the FIFO check
    // below.
    auto offer = [](std::vector<VkSurfaceFormatKHR> formats, VkImageUsageFlags usage, VkCompositeAlphaFlagsKHR alpha) {
        SurfaceOffer o;
        o.formats = std::move(formats);
        o.capabilities.supportedUsageFlags = usage;
        o.capabilities.supportedCompositeAlpha = alpha;
        o.presentModes = {VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR};
        return o;
    };
    constexpr VkImageUsageFlags kCopyAndColour = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // One string serves all the calls, and empty means the offer was accepted. The check for ""
    // right after a refused offer holds only if chooseSwapchainSettings clears what the previous
    // call left.
    std::string lack;

    // The offer holds more than is wanted: UNORM listed ahead of SRGB, a storage use and a second
    // alpha mode. The checks that follow show that the choice goes by preference, not by list
    // order, and leaves the extras alone.
    SwapchainSettings s = chooseSwapchainSettings(
        offer({unorm, srgb}, kCopyAndColour | VK_IMAGE_USAGE_STORAGE_BIT, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR |
                                                                             VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR),
        lack);
    EXPECT_EQ(lack, "");
    EXPECT_EQ(s.format.format, VK_FORMAT_B8G8R8A8_SRGB);
    EXPECT_EQ(s.format.colorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
    // The storage bit was offered but must not be asked for; just the copy and colour attachment
    // uses are.
    EXPECT_EQ(s.usage, kCopyAndColour);
    EXPECT_EQ(s.compositeAlpha, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR);
    EXPECT_EQ(s.presentMode, VK_PRESENT_MODE_FIFO_KHR);

    // A compositor that offers no opaque mode: the picture is opaque anyway.
    s = chooseSwapchainSettings(offer({srgb}, kCopyAndColour, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR), lack);
    EXPECT_EQ(lack, "");
    EXPECT_EQ(s.compositeAlpha, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR);

    // A 30-bit screen; the demo's format only in another colour space.
    chooseSwapchainSettings(offer({tenBit, hdr}, kCopyAndColour, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR), lack);
    // The refusal lists what the surface offers, in its own order and with each colour space,
    // which shows why the second entry did not match although its format is the right one.
    EXPECT_EQ(lack, "cannot show the window in B8G8R8A8_SRGB or B8G8R8A8_UNORM with the sRGB colour space: the "
                    "window's surface offers A2R10G10B10_UNORM sRGB, B8G8R8A8_SRGB HDR10");

    // 8-bit UNORM only: the raw copy shows the same bytes in it.
    const VkSurfaceFormatKHR rgbaUnorm{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    // The red-first format comes first in the list, so the blue-first one has to be found by its
    // format, not by its position.
    s = chooseSwapchainSettings(offer({rgbaUnorm, unorm}, kCopyAndColour, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR), lack);
    EXPECT_EQ(lack, "");
    EXPECT_EQ(s.format.format, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(s.format.colorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
    // Red first in memory would swap red and blue: refused.
    chooseSwapchainSettings(offer({rgbaUnorm}, kCopyAndColour, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR), lack);
    // Only the refusal is checked here; the wording for this offer is left open.
    EXPECT_NE(lack, "");

    // The format and alpha mode are acceptable, so the missing copy use is the sole reason to
    // refuse. The 0x10 in the message is the colour attachment bit, the one use offered.
    chooseSwapchainSettings(offer({srgb}, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR), lack);
    EXPECT_EQ(lack, "cannot copy frames into the window: its surface offers no transfer-destination use (usage flags "
                    "0x10)");
}

// The version a viewer finds in the driver's own panel, to compare with the maker's latest.
TEST(DriverVersion, AsEachMakerWritesIt) {
    struct Case {
        const char* name;
        // The vendor decides how the packed version is split. NVIDIA keeps the major number from
        // bit 22 and the minor in the 8 bits from bit 14, printed with two digits: 530 and 5 give
        // "530.05". Lower bits are dropped, as the 3u << 6 in the 472.12 case shows.
        uint32_t vendor, version;
        // This matters for Intel: on Windows the version splits at bit 14, so 101 and 4502 give
        // "101.4502", while on Linux it is read as Vulkan's own major, minor and patch, giving
        // "23.2.1".
        bool windows;
        const char* expected;
    } cases[] = {
        {"NVIDIA 537.58", 0x10DE, (537u << 22) | (58u << 14), false, "537.58"},
        {"NVIDIA 472.12, two-digit minor", 0x10DE, (472u << 22) | (12u << 14) | (3u << 6), true, "472.12"},
        {"NVIDIA 530.05", 0x10DE, (530u << 22) | (5u << 14), true, "530.05"},
        {"Intel on Windows 101.4502", 0x8086, (101u << 14) | 4502u, true, "101.4502"},
        {"Intel on Linux (Mesa)", 0x8086, VK_MAKE_API_VERSION(0, 23, 2, 1), false, "23.2.1"},
        {"AMD 2.0.279", 0x1002, VK_MAKE_API_VERSION(0, 2, 0, 279), true, "2.0.279"},
        {"lavapipe", 0x10005, VK_MAKE_API_VERSION(0, 0, 0, 1), false, "0.0.1"},
    };
    for (const Case& c : cases) EXPECT_EQ(driverVersionText(c.vendor, c.version, c.windows), c.expected) << c.name;
}

// The device type picks the words after the name: "a discrete GPU", "an integrated GPU", or for a
// CPU renderer a longer explanation of why frames will be slow. The expected texts are compared
// whole, so a change of wording in deviceLine has to be made here too.
TEST(DeviceChoice, TheStartLineNamesTheDeviceAndSaysWhenItIsACpuRenderer) {
    struct Case {
        DeviceCandidate device;
        std::string expected;
    } cases[] = {
        {{"NVIDIA GeForce RTX 4090", kDiscrete, ""}, "penumbra renders on 'NVIDIA GeForce RTX 4090' (a discrete GPU)"},
        {{"AMD Radeon 780M", kIntegrated, ""}, "penumbra renders on 'AMD Radeon 780M' (an integrated GPU)"},
        {{"llvmpipe (LLVM 15.0.6, 256 bits)", kCpu, ""},
         "penumbra renders on 'llvmpipe (LLVM 15.0.6, 256 bits)', a CPU renderer: no GPU here can run the demo "
         "(none with ray tracing), so the processor traces every ray and each frame takes seconds; the picture is "
         "shown at its smallest size"},
    };
    for (const Case& c : cases) {
        const std::string line = deviceLine(c.device);
        EXPECT_EQ(line, c.expected);
        // Even the long CPU renderer text must stay on a single line.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        // Not a failure: failures are the lines that start "penumbra:".
        EXPECT_NE(line.rfind("penumbra:", 0), 0u);
    }
}
