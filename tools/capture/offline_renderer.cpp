/*
 * Renders single demo frames into buffers the host can read and measures them. The constructor
 * maps two read-back buffers for the object's whole life and makes a timestamp pool where the
 * queue can write one. submitFrame lets prepareTarget fill uniforms and target, records and
 * submits; waitForFrame then idles the queue, and only after that do the mapped bytes belong to
 * the new frame. The state and cell read-backs record commands of their own into the shared
 * command buffer, so the frame before them must have finished.
 */
#include "offline_renderer.h"

#include <cstring>
#include <vector>

#include "app/counted_frame.h"
#include "app/picture_ladder.h"
#include "counting_programs.h"

#include "gpu/resources.h"

const std::array<const char*, kTimedPassCount> kTimedPassNames = {
    "state", "cell", "bottom-level build", "top-level build", "volume trace", "main render", "composite",
};

namespace {

// The mapping outlasts this call: the caller keeps the pointer and has to unmap the memory before
// destroying the buffer.
Buffer hostReadableBuffer(GpuContext& gpu, VkDeviceSize size, void** mapped) {
    Buffer buffer = createReadbackBuffer(gpu, size);
    checkVk(vkMapMemory(gpu.device, buffer.memory, 0, size, 0, mapped), "vkMapMemory (read-back buffer)");
    return buffer;
}

} // namespace

OfflineRenderer::OfflineRenderer(Demo& demo) : demo_(demo), boundSkips_(demo.boundSkips) {
    GpuContext& gpu = demo_.gpu;
    void* mapped = nullptr;
    // The buffer's size is fixed here, while pixelCount() reads the image extent anew on each
    // call, so the images must not grow while this object lives.
    readback_ = hostReadableBuffer(gpu, pixelCount() * 4, &mapped);
    mapped_ = static_cast<uint8_t*>(mapped);
    stateReadback_ = hostReadableBuffer(gpu, sizeof(gpu_shared::SceneState), &mapped);
    mappedState_ = static_cast<gpu_shared::SceneState*>(mapped);

    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(gpu.physicalDevice, &properties);
    timestampPeriod_ = properties.limits.timestampPeriod;
    uint32_t familyCount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(gpu.physicalDevice, &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> families(familyCount);
    vkGetPhysicalDeviceQueueFamilyProperties(gpu.physicalDevice, &familyCount, families.data());
    // The demo's one queue is from family 0.
    timestampValidBits_ = familyCount > 0 ? families[0].timestampValidBits : 0;

    VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = kFrameTimestampCount;
    // Zero valid bits mean that the queue family cannot write timestamps; queries_ then stays null
    // and submitFrame treats every frame as untimed.
    if (timestampValidBits_) checkVk(vkCreateQueryPool(gpu.device, &info, nullptr, &queries_), "vkCreateQueryPool");
}

OfflineRenderer::~OfflineRenderer() {
    GpuContext& gpu = demo_.gpu;
    // submitFrame may have left a frame in flight that still uses the buffers and the query pool,
    // so the queue has to idle before they are destroyed.
    vkQueueWaitIdle(gpu.queue);
    if (counters_) destroyWorkCounters(gpu, *counters_);
    if (queries_) vkDestroyQueryPool(gpu.device, queries_, nullptr);
    vkUnmapMemory(gpu.device, readback_.memory);
    vkUnmapMemory(gpu.device, stateReadback_.memory);
    destroyBuffer(gpu, readback_);
    destroyBuffer(gpu, stateReadback_);
}

void OfflineRenderer::renderFrame(float T, FrameScope scope, bool timed) {
    submitFrame(T, scope, timed);
    waitForFrame();
}

void OfflineRenderer::prepareTarget(float T, FrameScope scope, FrameTarget& target,
                                    gpu_shared::FrameUniforms& uniforms) const {
    uniforms = {T, T, 0, uint32_t(cellWay_), boundSkips_, coarseFactor_};
    target = FrameTarget{};
    if (pictureStep_ >= 0) {
        // The frame loop's own preparation of a step; its query pool (none
        // here) is not the renderer's.
        PictureLadder ladder;
        ladder.state.step = pictureStep_;
        prepareFrame(ladder, target, uniforms);
        target.timestamps = VK_NULL_HANDLE;
        target.presentedSize = {width(), height()};
    }
    // Set after the ladder's preparation, so the caller's scope holds whatever prepareFrame put
    // into the target.
    target.scope = scope;
}

void OfflineRenderer::submitFrame(float T, FrameScope scope, bool timed) {
    GpuContext& gpu = demo_.gpu;
    gpu_shared::FrameUniforms uniforms;
    FrameTarget target;
    prepareTarget(T, scope, target, uniforms);
    // Only a full frame has a FinalImage worth copying, and only a full frame
    // writes every timestamp.
    target.readbackBuffer = scope == FrameScope::Full ? readback_.buffer : VK_NULL_HANDLE;
    // passTimes() relies on this flag to know whether queries_ holds this frame's stamps. An
    // untimed or partial frame clears it, so older times are not handed out as its own.
    timedFrame_ = timed && scope == FrameScope::Full && queries_ != VK_NULL_HANDLE;
    target.timestamps = timedFrame_ ? queries_ : VK_NULL_HANDLE;
    recordFrame(demo_, uniforms, target);
    // There is no fence: completion is seen only through the idle queue, so waitForFrame must come
    // before finalImage() is read.
    checkVk(vkQueueSubmit(gpu.queue, 1, &gpu.setupSubmitInfo, VK_NULL_HANDLE), "vkQueueSubmit");
}

WorkCounts OfflineRenderer::countWork(float T, bool& sameBytes) {
    GpuContext& gpu = demo_.gpu;
    if (!counters_)
        counters_ = std::make_unique<WorkCounters>(
            createWorkCounters(gpu, demo_.descriptors.setLayout, countingPrograms()));
    // The counting frame is copied into the same mapped memory, so the plain picture has to be
    // saved first. At 1920x1080 that is 8,294,400 bytes.
    const std::vector<uint8_t> plain(mapped_, mapped_ + pixelCount() * 4);
    // The counters are kept between calls, so they are reset before each counted frame.
    resetWorkCounts(*counters_);
    gpu_shared::FrameUniforms uniforms;
    FrameTarget target;
    prepareTarget(T, FrameScope::Full, target, uniforms);
    target.readbackBuffer = readback_.buffer;
    recordCountedFrame(demo_, uniforms, target, *counters_);
    checkVk(vkQueueSubmit(gpu.queue, 1, &gpu.setupSubmitInfo, VK_NULL_HANDLE), "vkQueueSubmit");
    waitForFrame();
    // The read-back buffer now holds the counting frame, so passTimes() returns zeros until
    // another timed frame is submitted.
    timedFrame_ = false;
    WorkCounts counts = readWorkCounts(gpu, *counters_);
    sameBytes = std::memcmp(plain.data(), mapped_, pixelCount() * 4) == 0;
    return counts;
}

void OfflineRenderer::waitForFrame() { checkVk(vkQueueWaitIdle(demo_.gpu.queue), "vkQueueWaitIdle"); }

gpu_shared::SceneState OfflineRenderer::readSceneState() {
    GpuContext& gpu = demo_.gpu;
    VkCommandBuffer cb = gpu.commandBuffer;
    vkBeginCommandBuffer(cb, &gpu.setupBeginInfo);
    // The barrier also covers work submitted earlier to this queue, so the copy sees what the last
    // frame's shaders wrote.
    memoryBarrier(cb, VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR, VK_ACCESS_SHADER_WRITE_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferCopy copy{0, 0, sizeof(gpu_shared::SceneState)};
    vkCmdCopyBuffer(cb, demo_.descriptors.sceneState.buffer, stateReadback_.buffer, 1, &copy);
    // Waiting for the queue does not by itself make the copied bytes visible to the host; this
    // barrier does.
    memoryBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                  VK_ACCESS_HOST_READ_BIT);
    submitAndWait(gpu, /*beginAgain=*/false);
    return *mappedState_;
}

uint32_t OfflineRenderer::countOccupiedCells() {
    GpuContext& gpu = demo_.gpu;
    Buffer readback = createReadbackBuffer(gpu, kCellAabbBufferSize);
    VkCommandBuffer cb = gpu.commandBuffer;
    vkBeginCommandBuffer(cb, &gpu.setupBeginInfo);
    memoryBarrier(cb, VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR, VK_ACCESS_SHADER_WRITE_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferCopy copy{0, 0, kCellAabbBufferSize};
    vkCmdCopyBuffer(cb, demo_.accelerationStructures.cellAabbs.buffer, readback.buffer, 1, &copy);
    memoryBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                  VK_ACCESS_HOST_READ_BIT);
    submitAndWait(gpu, /*beginAgain=*/false);
    void* mapped = nullptr;
    checkVk(vkMapMemory(gpu.device, readback.memory, 0, kCellAabbBufferSize, 0, &mapped), "vkMapMemory");
    const auto* boxes = static_cast<const gpu_shared::CellAabb*>(mapped);
    uint32_t occupied = 0;
    // Each comparison adds 0 or 1. A flat or inverted box adds nothing, and neither does one with
    // NaN in x, Vulkan's mark for an inactive AABB, since comparisons with NaN are false.
    for (uint32_t i = 0; i < kCellCount; ++i) occupied += boxes[i].maxCorner.x > boxes[i].minCorner.x;
    vkUnmapMemory(gpu.device, readback.memory);
    destroyBuffer(gpu, readback);
    return occupied;
}

PassTimes OfflineRenderer::passTimes() const {
    PassTimes times;
    // Without a timed frame the result is all zeros, and the pool is not queried.
    if (!timedFrame_) return times;
    std::array<uint64_t, kFrameTimestampCount> ticks{};
    checkVk(vkGetQueryPoolResults(demo_.gpu.device, queries_, 0, kFrameTimestampCount, sizeof ticks, ticks.data(),
                                  sizeof(uint64_t), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT),
            "vkGetQueryPoolResults");
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. With 36 valid bits the
    // mask is 68,719,476,735.
    const uint64_t mask = timestampValidBits_ >= 64 ? ~0ull : (1ull << timestampValidBits_) - 1;
    // Differences modulo the valid bits survive one wrap of the counter.
    auto elapsedMs = [&](int from, int to) {
        // With 8 valid bits, stamps 250 and 4 give (4 - 250) & 255 = 10 ticks. The period is in
        // nanoseconds, so 1e-6 turns the product into milliseconds.
        return double((ticks[to] - ticks[from]) & mask) * timestampPeriod_ * 1e-6;
    };
    for (int k = 0; k < kTimedPassCount; ++k) times.ms[k] = elapsedMs(k, k + 1);
    times.totalMs = elapsedMs(kStampStart, kStampComposite);
    return times;
}
