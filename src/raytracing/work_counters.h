// The counting build of the GPU programs: the same sources compiled with
// COUNT_WORK, in a pipeline of their own whose layout adds a second descriptor
// set holding the work counters. The demo never makes or binds any of this;
// tools swap it in for a frame whose work they want to know.
#pragma once

#include <array>
#include <cstdint>

#include "assets/embedded.h"
#include "raytracing/pipeline.h"
#include "shaders/shared.h"
#include "shaders/work_counts.h"

// The fifteen programs in pipeline order (A to O), then the cell intersection
// again, compiled to count for the volume trace's hit group.
constexpr int kCountingProgramCount = kGpuProgramCount + 1;
using CountingPrograms = std::array<SpirvModule, kCountingProgramCount>;

struct WorkCounters {
    RayTracingPipeline rayTracing;     // modules A to K of the counting build
    VkShaderModule volumeIntersection = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE; // set 0: the demo's layout, set 1: the counters
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    Buffer totals;                     // host-visible, WORK_PASS_COUNT x WORK_KIND_COUNT x 2 words
    uint32_t* mapped = nullptr;
};

// The demo's pipeline (see createRayTracingPipeline) from modules made elsewhere;
// volumeIntersection serves the volume hit group. The modules stay the caller's.
RayTracingPipeline createRayTracingPipeline(GpuContext& gpu, VkPipelineLayout pipelineLayout,
                                            const std::array<VkShaderModule, kGpuProgramCount>& modules,
                                            VkShaderModule volumeIntersection);

// Per pass, per kind, the frame's totals.
using WorkCounts = std::array<std::array<uint64_t, WORK_KIND_COUNT>, WORK_PASS_COUNT>;

// A pass's 3D reads of every volume, and its special functions (exp, pow,
// sqrt, sin, cos): the sums the work tables and the cost table use.
inline uint64_t passReads(const WorkCounts& counts, int pass) {
    const auto& c = counts[pass];
    return c[WORK_READS_MEDIUM] + c[WORK_READS_NOISE] + c[WORK_READS_SHADOW] + c[WORK_READS_HEIGHTFIELD] +
           c[WORK_READS_DENSITY];
}
inline uint64_t passSpecialFunctions(const WorkCounts& counts, int pass) {
    const auto& c = counts[pass];
    return c[WORK_EXP] + c[WORK_POW] + c[WORK_SQRT] + c[WORK_SIN] + c[WORK_COS];
}

// Throws StartupError (through checkVk) when a Vulkan object cannot be made.
WorkCounters createWorkCounters(GpuContext& gpu, VkDescriptorSetLayout demoSetLayout,
                                const CountingPrograms& programs);
void destroyWorkCounters(GpuContext& gpu, WorkCounters& counters);

// Zeroes the totals; the next counted frame starts from nothing.
void resetWorkCounts(WorkCounters& counters);
// The totals after a counted frame has completed (makes the device's writes visible first).
WorkCounts readWorkCounts(GpuContext& gpu, WorkCounters& counters);
