#include "harness.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "assets/embedded.h"
#include "test_paths.h"

GpuHarness& GpuHarness::get() {
    static GpuHarness* harness = new GpuHarness; // never destroyed, like the demo's objects
    return *harness;
}

GpuHarness::GpuHarness() {
    BringUpOptions options;
    options.validation = true;
    options.synchronizationValidation = true;
    startUpGpu(demo_, nullptr, options);
}

void GpuHarness::begin() { vkBeginCommandBuffer(demo_.gpu.commandBuffer, &demo_.gpu.setupBeginInfo); }

uint32_t GpuHarness::validationMessages() const { return validationLog().messageCount; }

void GpuHarness::runFrame(float T, FrameScope last, FrameScope first) {
    FrameTarget target;
    target.first = first;
    target.scope = last;
    runFrame(T, target);
}

void GpuHarness::runFrame(float T, const FrameTarget& target) {
    gpu_shared::FrameUniforms uniforms{T, T, 0};
    recordFrame(demo_, uniforms, target);
    checkVk(vkQueueSubmit(demo_.gpu.queue, 1, &demo_.gpu.setupSubmitInfo, VK_NULL_HANDLE), "vkQueueSubmit");
    checkVk(vkQueueWaitIdle(demo_.gpu.queue), "vkQueueWaitIdle");
}

Buffer GpuHarness::hostBuffer(VkDeviceSize size) {
    return createBuffer(demo_.gpu, nullptr, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
}

std::vector<uint8_t> GpuHarness::readHostVisible(const Buffer& buffer) {
    std::vector<uint8_t> bytes(buffer.size);
    void* mapped = nullptr;
    checkVk(vkMapMemory(demo_.gpu.device, buffer.memory, 0, buffer.size, 0, &mapped), "vkMapMemory");
    std::memcpy(bytes.data(), mapped, buffer.size);
    vkUnmapMemory(demo_.gpu.device, buffer.memory);
    return bytes;
}

namespace {

void toTransfer(VkCommandBuffer cb) {
    memoryBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
}
void toHost(VkCommandBuffer cb) {
    memoryBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                  VK_ACCESS_HOST_READ_BIT);
}
} // namespace

std::vector<uint8_t> GpuHarness::readImage(const Image& image, uint32_t bytesPerTexel) {
    VkDeviceSize size = VkDeviceSize(image.extent.width) * image.extent.height * image.extent.depth * bytesPerTexel;
    Buffer staging = hostBuffer(size);
    execute([&](VkCommandBuffer cb) {
        toTransfer(cb);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = image.extent;
        vkCmdCopyImageToBuffer(cb, image.image, VK_IMAGE_LAYOUT_GENERAL, staging.buffer, 1, &copy);
        toHost(cb);
    });
    std::vector<uint8_t> bytes = readHostVisible(staging);
    destroyBuffer(demo_.gpu, staging);
    return bytes;
}

std::vector<uint8_t> GpuHarness::readBuffer(VkBuffer buffer, VkDeviceSize size) {
    Buffer staging = hostBuffer(size);
    execute([&](VkCommandBuffer cb) {
        toTransfer(cb);
        VkBufferCopy copy{0, 0, size};
        vkCmdCopyBuffer(cb, buffer, staging.buffer, 1, &copy);
        toHost(cb);
    });
    std::vector<uint8_t> bytes = readHostVisible(staging);
    destroyBuffer(demo_.gpu, staging);
    return bytes;
}

void GpuHarness::writeBuffer(VkBuffer buffer, const void* data, VkDeviceSize size) {
    Buffer staging = hostBuffer(size);
    writeMapped(demo_.gpu.device, staging.memory, data, size);
    execute([&](VkCommandBuffer cb) {
        toTransfer(cb);
        VkBufferCopy copy{0, 0, size};
        vkCmdCopyBuffer(cb, staging.buffer, buffer, 1, &copy);
        memoryBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_READ_BIT);
    });
    destroyBuffer(demo_.gpu, staging);
}

void GpuHarness::writeImage(const Image& image, const std::vector<uint8_t>& bytes) {
    Buffer staging = hostBuffer(bytes.size());
    writeMapped(demo_.gpu.device, staging.memory, bytes.data(), bytes.size());
    execute([&](VkCommandBuffer cb) {
        toTransfer(cb);
        recordBufferToImageCopy(cb, staging.buffer, image);
        memoryBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_READ_BIT);
    });
    destroyBuffer(demo_.gpu, staging);
}

void GpuHarness::writeSceneState(const gpu_shared::SceneState& state) {
    writeBuffer(demo_.descriptors.sceneState.buffer, &state, sizeof state);
}

void GpuHarness::writeCellAabbs(const std::vector<gpu_shared::CellAabb>& boxes) {
    writeBuffer(demo_.accelerationStructures.cellAabbs.buffer, boxes.data(), boxes.size() * sizeof boxes[0]);
}

gpu_shared::SceneState GpuHarness::readSceneState() {
    std::vector<uint8_t> bytes = readBuffer(demo_.descriptors.sceneState.buffer, sizeof(gpu_shared::SceneState));
    gpu_shared::SceneState state;
    std::memcpy(&state, bytes.data(), sizeof state);
    return state;
}

std::vector<gpu_shared::CellAabb> GpuHarness::readCellAabbs() {
    std::vector<uint8_t> bytes = readBuffer(demo_.accelerationStructures.cellAabbs.buffer, kCellAabbBufferSize);
    std::vector<gpu_shared::CellAabb> boxes(kCellCount);
    std::memcpy(boxes.data(), bytes.data(), bytes.size());
    return boxes;
}

double elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

std::vector<uint32_t> loadTestProgram(const std::string& name) {
    std::ifstream file(testBuildDir() + "/tests/" + name + ".spv", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

const reference::Image2D* embeddedOverlayImages() {
    static const auto images = [] {
        std::array<reference::Image2D, OVERLAY_COUNT> out{};
        for (int k = 0; k < OVERLAY_COUNT; ++k) out[k] = {SCREEN_WIDTH, SCREEN_HEIGHT, assetTable()[kFirstOverlayEntry + k]};
        return out;
    }();
    return images.data();
}
