/*
 * Drives the demo's Vulkan renderer from the tests: one shared instance, started with validation
 * on, runs whole frames or a range of passes and copies buffers and images between the device and
 * plain byte vectors. Each copy goes through a temporary host-visible buffer, with a barrier
 * before and after it. A frame is submitted and waited for before its call returns, so what it
 * wrote can be read straight away. Because the tests share the instance, uploaded contents and
 * settings carry over from one to the next. Further helpers run a single compute shader over
 * storage buffers, build a scene state for a chosen camera and compare pictures.
 */
#include "harness.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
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
    // Messages from the Vulkan loader are taken out, so that this count holds only what start-up
    // itself caused.
    startupMessages_ = validationLog().messageCount - validationLog().loaderMessageCount;
}

// Opens the demo's own command buffer, the one command buffer the harness has, so the previous
// submission must have finished before this is called.
void GpuHarness::begin() { vkBeginCommandBuffer(demo_.gpu.commandBuffer, &demo_.gpu.setupBeginInfo); }

// A running total that also includes start-up and loader messages; to judge one frame, take it
// before and after and compare.
uint32_t GpuHarness::validationMessages() const { return validationLog().messageCount; }

// The end of the range comes before its start in the arguments, so a call with one scope, such as
// runFrame(T, FrameScope::FrameState), names the last pass to run.
void GpuHarness::runFrame(float T, FrameScope last, FrameScope first) {
    FrameTarget target;
    target.first = first;
    target.scope = last;
    runFrame(T, target);
}

void GpuHarness::runFrame(float T, const FrameTarget& target) {
    // The last four values are harness settings that outlive the call, so a test that changes one
    // should put it back, as the whole-frame test does with the cell way.
    gpu_shared::FrameUniforms uniforms{T, T, 0, uint32_t(cellWay_), boundSkips_, coarseFactor_, uncutPasses_};
    recordFrame(demo_, uniforms, target);
    checkVk(vkQueueSubmit(demo_.gpu.queue, 1, &demo_.gpu.setupSubmitInfo, VK_NULL_HANDLE), "vkQueueSubmit");
    // Waiting for the idle queue lets the caller read results and lets the command buffer be
    // recorded again.
    checkVk(vkQueueWaitIdle(demo_.gpu.queue), "vkQueueWaitIdle");
}

// The caller owns the buffer and has to destroy it. Coherent memory spares the mapped reads and
// writes an explicit flush or invalidate.
Buffer GpuHarness::hostBuffer(VkDeviceSize size) {
    return createBuffer(demo_.gpu, nullptr, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
}

// Copies the whole buffer out. The device must be done writing, and the writes must have been made
// visible to the host by a barrier such as toHost.
std::vector<uint8_t> GpuHarness::readHostVisible(const Buffer& buffer) {
    std::vector<uint8_t> bytes(buffer.size);
    void* mapped = nullptr;
    checkVk(vkMapMemory(demo_.gpu.device, buffer.memory, 0, buffer.size, 0, &mapped), "vkMapMemory");
    std::memcpy(bytes.data(), mapped, buffer.size);
    vkUnmapMemory(demo_.gpu.device, buffer.memory);
    return bytes;
}

namespace {

// The passes, transfers and structure builds the tests run are all that write
// or read what the harness copies.
constexpr VkPipelineStageFlags kDeviceWork = VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR |
                                             VK_PIPELINE_STAGE_TRANSFER_BIT |
                                             VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR;
// Goes before a copy: earlier shader, transfer and build writes become visible to it. Transfer
// write is among the destination accesses because an upload may overwrite what those passes wrote.
void toTransfer(VkCommandBuffer cb) {
    memoryBarrier(cb, kDeviceWork,
                  VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT |
                      VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
}
// Goes after an upload, so that the next passes, copies and structure builds see the new contents
// and not stale ones.
void fromTransfer(VkCommandBuffer cb) {
    memoryBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, kDeviceWork,
                  VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_UNIFORM_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                      VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR);
}
// Waiting for the queue does not by itself make device writes visible to mapped memory; this
// barrier does.
void toHost(VkCommandBuffer cb) {
    memoryBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                  VK_ACCESS_HOST_READ_BIT);
}
} // namespace

std::vector<uint8_t> GpuHarness::readImage(const Image& image, uint32_t bytesPerTexel) {
    // The texels arrive tightly packed, so bytesPerTexel must match the image's format: 4 x 2 x 1
    // texels of 4 bytes make 32 bytes.
    VkDeviceSize size = VkDeviceSize(image.extent.width) * image.extent.height * image.extent.depth * bytesPerTexel;
    Buffer staging = hostBuffer(size);
    execute([&](VkCommandBuffer cb) {
        toTransfer(cb);
        VkBufferImageCopy copy{};
        // Mip level 0 of a single layer; the depth of a 3D image is covered by the extent below.
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = image.extent;
        // The image must be in the general layout at this point, since no transition is recorded
        // here.
        vkCmdCopyImageToBuffer(cb, image.image, VK_IMAGE_LAYOUT_GENERAL, staging.buffer, 1, &copy);
        toHost(cb);
    });
    // The staging buffer is read and then destroyed at once, which relies on execute having waited
    // for the copy.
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

// Overwrites the buffer from its start and leaves anything past size as it was. The size must be
// above zero, as Vulkan allows neither an empty buffer nor an empty copy.
void GpuHarness::writeBuffer(VkBuffer buffer, const void* data, VkDeviceSize size) {
    Buffer staging = hostBuffer(size);
    writeMapped(demo_.gpu.device, staging.memory, data, size);
    execute([&](VkCommandBuffer cb) {
        toTransfer(cb);
        VkBufferCopy copy{0, 0, size};
        vkCmdCopyBuffer(cb, staging.buffer, buffer, 1, &copy);
        fromTransfer(cb);
    });
    destroyBuffer(demo_.gpu, staging);
}

// The staging buffer is only as large as bytes, so the vector must hold every texel that
// recordBufferToImageCopy reads for this image.
void GpuHarness::writeImage(const Image& image, const std::vector<uint8_t>& bytes) {
    Buffer staging = hostBuffer(bytes.size());
    writeMapped(demo_.gpu.device, staging.memory, bytes.data(), bytes.size());
    execute([&](VkCommandBuffer cb) {
        toTransfer(cb);
        recordBufferToImageCopy(cb, staging.buffer, image);
        fromTransfer(cb);
    });
    destroyBuffer(demo_.gpu, staging);
}

// The frame-state pass writes this same buffer, so a frame meant to use the given state has to
// start after that pass.
void GpuHarness::writeSceneState(const gpu_shared::SceneState& state) {
    writeBuffer(demo_.descriptors.sceneState.buffer, &state, sizeof state);
}

// Replaces the boxes only. An acceleration structure already built from the old ones does not
// change until it is built again.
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
    // The length comes from the buffer, so kCellAabbBufferSize must not exceed kCellCount boxes or
    // the copy would run past the vector.
    std::memcpy(boxes.data(), bytes.data(), bytes.size());
    return boxes;
}

double elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// A file that cannot be opened gives an empty vector, not an exception, and the caller has to
// check for it. Trailing bytes short of a word are dropped: 10 bytes give 2 words.
std::vector<uint32_t> loadTestProgram(const std::string& name) {
    std::ifstream file(testBuildDir() + "/tests/" + name + ".spv", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Builds a throwaway pipeline around one compute shader, runs it over the inputs and returns the
// output buffer's bytes. Everything lives in descriptor set 0, the entry point is main, and the
// shader gets count as a 4-byte push constant.
std::vector<uint8_t> runComputeProgram(const std::string& name, const std::vector<ComputeInput>& inputs,
                                       ComputeOutput output, uint32_t count) {
    GpuHarness& h = GpuHarness::get();
    GpuContext& gpu = h.demo().gpu;
    std::vector<uint32_t> code = loadTestProgram(name);
    if (code.empty()) throw std::runtime_error("test program " + name + " is missing");

    VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    moduleInfo.codeSize = code.size() * 4;
    moduleInfo.pCode = code.data();
    VkShaderModule module;
    checkVk(vkCreateShaderModule(gpu.device, &moduleInfo, nullptr, &module), "module");

    const uint32_t bufferCount = uint32_t(inputs.size()) + 1;
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (const ComputeInput& in : inputs)
        bindings.push_back({in.binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
    // The output comes last here and in the buffers below; the descriptor writes pair the two
    // lists by index, and the read-back takes the last buffer.
    bindings.push_back({output.binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
    VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layoutInfo.bindingCount = bufferCount;
    layoutInfo.pBindings = bindings.data();
    VkDescriptorSetLayout setLayout;
    checkVk(vkCreateDescriptorSetLayout(gpu.device, &layoutInfo, nullptr, &setLayout), "set layout");
    VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
    VkPipelineLayoutCreateInfo pipelineLayoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pipelineLayoutInfo.setLayoutCount = 1;
    pipelineLayoutInfo.pSetLayouts = &setLayout;
    pipelineLayoutInfo.pushConstantRangeCount = 1;
    pipelineLayoutInfo.pPushConstantRanges = &push;
    VkPipelineLayout pipelineLayout;
    checkVk(vkCreatePipelineLayout(gpu.device, &pipelineLayoutInfo, nullptr, &pipelineLayout), "pipeline layout");
    VkComputePipelineCreateInfo pipelineInfo{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipelineInfo.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pipelineInfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipelineInfo.stage.module = module;
    pipelineInfo.stage.pName = "main";
    pipelineInfo.layout = pipelineLayout;
    VkPipeline pipeline;
    checkVk(vkCreateComputePipelines(gpu.device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &pipeline), "pipeline");

    VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, bufferCount};
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    poolInfo.maxSets = 1;
    poolInfo.poolSizeCount = 1;
    poolInfo.pPoolSizes = &poolSize;
    VkDescriptorPool pool;
    checkVk(vkCreateDescriptorPool(gpu.device, &poolInfo, nullptr, &pool), "pool");
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &setLayout;
    VkDescriptorSet set;
    checkVk(vkAllocateDescriptorSets(gpu.device, &allocate, &set), "set");

    const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    std::vector<Buffer> buffers;
    for (const ComputeInput& in : inputs) {
        buffers.push_back(createBuffer(gpu, nullptr, in.size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host));
        writeMapped(gpu.device, buffers.back().memory, in.data, in.size);
    }
    // Nothing here clears the output, so the shader should write every byte the caller looks at.
    buffers.push_back(createBuffer(gpu, nullptr, output.size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host));
    // Sized up front because each write keeps a pointer into infos; growing the vector in the loop
    // would leave those pointers dangling.
    std::vector<VkDescriptorBufferInfo> infos(bufferCount);
    std::vector<VkWriteDescriptorSet> writes(bufferCount);
    for (uint32_t b = 0; b < bufferCount; ++b) {
        infos[b] = {buffers[b].buffer, 0, VK_WHOLE_SIZE};
        writes[b] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[b].dstSet = set;
        writes[b].dstBinding = bindings[b].binding;
        writes[b].descriptorCount = 1;
        writes[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[b].pBufferInfo = &infos[b];
    }
    vkUpdateDescriptorSets(gpu.device, bufferCount, writes.data(), 0, nullptr);

    h.execute([&](VkCommandBuffer cb) {
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipelineLayout, 0, 1, &set, 0, nullptr);
        vkCmdPushConstants(cb, pipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &count);
        // Rounds up to whole groups of 64, which the shader's local size has to match. For 4000
        // cases this gives 63 groups, or 4032 invocations; the pushed count lets the shader tell
        // the 32 extra ones apart.
        vkCmdDispatch(cb, (count + 63) / 64, 1, 1);
        memoryBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                      VK_ACCESS_HOST_READ_BIT);
    });
    std::vector<uint8_t> bytes = h.readHostVisible(buffers.back());

    for (Buffer& b : buffers) destroyBuffer(gpu, b);
    // Destroying the pool also frees the descriptor set allocated from it.
    vkDestroyDescriptorPool(gpu.device, pool, nullptr);
    vkDestroyPipeline(gpu.device, pipeline, nullptr);
    vkDestroyPipelineLayout(gpu.device, pipelineLayout, nullptr);
    vkDestroyDescriptorSetLayout(gpu.device, setLayout, nullptr);
    vkDestroyShaderModule(gpu.device, module, nullptr);
    return bytes;
}

// Up is towards negative y. From the origin towards (0, 0, 1), forward is (0, 0, 1), right is (1,
// 0, 0) and the second column is (0, -1, 0). Camera and target must differ in x or z, otherwise
// the first cross product is zero and has no direction to normalise.
gpu_shared::SceneState cameraLookingAt(reference::vec3 camera, reference::vec3 target) {
    gpu_shared::SceneState s{};
    const reference::vec3 forward = reference::normalize(target - camera);
    const reference::vec3 right = reference::normalize(reference::cross(forward, reference::vec3(0.0f, -1.0f, 0.0f)));
    s.cameraPosition = camera;
    s.cameraBasis.col[0] = right;
    s.cameraBasis.col[1] = reference::normalize(reference::cross(right, forward));
    s.cameraBasis.col[2] = forward;
    s.focalLength = 1.0913085f;
    s.lightPosition = reference::vec3(0.0f, -3000.0f, 0.0f);
    s.volumeAmbient = 0.5f;
    s.backgroundLevel = 1.0f;
    s.volumeLighting = 0.5f;
    s.exposure = 3.0f;
    // These two vectors equal the constants that the frame-state test expects from the pass
    // itself.
    s.fixedVectorA = reference::vec3(0.06f);
    s.fixedVectorB = reference::vec3(0.04f, 0.02f, 0.01f);
    s.lightIntensity = 1.0f;
    return s;
}

// Limits the picture to width x height and leaves the range of passes at FrameTarget's defaults.
FrameReadback runAndReadBack(GpuHarness& h, float T, uint32_t width, uint32_t height) {
    FrameTarget target;
    target.picture = {width, height};
    h.runFrame(T, target);
    return {h.readFinalImage(), h.readShadowVolume()};
}

// Counts rows with at least one differing byte, alpha included, so 0 means the pictures match.
// Rows lie a full screen width apart even for a smaller picture, and pixels to the right of width
// are ignored. Width must not exceed SCREEN_WIDTH, and both vectors must reach the end of the last
// compared row.
size_t differingPictureRows(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t width,
                            uint32_t height) {
    const uint32_t rowBytes = SCREEN_WIDTH * 4;
    size_t differing = 0;
    for (uint32_t y = 0; y < height; ++y)
        differing += !std::equal(a.begin() + y * rowBytes, a.begin() + y * rowBytes + width * 4, b.begin() + y * rowBytes);
    return differing;
}

// Built on the first call and kept for the rest of the run, so the pointer stays valid. It leads
// to OVERLAY_COUNT images, where image k is asset table entry kFirstOverlayEntry + k.
const reference::Image2D* embeddedOverlayImages() {
    static const auto images = [] {
        std::array<reference::Image2D, OVERLAY_COUNT> out{};
        for (int k = 0; k < OVERLAY_COUNT; ++k) out[k] = {SCREEN_WIDTH, SCREEN_HEIGHT, assetTable()[kFirstOverlayEntry + k]};
        return out;
    }();
    return images.data();
}
