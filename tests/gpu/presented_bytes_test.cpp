// The bytes that reach the screen: the frame's own copy of FinalImage into an
// image of the swapchain's format, at the window's size and at other sizes,
// read back and compared byte for byte with FinalImage and, read as colours in
// that format, with the PNG the capture tool writes for the same moment.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "harness.h"
#include "test_paths.h"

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
Image presentableImage(GpuHarness& h, uint32_t width, uint32_t height) {
    Image image;
    h.execute([&](VkCommandBuffer cb) {
        image = createImage(h.demo().gpu, width, height, 1, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, kSwapchainFormat,
                            VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkClearColorValue fill{{0.25f, 0.5f, 0.75f, 0.5f}};
        VkImageSubresourceRange whole{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &fill, 1, &whole);
    });
    return image;
}

// The frame left the image ready to present; take it from there to a buffer.
std::vector<uint8_t> readPresented(GpuHarness& h, const Image& image) {
    Buffer staging = h.hostBuffer(VkDeviceSize(image.extent.width) * image.extent.height * 4);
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
        copy.imageExtent = image.extent;
        vkCmdCopyImageToBuffer(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging.buffer, 1, &copy);
        memoryBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                      VK_ACCESS_HOST_READ_BIT);
    });
    std::vector<uint8_t> bytes = h.readHostVisible(staging);
    destroyBuffer(h.demo().gpu, staging);
    return bytes;
}

void destroyImage(GpuHarness& h, Image& image) {
    vkDestroyImageView(h.demo().gpu.device, image.view, nullptr);
    vkDestroyImage(h.demo().gpu.device, image.image, nullptr); // its memory stays with the device
    image = {};
}

// Records the frame's steps first to last at time T into the image, as the
// demo does into an acquired swapchain image, and waits for it.
void runFrameInto(GpuHarness& h, float T, const Image& image, FrameScope first) {
    FrameTarget target;
    target.swapchainImage = image.image;
    target.swapchainExtent = {image.extent.width, image.extent.height};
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

// An 8-bit RGB PNG through libpng's own conversion; empty on failure.
std::vector<uint8_t> readPng(const std::string& path, uint32_t& width, uint32_t& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
    width = image.width;
    height = image.height;
    return rgb;
}

} // namespace

// The moment: overlay 11 is laid over the picture with red and cyan split reads
// (plenty of pixels whose red and blue differ), and the frame is among the
// cheapest of the piece.
TEST(PresentedBytes, SwapchainImagesShowFinalImageAndTheCapturedPicture) {
    constexpr float T = 180.5f;
    GpuHarness& h = GpuHarness::get();
    const uint32_t before = h.validationMessages();
    ChannelOrder order;
    ASSERT_TRUE(channelOrder(kSwapchainFormat, order)) << "unknown swapchain format " << kSwapchainFormat;

    // The window's size, a window someone made smaller (the copy is clipped to
    // it) and one made larger (the picture fills its top-left corner).
    struct Target {
        uint32_t width, height;
        Image image;
        std::vector<uint8_t> bytes;
    };
    Target targets[] = {{SCREEN_WIDTH, SCREEN_HEIGHT, {}, {}}, {1237, 611, {}, {}}, {2001, 1163, {}, {}}};
    for (Target& t : targets) t.image = presentableImage(h, t.width, t.height);

    auto start = std::chrono::steady_clock::now();
    runFrameInto(h, T, targets[0].image, FrameScope::FrameState);
    std::printf("whole frame at T = %g s: %.0f ms\n", T, elapsedMs(start));
    const std::vector<uint8_t> finalImage = h.readFinalImage();
    // The others again from the composite on, over the same RenderTarget.
    for (size_t k = 1; k < std::size(targets); ++k) runFrameInto(h, T, targets[k].image, FrameScope::Full);
    EXPECT_EQ(h.readFinalImage(), finalImage) << "the composite is not repeatable";
    for (Target& t : targets) {
        t.bytes = readPresented(h, t.image);
        destroyImage(h, t.image);
        EXPECT_EQ(firstDifference(t.bytes, t.width, t.height, finalImage), "")
            << t.width << "x" << t.height << " image";
    }
    EXPECT_EQ(h.validationMessages(), before) << validationLog().lastMessage;

    // The capture tool's picture of the same moment, colour for colour.
    const std::string png = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                            "/penumbra-presented-" + std::to_string(getpid()) + ".png";
    const std::string command =
        testBuildDir() + "/penumbra-capture --time 180.5 --out " + png + " >/dev/null 2>" + png + ".err";
    start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    std::printf("penumbra-capture --time %g: %.0f ms\n", T, elapsedMs(start));
    uint32_t width = 0, height = 0;
    const std::vector<uint8_t> rgb = readPng(png, width, height);
    std::remove(png.c_str());
    std::remove((png + ".err").c_str());
    ASSERT_EQ(status, 0) << command;
    ASSERT_EQ(width, uint32_t(SCREEN_WIDTH));
    ASSERT_EQ(height, uint32_t(SCREEN_HEIGHT));

    const std::vector<uint8_t>& screen = targets[0].bytes;
    size_t mismatched = 0, redDiffersFromBlue = 0;
    std::string first;
    for (size_t i = 0; i < size_t(SCREEN_WIDTH) * SCREEN_HEIGHT; ++i) {
        const uint8_t* s = &screen[i * 4];
        const uint8_t* p = &rgb[i * 3];
        const uint8_t shown[3] = {s[order.red], s[order.green], s[order.blue]};
        if (!std::equal(shown, shown + 3, p) && mismatched++ == 0)
            first = "pixel " + std::to_string(i % SCREEN_WIDTH) + ", " + std::to_string(i / SCREEN_WIDTH) +
                    ": shown " + std::to_string(shown[0]) + " " + std::to_string(shown[1]) + " " +
                    std::to_string(shown[2]) + ", PNG " + std::to_string(p[0]) + " " + std::to_string(p[1]) + " " +
                    std::to_string(p[2]);
        redDiffersFromBlue += p[0] != p[2];
    }
    EXPECT_EQ(mismatched, 0u) << first;
    // A swap of red and blue shows only where they differ.
    EXPECT_GT(redDiffersFromBlue, size_t(SCREEN_WIDTH) * SCREEN_HEIGHT / 10);
}
