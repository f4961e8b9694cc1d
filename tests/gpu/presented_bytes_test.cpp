// The bytes that reach the screen: the frame's own copy of FinalImage into an
// image of the swapchain's format, at the window's size and at other sizes,
// read back and compared byte for byte with FinalImage and, read as colours in
// that format, with the picture. (That the real demo's screen shows the capture
// tool's PNG of the same moment, byte for byte, is a window test.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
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

// Where the picture lies in a presented image of this size: its top-left
// corner, clipped to the image.
VkRect2D pictureArea(uint32_t width, uint32_t height) {
    return {{0, 0}, {std::min<uint32_t>(width, SCREEN_WIDTH), std::min<uint32_t>(height, SCREEN_HEIGHT)}};
}

bool inside(const VkRect2D& area, uint32_t x, uint32_t y) {
    return x >= uint32_t(area.offset.x) && x < area.offset.x + area.extent.width && y >= uint32_t(area.offset.y) &&
           y < area.offset.y + area.extent.height;
}

} // namespace

// A picture with a different red, green and blue in every pixel, composited
// where it passes unchanged, copied into images of the window's size, of a
// smaller and of a larger window: the picture area holds FinalImage's bytes,
// and read as colours in the swapchain's format, the picture's own colours.
// Only the picture area is compared: beside it a larger window shows whatever
// the frame leaves there.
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
    for (Size size : {Size{SCREEN_WIDTH, SCREEN_HEIGHT}, Size{1237, 611}, Size{2001, 1163}}) {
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

// An image larger than the picture in one direction or in both: everything
// outside the picture is black. The image starts filled with a colour (see
// presentableImage), not black: fresh memory on lavapipe is zero and would
// hide a clear that was left out, or skipped for a size it should cover.
TEST(PresentedBytes, OutsideThePictureIsBlackInEveryLargerImage) {
    GpuHarness& h = GpuHarness::get();
    const uint32_t before = h.validationMessages();
    ChannelOrder order;
    ASSERT_TRUE(channelOrder(kSwapchainFormat, order)) << "unknown swapchain format " << kSwapchainFormat;
    h.writeImage(h.demo().images.renderTarget, gradientPicture(SCREEN_WIDTH, SCREEN_HEIGHT));

    constexpr float T = 150.0f; // the picture passes the composite unchanged
    for (VkExtent2D size : {VkExtent2D{2001, SCREEN_HEIGHT}, VkExtent2D{SCREEN_WIDTH, 1163}, VkExtent2D{2001, 1163}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " image");
        PresentableImage image = presentableImage(h, size.width, size.height);
        runFrameInto(h, T, image, FrameScope::Full);
        const std::vector<uint8_t> presented = readPresented(h, image);
        destroyImage(h, image);

        const VkRect2D area = pictureArea(size.width, size.height);
        size_t outside = 0, notBlack = 0;
        std::string first;
        for (uint32_t y = 0; y < size.height; ++y)
            for (uint32_t x = 0; x < size.width; ++x) {
                if (inside(area, x, y)) continue;
                ++outside;
                const std::array<uint8_t, 3> shown = shownColour(presented, size_t(y) * size.width + x, order);
                if (shown != std::array<uint8_t, 3>{0, 0, 0} && notBlack++ == 0)
                    first = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") shows " +
                            colourText(shown.data());
            }
        EXPECT_EQ(notBlack, 0u) << "of " << outside << " pixels outside the picture; the first: " << first;
    }
    EXPECT_EQ(h.validationMessages(), before) << validationLog().lastMessage;
}
