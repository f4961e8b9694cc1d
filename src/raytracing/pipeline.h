// The one ray-tracing pipeline (fifteen programs, thirteen groups) and its shader
// binding table, one equal region per group.
#pragma once

#include <array>

#include "assets/embedded.h"
#include "gpu/resources.h"

// Shader groups, in pipeline order; region k of the table holds group k.
enum ShaderGroup : uint32_t {
    kGroupNoiseVolume = 0,
    kGroupCell = 1,
    kGroupMainRender = 2,
    kGroupMiss = 3,
    kGroupRenderHit = 4,
    kGroupVolumeTrace = 5,
    kGroupVolumeHit = 6,
    kGroupFrameState = 7,
    kGroupComposite = 8,
    kGroupMediumBounds = 9,
    kGroupShadowBounds = 10,
    kGroupCoarseRender = 11,
    kGroupResolve = 12,
    kShaderGroupCount = 13,
};

// Sizes derived from the device's handle size, handle alignment and base alignment.
struct ShaderBindingTableLayout {
    uint32_t handleStride; // handle size raised to the handle alignment
    uint32_t regionSize;   // handle stride raised to the base alignment
};
ShaderBindingTableLayout shaderBindingTableLayout(uint32_t handleSize, uint32_t handleAlignment,
                                                  uint32_t baseAlignment);

// The strided regions handed to every dispatch: one per group, plus the empty callable one.
std::array<VkStridedDeviceAddressRegionKHR, kShaderGroupCount> shaderBindingTableRegions(
    VkDeviceAddress base, const ShaderBindingTableLayout& layout);

struct RayTracingPipeline {
    std::array<VkShaderModule, kGpuProgramCount> modules{};
    VkPipeline pipeline = VK_NULL_HANDLE;
    Buffer shaderBindingTable;
    ShaderBindingTableLayout layout{};
    uint32_t handleSize = 0;
    std::array<VkStridedDeviceAddressRegionKHR, kShaderGroupCount> regions{};
    VkStridedDeviceAddressRegionKHR callableRegion{}; // empty
};

RayTracingPipeline createRayTracingPipeline(GpuContext& gpu, VkPipelineLayout pipelineLayout);

// The demo's pipeline from these modules (A to M; volumeIntersection serves
// the volume hit group), compiled only: no shader binding table. flags adds to
// the creation's (VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR for a compiler's
// statistics). The modules stay the caller's.
VkPipeline compileRayTracingPipeline(GpuContext& gpu, VkPipelineLayout pipelineLayout,
                                     const std::array<VkShaderModule, kGpuProgramCount>& modules, VkShaderModule volumeIntersection,
                                     VkPipelineCreateFlags flags = 0);

// The demo's embedded programs as modules (A to M), made on the device; the caller destroys them.
std::array<VkShaderModule, kGpuProgramCount> createGpuProgramModules(GpuContext& gpu);

// Records one dispatch with ray-generation group raygen, the miss group and hit group hit.
void recordTraceRays(GpuContext& gpu, const RayTracingPipeline& rt, ShaderGroup raygen, ShaderGroup hit,
                     uint32_t width, uint32_t height, uint32_t depth);
