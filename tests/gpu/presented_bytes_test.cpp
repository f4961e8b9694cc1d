// The bytes that reach the screen: the frame's own copy of FinalImage into an
// image of the swapchain's format, at the window's size, read back and compared
// byte for byte with FinalImage and, read as colours in that format, with the
// picture; at other sizes, the picture filtered to fit, centred on black. (That the real demo's screen shows the capture
// tool's PNG of the same moment, byte for byte, is a window test.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.h"
#include "support/picture_check.h"

namespace {

// Where red, green and blue sit in a texel of a swapchain format; the formats
// a surface may offer for an sRGB picture, each worked out from its name.
struct ChannelOrder {
    int red, green, blue;
};
bool channelOrder(VkFormat format, ChannelOrder& order) {
    switch (format) {
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_B8G8R8A8_UNORM: order = {2, 1, 0}; return true;
    case VK_FORMAT_R8G8B8A8_SRGB:
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_A8B8G8R8_SRGB_PACK32:
    case VK_FORMAT_A8B8G8R8_UNORM_PACK32: order = {0, 1, 2}; return true;
    default: return false;
    }
}

// An image standing in for an acquired swapchain image: the swapchain's format
// and usage, plus the transfer source the read-back needs. Filled with a colour
// the picture does not rely on, so that bytes the copy left alone show.
struct PresentableImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint32_t width = 0, height = 0;
};

PresentableImage presentableImage(GpuHarness& h, uint32_t width, uint32_t height) {
    GpuContext& gpu = h.demo().gpu;
    PresentableImage result{VK_NULL_HANDLE, VK_NULL_HANDLE, width, height};
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = kSwapchainFormat;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    checkVk(vkCreateImage(gpu.device, &info, nullptr, &result.image), "vkCreateImage");
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(gpu.device, result.image, &requirements);
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = requirements.size;
    const int type =
        chooseMemoryType(gpu.memoryProperties, requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type < 0) throw StartupError("no memory type for the presentable image");
    allocate.memoryTypeIndex = uint32_t(type);
    checkVk(vkAllocateMemory(gpu.device, &allocate, nullptr, &result.memory), "vkAllocateMemory");
    checkVk(vkBindImageMemory(gpu.device, result.image, result.memory, 0), "vkBindImageMemory");
    h.execute([&](VkCommandBuffer cb) {
        transitionImage(result.image, cb, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkClearColorValue fill{{0.25f, 0.5f, 0.75f, 0.5f}};
        VkImageSubresourceRange whole{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, result.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &fill, 1, &whole);
    });
    return result;
}

void destroyImage(GpuHarness& h, PresentableImage& image) {
    vkDestroyImage(h.demo().gpu.device, image.image, nullptr);
    vkFreeMemory(h.demo().gpu.device, image.memory, nullptr);
    image = {};
}

// The frame left the image ready to present; take it from there to a buffer.
std::vector<uint8_t> readPresented(GpuHarness& h, const PresentableImage& image) {
    Buffer staging = h.hostBuffer(VkDeviceSize(image.width) * image.height * 4);
    h.execute([&](VkCommandBuffer cb) {
        VkImageMemoryBarrier toSource{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        toSource.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        toSource.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        toSource.oldLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        toSource.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        toSource.srcQueueFamilyIndex = toSource.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        toSource.image = image.image;
        toSource.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &toSource);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {image.width, image.height, 1};
        vkCmdCopyImageToBuffer(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging.buffer, 1, &copy);
        memoryBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                      VK_ACCESS_HOST_READ_BIT);
    });
    std::vector<uint8_t> bytes = h.readHostVisible(staging);
    destroyBuffer(h.demo().gpu, staging);
    return bytes;
}

// Records the frame's steps first to last at time T into the image, as the
// demo does into an acquired swapchain image, and waits for it.
void runFrameInto(GpuHarness& h, float T, const PresentableImage& image, FrameScope first) {
    FrameTarget target;
    target.swapchainImage = image.image;
    target.swapchainExtent = {image.width, image.height};
    target.first = first;
    h.runFrame(T, target);
}

// The first row and column where the presented picture's area differs from
// FinalImage, as text; empty when every byte matches.
std::string firstDifference(const std::vector<uint8_t>& presented, uint32_t width, uint32_t height,
                            const std::vector<uint8_t>& finalImage) {
    const uint32_t rows = std::min<uint32_t>(height, SCREEN_HEIGHT), columns = std::min<uint32_t>(width, SCREEN_WIDTH);
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < columns; ++x) {
            const uint8_t* p = &presented[(size_t(y) * width + x) * 4];
            const uint8_t* f = &finalImage[(size_t(y) * SCREEN_WIDTH + x) * 4];
            if (!std::equal(p, p + 4, f))
                return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + "): presented " +
                       std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) + " " +
                       std::to_string(p[3]) + ", FinalImage " + std::to_string(f[0]) + " " + std::to_string(f[1]) +
                       " " + std::to_string(f[2]) + " " + std::to_string(f[3]);
        }
    return "";
}

// The colour a viewer sees at pixel i of a presented image, red, green, blue.
std::array<uint8_t, 3> shownColour(const std::vector<uint8_t>& presented, size_t i, const ChannelOrder& order) {
    const uint8_t* p = &presented[i * 4];
    return {p[order.red], p[order.green], p[order.blue]};
}

std::string colourText(const uint8_t* c) {
    return std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]);
}

} // namespace

// A picture with a different red, green and blue in every pixel, composited
// where it passes unchanged, copied into an image of the window's size: it
// holds FinalImage's bytes, and read as colours in the swapchain's format, the
// picture's own colours. (Other sizes: the test below.)
TEST(PresentedBytes, CopyShowsThePicturesColoursAtEveryWindowSize) {
    GpuHarness& h = GpuHarness::get();
    const uint32_t before = h.validationMessages();
    ChannelOrder order;
    ASSERT_TRUE(channelOrder(kSwapchainFormat, order)) << "unknown swapchain format " << kSwapchainFormat;

    const std::vector<uint8_t> picture = gradientPicture(SCREEN_WIDTH, SCREEN_HEIGHT);
    h.writeImage(h.demo().images.renderTarget, picture);

    // 150 s: outside every overlay window, the blackout and the fade-in.
    constexpr float T = 150.0f;
    struct Size {
        uint32_t width, height;
    };
    for (Size size : {Size{SCREEN_WIDTH, SCREEN_HEIGHT}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " image");
        PresentableImage image = presentableImage(h, size.width, size.height);
        runFrameInto(h, T, image, FrameScope::Full);
        const std::vector<uint8_t> presented = readPresented(h, image);
        destroyImage(h, image);
        const std::vector<uint8_t> finalImage = h.readFinalImage();
        EXPECT_EQ(firstDifference(presented, size.width, size.height, finalImage), "");

        const uint32_t rows = std::min<uint32_t>(size.height, SCREEN_HEIGHT);
        const uint32_t columns = std::min<uint32_t>(size.width, SCREEN_WIDTH);
        size_t wrong = 0;
        std::string first;
        for (uint32_t y = 0; y < rows; ++y)
            for (uint32_t x = 0; x < columns; ++x) {
                const std::array<uint8_t, 3> shown = shownColour(presented, size_t(y) * size.width + x, order);
                const uint8_t* want = &picture[(size_t(y) * SCREEN_WIDTH + x) * 4];
                if (!std::equal(shown.begin(), shown.end(), want) && wrong++ == 0)
                    first = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + "): shown " +
                            colourText(shown.data()) + ", picture " + colourText(want);
            }
        EXPECT_EQ(wrong, 0u) << first;
    }
    EXPECT_EQ(h.validationMessages(), before) << validationLog().lastMessage;
}

namespace {

// A picture whose neighbouring pixels differ a lot in one channel (a hash), so
// that a nearest-texel blit, a shift by a pixel or a scale a little off shows;
// gradients in the others, so that a blit that encodes sRGB shows too.
std::vector<uint8_t> contrastyPicture() {
    std::vector<uint8_t> picture(size_t(SCREEN_WIDTH) * SCREEN_HEIGHT * 4);
    for (uint32_t y = 0; y < SCREEN_HEIGHT; ++y)
        for (uint32_t x = 0; x < SCREEN_WIDTH; ++x) {
            uint8_t* p = &picture[(size_t(y) * SCREEN_WIDTH + x) * 4];
            uint32_t h = (x * 73856093u) ^ (y * 19349663u);
            h ^= h >> 13;
            h *= 0x5bd1e995u;
            p[0] = uint8_t(h >> 24);
            p[1] = uint8_t(y * 255 / (SCREEN_HEIGHT - 1));
            p[2] = uint8_t(x * 255 / (SCREEN_WIDTH - 1));
            p[3] = 255;
        }
    return picture;
}

} // namespace

// Windows of other sizes than the picture's show all of it, as large as fits
// with its aspect kept, centred: inside, FinalImage filtered linearly to that
// size (within what Vulkan allows a driver's filter, see
// linearFilterTolerance; exactly where the size is the picture's own), its
// bytes raw as at the window's size; around it, black over whatever the image
// held before. The places are worked out here by hand.
TEST(PresentedBytes, OtherWindowSizesShowTheWholePictureFilteredToFitOnBlack) {
    GpuHarness& h = GpuHarness::get();
    const uint32_t before = h.validationMessages();
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(h.demo().gpu.physicalDevice, &properties);
    const int tolerance = reference::linearFilterTolerance(int(properties.limits.subTexelPrecisionBits));
    std::printf("subTexelPrecisionBits %u: tolerance %d steps\n", properties.limits.subTexelPrecisionBits, tolerance);

    h.writeImage(h.demo().images.renderTarget, contrastyPicture());
    constexpr float T = 150.0f; // the composite passes the picture unchanged
    struct Case {
        uint32_t width, height;
        VkRect2D shown; // where the picture goes
    } cases[] = {
        {1280, 720, {{0, 0}, {1280, 720}}},     // smaller, 16:9
        {1366, 768, {{0, 0}, {1365, 768}}},     // 1365.3 wide: one black column on the right
        {1280, 800, {{0, 40}, {1280, 720}}},    // 16:10: black above and below
        {2560, 1440, {{0, 0}, {2560, 1440}}},   // larger
        {3840, 2160, {{0, 0}, {3840, 2160}}},   // twice the size
        {1237, 611, {{75, 0}, {1086, 611}}},    // wider than 16:9: black left and right
        {2001, 1163, {{0, 18}, {2001, 1126}}},  // 1125.6 high
        {1920, 1200, {{0, 60}, {1920, 1080}}},  // the picture's own size on black: a raw copy
        {2001, 1080, {{40, 0}, {1920, 1080}}},  // larger in one direction only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " image");
        PresentableImage image = presentableImage(h, c.width, c.height);
        runFrameInto(h, T, image, FrameScope::Full);
        const std::vector<uint8_t> presented = readPresented(h, image);
        destroyImage(h, image);
        const std::vector<uint8_t> finalImage = h.readFinalImage();
        const VkRect2D& r = c.shown;
        const reference::Image2D source{SCREEN_WIDTH, SCREEN_HEIGHT, finalImage.data()};
        const std::vector<uint8_t> expected =
            reference::scaledPicture(source, int(r.extent.width), int(r.extent.height));
        const bool scaled = r.extent.width != SCREEN_WIDTH || r.extent.height != SCREEN_HEIGHT;
        const int allowed = scaled ? tolerance : 0;

        int worst = 0;
        size_t notBlack = 0;
        std::string worstText, firstNotBlack;
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                const uint8_t* p = &presented[(size_t(y) * c.width + x) * 4];
                const bool inside = x >= uint32_t(r.offset.x) && x < r.offset.x + r.extent.width &&
                                    y >= uint32_t(r.offset.y) && y < r.offset.y + r.extent.height;
                if (!inside) {
                    if ((p[0] | p[1] | p[2]) != 0 && notBlack++ == 0)
                        firstNotBlack = "(" + std::to_string(x) + ", " + std::to_string(y) + "): " +
                                        colourText(p);
                    continue;
                }
                const uint8_t* e =
                    &expected[(size_t(y - r.offset.y) * r.extent.width + (x - r.offset.x)) * 4];
                for (int k = 0; k < 3; ++k)
                    if (std::abs(int(p[k]) - int(e[k])) > worst) {
                        worst = std::abs(int(p[k]) - int(e[k]));
                        worstText = "(" + std::to_string(x) + ", " + std::to_string(y) + "): presented " +
                                    colourText(p) + ", filtered FinalImage " + colourText(e);
                    }
            }
        EXPECT_LE(worst, allowed) << worstText;
        EXPECT_EQ(notBlack, 0u) << "not black beside the picture, the first at " << firstNotBlack;
        std::printf("%ux%u: largest difference from exact filtering %d\n", c.width, c.height, worst);
    }
    EXPECT_EQ(h.validationMessages(), before) << validationLog().lastMessage;
}
