/*
 * Turns the embedded shader programs into one ray-tracing pipeline plus the table of handles that
 * dispatches pick programs from. Modules feed a fixed table of stages, the groups name stages by
 * index in that table, and group k's handle goes at the start of region k, so the stage table, the
 * group list and the ShaderGroup enum have to agree on order. Creation runs in that order:
 * modules, pipeline, handles, table, then the regions, which recordTraceRays later indexes by
 * group. The overload taking ready-made modules does the real work and also serves the counting
 * build.
 */
#include "raytracing/pipeline.h"

#include <cstring>
#include <vector>

#include "assets/embedded.h"
#include "raytracing/work_counters.h"

// Both sizes are rounded up with the usual mask trick. For a handle of 32 bytes, a handle
// alignment of 32 and a base alignment of 64, the stride is (32 + 31) & ~31 = 32 and the region
// (32 + 63) & ~63 = 64.
ShaderBindingTableLayout shaderBindingTableLayout(uint32_t handleSize, uint32_t handleAlignment,
                                                  uint32_t baseAlignment) {
    // Both alignments are powers of two.
    uint32_t stride = (handleSize + handleAlignment - 1) & ~(handleAlignment - 1);
    // Rounding the stride again, rather than the handle size, is enough to keep every region start
    // on the base alignment, provided the table's own address is on it.
    uint32_t region = (stride + baseAlignment - 1) & ~(baseAlignment - 1);
    return {stride, region};
}

// Pure arithmetic on the table's address, with no device call. With regions of 64 bytes, the
// render hit group (k = 4) starts at base + 256.
std::array<VkStridedDeviceAddressRegionKHR, kShaderGroupCount> shaderBindingTableRegions(
    VkDeviceAddress base, const ShaderBindingTableLayout& layout) {
    std::array<VkStridedDeviceAddressRegionKHR, kShaderGroupCount> regions;
    for (uint32_t k = 0; k < kShaderGroupCount; ++k) {
        // Ray-generation regions must have stride == size; miss and hit regions
        // step by the handle stride.
        bool missOrHit = k == kGroupMiss || k == kGroupRenderHit || k == kGroupVolumeHit;
        // Widened before multiplying so the offset is worked out in 64 bits, like the address.
        regions[k].deviceAddress = base + VkDeviceAddress(k) * layout.regionSize;
        // A miss or hit region may have room for several strides, but only its first record is
        // ever filled, so traces have to select record 0.
        regions[k].stride = missOrHit ? layout.handleStride : layout.regionSize;
        regions[k].size = layout.regionSize;
    }
    return regions;
}

namespace {

// module indexes the array of shader modules, not the stage table; the two orders differ from
// entry 3 on.
struct StageEntry {
    VkShaderStageFlagBits stage;
    int module;
};

// Stage index -> (stage, module index A..O = 0..14). The cell intersection
// program appears twice, once for each hit group: lavapipe runs a procedural hit
// group's any-hit program through its intersection stage, so two groups sharing
// one intersection stage both ran the first group's any-hit program.
constexpr uint32_t kStageCount = 16;
// Groups refer to these entries by position. Append new stages at the end: inserting one would
// shift the numbers used in proceduralHitGroup, in kVolumeIntersectionStage and in the group list
// of compileRayTracingPipeline.
constexpr StageEntry kStages[kStageCount] = {
    {VK_SHADER_STAGE_RAYGEN_BIT_KHR, 0},        // noise volume
    {VK_SHADER_STAGE_RAYGEN_BIT_KHR, 1},        // cell pass
    {VK_SHADER_STAGE_RAYGEN_BIT_KHR, 2},        // main render
    {VK_SHADER_STAGE_MISS_BIT_KHR, 6},          // empty miss
    {VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR, 5},   // empty closest hit
    {VK_SHADER_STAGE_INTERSECTION_BIT_KHR, 3},  // cell intersection
    {VK_SHADER_STAGE_ANY_HIT_BIT_KHR, 4},       // render any-hit
    {VK_SHADER_STAGE_RAYGEN_BIT_KHR, 7},        // volume trace
    {VK_SHADER_STAGE_ANY_HIT_BIT_KHR, 8},       // volume any-hit
    {VK_SHADER_STAGE_RAYGEN_BIT_KHR, 9},        // per-frame state
    {VK_SHADER_STAGE_RAYGEN_BIT_KHR, 10},       // composite
    {VK_SHADER_STAGE_INTERSECTION_BIT_KHR, 3},  // cell intersection, for the volume hit group
    {VK_SHADER_STAGE_RAYGEN_BIT_KHR, 11},       // medium bounds
    {VK_SHADER_STAGE_RAYGEN_BIT_KHR, 12},       // shadow bounds
    {VK_SHADER_STAGE_RAYGEN_BIT_KHR, 13},       // coarse render
    {VK_SHADER_STAGE_RAYGEN_BIT_KHR, 14},       // resolve
};
// Position in kStages of the second cell intersection entry, the one whose module a caller may
// replace.
constexpr uint32_t kVolumeIntersectionStage = 11;

// A general group carries a single ray-generation or miss program here; Vulkan requires its three
// hit slots to be marked unused.
VkRayTracingShaderGroupCreateInfoKHR generalGroup(uint32_t stage) {
    VkRayTracingShaderGroupCreateInfoKHR g{VK_STRUCTURE_TYPE_RAY_TRACING_SHADER_GROUP_CREATE_INFO_KHR};
    g.type = VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR;
    g.generalShader = stage;
    g.closestHitShader = g.anyHitShader = g.intersectionShader = VK_SHADER_UNUSED_KHR;
    return g;
}

// Procedural groups are the kind that hit boxes rather than triangles, so they need an
// intersection program. The arguments are indices into kStages, not module numbers.
VkRayTracingShaderGroupCreateInfoKHR proceduralHitGroup(uint32_t anyHitStage, uint32_t intersectionStage) {
    VkRayTracingShaderGroupCreateInfoKHR g{VK_STRUCTURE_TYPE_RAY_TRACING_SHADER_GROUP_CREATE_INFO_KHR};
    g.type = VK_RAY_TRACING_SHADER_GROUP_TYPE_PROCEDURAL_HIT_GROUP_KHR;
    g.generalShader = VK_SHADER_UNUSED_KHR;
    // Stage 4 is the empty closest hit, which both hit groups share.
    g.closestHitShader = 4;
    g.anyHitShader = anyHitStage;
    g.intersectionShader = intersectionStage;
    return g;
}

} // namespace

// The result is in the embedded programs' order, which the module numbers in kStages rely on.
// checkVk stops at the first module that fails.
std::array<VkShaderModule, kGpuProgramCount> createGpuProgramModules(GpuContext& gpu) {
    std::array<VkShaderModule, kGpuProgramCount> modules{};
    for (int m = 0; m < kGpuProgramCount; ++m) {
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        // Vulkan takes this size in bytes, although pCode points to 32-bit words.
        info.codeSize = gpuPrograms()[m].size;
        info.pCode = gpuPrograms()[m].code;
        checkVk(vkCreateShaderModule(gpu.device, &info, nullptr, &modules[m]), "vkCreateShaderModule");
    }
    return modules;
}

// Passes module 3, the cell intersection, for the volume hit group too, so stages 5 and 11 run the
// same code while remaining separate stages.
RayTracingPipeline createRayTracingPipeline(GpuContext& gpu, VkPipelineLayout pipelineLayout) {
    const std::array<VkShaderModule, kGpuProgramCount> modules = createGpuProgramModules(gpu);
    return createRayTracingPipeline(gpu, pipelineLayout, modules, modules[3]);
}

VkPipeline compileRayTracingPipeline(GpuContext& gpu, VkPipelineLayout pipelineLayout,
                                     const std::array<VkShaderModule, kGpuProgramCount>& modules,
                                     VkShaderModule volumeIntersection, VkPipelineCreateFlags flags) {
    std::array<VkPipelineShaderStageCreateInfo, kStageCount> stages;
    for (uint32_t s = 0; s < kStageCount; ++s) {
        stages[s] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        stages[s].stage = kStages[s].stage;
        // Only stage 11 departs from the table's module number. This lets the counting build give
        // the volume trace an intersection program of its own while the render hit group keeps
        // modules[3].
        stages[s].module = s == kVolumeIntersectionStage ? volumeIntersection : modules[kStages[s].module];
        stages[s].pName = "main";
    }
    // Entry order must match ShaderGroup. From group 4 on, group and stage numbers part:
    // kGroupMediumBounds is 9 but runs stage 12, because stage 11 is the extra intersection.
    const std::array<VkRayTracingShaderGroupCreateInfoKHR, kShaderGroupCount> groups = {
        generalGroup(0), generalGroup(1), generalGroup(2), generalGroup(3), proceduralHitGroup(6, 5),
        generalGroup(7), proceduralHitGroup(8, kVolumeIntersectionStage), generalGroup(9), generalGroup(10),
        generalGroup(12), generalGroup(13), generalGroup(14), generalGroup(15),
    };

    VkRayTracingPipelineCreateInfoKHR info{VK_STRUCTURE_TYPE_RAY_TRACING_PIPELINE_CREATE_INFO_KHR};
    info.flags = flags;
    info.stageCount = static_cast<uint32_t>(stages.size());
    info.pStages = stages.data();
    info.groupCount = kShaderGroupCount;
    info.pGroups = groups.data();
    // No program traces from a hit, any-hit or miss program.
    info.maxPipelineRayRecursionDepth = 1;
    info.layout = pipelineLayout;
    info.basePipelineIndex = 0;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // The first null handle means no deferred operation, so compilation has finished when the call
    // returns; the second means no pipeline cache.
    checkVk(gpu.vkCreateRayTracingPipelinesKHR(gpu.device, VK_NULL_HANDLE, VK_NULL_HANDLE, 1, &info, nullptr,
                                               &pipeline),
            "vkCreateRayTracingPipelinesKHR");
    return pipeline;
}

// Keeps the module handles in the result but not volumeIntersection, so a caller passing a
// separate module there must hold on to it itself.
RayTracingPipeline createRayTracingPipeline(GpuContext& gpu, VkPipelineLayout pipelineLayout,
                                            const std::array<VkShaderModule, kGpuProgramCount>& modules,
                                            VkShaderModule volumeIntersection) {
    RayTracingPipeline rt;
    rt.modules = modules;
    VkPhysicalDeviceRayTracingPipelinePropertiesKHR rtProperties{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_PROPERTIES_KHR};
    // Chaining rtProperties here is what makes the query below fill in the handle size and
    // alignments.
    VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &rtProperties};
    vkGetPhysicalDeviceProperties2(gpu.physicalDevice, &properties);

    rt.pipeline = compileRayTracingPipeline(gpu, pipelineLayout, rt.modules, volumeIntersection);

    rt.handleSize = rtProperties.shaderGroupHandleSize;
    rt.layout = shaderBindingTableLayout(rtProperties.shaderGroupHandleSize, rtProperties.shaderGroupHandleAlignment,
                                         rtProperties.shaderGroupBaseAlignment);
    // The driver returns the handles packed, handleSize apart, with no alignment padding; the copy
    // loop further down spreads them to one per region.
    std::vector<uint8_t> handles(size_t(kShaderGroupCount) * rt.handleSize);
    checkVk(gpu.vkGetRayTracingShaderGroupHandlesKHR(gpu.device, rt.pipeline, 0, kShaderGroupCount, handles.size(),
                                                     handles.data()),
            "vkGetRayTracingShaderGroupHandlesKHR");

    // Region k holds the handle of group k at its start; the rest stays unwritten.
    VkDeviceSize tableSize = VkDeviceSize(kShaderGroupCount) * rt.layout.regionSize;
    // The device-address usage is needed for bufferAddress below, and coherent memory lets the
    // mapped writes reach the device without a flush.
    rt.shaderBindingTable = createBuffer(gpu, nullptr, tableSize,
                                         VK_BUFFER_USAGE_SHADER_BINDING_TABLE_BIT_KHR |
                                             VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                                             VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                         VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    uint8_t* mapped = nullptr;
    checkVk(vkMapMemory(gpu.device, rt.shaderBindingTable.memory, 0, tableSize, 0, reinterpret_cast<void**>(&mapped)),
            "vkMapMemory");
    // Source and destination step differently: with 32-byte handles and 64-byte regions, handle 3
    // moves from byte 96 to byte 192.
    for (uint32_t k = 0; k < kShaderGroupCount; ++k)
        std::memcpy(mapped + size_t(k) * rt.layout.regionSize, handles.data() + size_t(k) * rt.handleSize,
                    rt.handleSize);
    vkUnmapMemory(gpu.device, rt.shaderBindingTable.memory);

    rt.regions = shaderBindingTableRegions(bufferAddress(gpu.device, rt.shaderBindingTable.buffer), rt.layout);
    // No group holds a callable program, but the trace command still takes a pointer to a region,
    // so it gets a zero one.
    rt.callableRegion = {0, 0, 0};
    return rt;
}

// Only records the trace: the command buffer must already be recording, with rt.pipeline and its
// descriptor sets bound. raygen must name a ray-generation group and hit one of the two hit
// groups, as neither is checked.
void recordTraceRays(GpuContext& gpu, const RayTracingPipeline& rt, ShaderGroup raygen, ShaderGroup hit,
                     uint32_t width, uint32_t height, uint32_t depth) {
    gpu.vkCmdTraceRaysKHR(gpu.commandBuffer, &rt.regions[raygen], &rt.regions[kGroupMiss], &rt.regions[hit],
                          &rt.callableRegion, width, height, depth);
}
