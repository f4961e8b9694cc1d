/*
 * Builds and reads the counting variant of the ray-tracing pipeline, whose programs add up their
 * work in a storage buffer that the host keeps mapped. Creation makes the second set's layout, the
 * pipeline, the buffer and finally the descriptor set pointing at it, with the totals zeroed. A
 * caller then resets, runs a frame with this pipeline and both sets bound, and reads the totals
 * once that frame has been submitted. Everything made here lives in WorkCounters until
 * destroyWorkCounters.
 */
#include "raytracing/work_counters.h"

#include <cstring>

#include "raytracing/acceleration.h"

namespace {

// Each total is 64 bits wide, held as two 32-bit words, hence the factor 2.
constexpr VkDeviceSize kTotalsSize = VkDeviceSize(WORK_PASS_COUNT) * WORK_KIND_COUNT * 2 * sizeof(uint32_t);

// The module belongs to the caller; here they all end up in WorkCounters and are destroyed with
// it.
VkShaderModule createModule(GpuContext& gpu, const SpirvModule& program) {
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = program.size;
    info.pCode = program.code;
    VkShaderModule module = VK_NULL_HANDLE;
    checkVk(vkCreateShaderModule(gpu.device, &info, nullptr, &module), "vkCreateShaderModule (counting build)");
    return module;
}

} // namespace

WorkCounters createWorkCounters(GpuContext& gpu, VkDescriptorSetLayout demoSetLayout,
                                const CountingPrograms& programs) {
    WorkCounters c;
    // Visible to all five kinds of stage the pipeline contains, so any program may count.
    VkDescriptorSetLayoutBinding binding{WORK_COUNTER_BINDING, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                         VK_SHADER_STAGE_RAYGEN_BIT_KHR | VK_SHADER_STAGE_INTERSECTION_BIT_KHR |
                                             VK_SHADER_STAGE_ANY_HIT_BIT_KHR | VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR |
                                             VK_SHADER_STAGE_MISS_BIT_KHR,
                                         nullptr};
    VkDescriptorSetLayoutCreateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    setInfo.bindingCount = 1;
    setInfo.pBindings = &binding;
    checkVk(vkCreateDescriptorSetLayout(gpu.device, &setInfo, nullptr, &c.setLayout),
            "vkCreateDescriptorSetLayout (work counters)");

    // Set 0 as the demo's, so that the demo's set stays bound alongside.
    VkDescriptorSetLayout layouts[2] = {demoSetLayout, c.setLayout};
    VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layoutInfo.setLayoutCount = 2;
    layoutInfo.pSetLayouts = layouts;
    checkVk(vkCreatePipelineLayout(gpu.device, &layoutInfo, nullptr, &c.pipelineLayout),
            "vkCreatePipelineLayout (work counters)");

    std::array<VkShaderModule, kGpuProgramCount> modules{};
    for (int m = 0; m < kGpuProgramCount; ++m) modules[m] = createModule(gpu, programs[m]);
    // The entry past the ordinary programs is the cell intersection compiled for the volume hit
    // group. It is kept in its own field because rayTracing.modules has no slot for it.
    c.volumeIntersection = createModule(gpu, programs[kGpuProgramCount]);
    c.rayTracing = createRayTracingPipeline(gpu, c.pipelineLayout, modules, c.volumeIntersection);

    // The programs add into it; the host reads the totals.
    c.totals = createReadbackBuffer(gpu, kTotalsSize, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    void* mapped = nullptr;
    // Stays mapped for the life of the counters, so resets and reads need no mapping of their own.
    checkVk(vkMapMemory(gpu.device, c.totals.memory, 0, kTotalsSize, 0, &mapped), "vkMapMemory (work counters)");
    c.mapped = static_cast<uint32_t*>(mapped);

    VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // Sized for exactly the one set with its one storage buffer.
    poolInfo.maxSets = 1;
    poolInfo.poolSizeCount = 1;
    poolInfo.pPoolSizes = &poolSize;
    checkVk(vkCreateDescriptorPool(gpu.device, &poolInfo, nullptr, &c.pool), "vkCreateDescriptorPool (work counters)");
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = c.pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &c.setLayout;
    checkVk(vkAllocateDescriptorSets(gpu.device, &allocate, &c.set), "vkAllocateDescriptorSets (work counters)");
    VkDescriptorBufferInfo bufferInfo{c.totals.buffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = c.set;
    write.dstBinding = WORK_COUNTER_BINDING;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &bufferInfo;
    vkUpdateDescriptorSets(gpu.device, 1, &write, 0, nullptr);
    // A new buffer's contents are undefined, so the first counted frame needs this as well.
    resetWorkCounts(c);
    return c;
}

// Waits for the queue first, since submitted work may still use these objects. The descriptor set
// goes with its pool, and demoSetLayout is left alone because it was only borrowed.
void destroyWorkCounters(GpuContext& gpu, WorkCounters& c) {
    vkQueueWaitIdle(gpu.queue);
    vkDestroyPipeline(gpu.device, c.rayTracing.pipeline, nullptr);
    destroyBuffer(gpu, c.rayTracing.shaderBindingTable);
    for (VkShaderModule m : c.rayTracing.modules) vkDestroyShaderModule(gpu.device, m, nullptr);
    vkDestroyShaderModule(gpu.device, c.volumeIntersection, nullptr);
    vkDestroyDescriptorPool(gpu.device, c.pool, nullptr);
    vkDestroyPipelineLayout(gpu.device, c.pipelineLayout, nullptr);
    vkDestroyDescriptorSetLayout(gpu.device, c.setLayout, nullptr);
    vkUnmapMemory(gpu.device, c.totals.memory);
    destroyBuffer(gpu, c.totals);
    // Clears the destroyed handles and the mapped pointer, so none is left dangling in the
    // caller's struct.
    c = WorkCounters{};
}

// Written directly by the host, so no counted frame may be running on the device at the time.
void resetWorkCounts(WorkCounters& c) { std::memset(c.mapped, 0, kTotalsSize); }

// Begins gpu.commandBuffer itself, so that must not be recording on entry. The frame must have
// been submitted to the same queue earlier for the barrier to cover its writes.
WorkCounts readWorkCounts(GpuContext& gpu, WorkCounters& c) {
    VkCommandBuffer cb = gpu.commandBuffer;
    vkBeginCommandBuffer(cb, &gpu.setupBeginInfo);
    // Waiting for completion alone does not make shader writes visible to the host; this barrier
    // does.
    memoryBarrier(cb, VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR, VK_ACCESS_SHADER_WRITE_BIT,
                  VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    submitAndWait(gpu, /*beginAgain=*/false);
    WorkCounts counts{};
    for (int p = 0; p < WORK_PASS_COUNT; ++p)
        for (int k = 0; k < WORK_KIND_COUNT; ++k) {
            // Totals lie pass by pass, with the kinds of one pass side by side: pass 1, kind 2
            // starts at word 2 * (WORK_KIND_COUNT + 2).
            const uint32_t* words = c.mapped + 2 * (p * WORK_KIND_COUNT + k);
            // The low word comes first: words 5 and 1 give 2^32 + 5 = 4294967301. The cast before
            // the shift keeps the high word from being lost in 32-bit arithmetic.
            counts[p][k] = uint64_t(words[0]) | uint64_t(words[1]) << 32;
        }
    return counts;
}
