// The procedural scene: one bottom-level structure over the 64^3 cell boxes, one
// top-level structure with a single identity instance of it. Both are rebuilt in
// full every frame from the boxes the cell pass writes.
#pragma once

#include "gpu/resources.h"

constexpr uint32_t kCellCount = 64 * 64 * 64;
constexpr VkDeviceSize kCellAabbBufferSize = VkDeviceSize(kCellCount) * 24;
// Scratch buffers are four times the size the driver asks for.
constexpr VkDeviceSize kScratchFactor = 4;

struct AccelerationStructures {
    Buffer cellAabbs;  // CellAabbBuffer
    Buffer bottomScratch, bottomStorage, instanceBuffer, topStorage, topScratch;
    VkAccelerationStructureKHR bottom = VK_NULL_HANDLE;
    VkAccelerationStructureKHR top = VK_NULL_HANDLE;

    // Passed again, unchanged, to every frame's rebuild.
    VkAccelerationStructureGeometryKHR bottomGeometry{};
    VkAccelerationStructureGeometryKHR topGeometry{};
    VkAccelerationStructureBuildGeometryInfoKHR bottomBuild{};
    VkAccelerationStructureBuildGeometryInfoKHR topBuild{};
    VkAccelerationStructureBuildRangeInfoKHR bottomRange{};
    VkAccelerationStructureBuildRangeInfoKHR topRange{};
};

// Creates the box buffer and both structures and builds them once over zeroed
// boxes. The record must stay where it is: the build records point into it.
// Ends with the command buffer submitted and not begun again.
void createAccelerationStructures(GpuContext& gpu, AccelerationStructures& out);

// Records a full build of the bottom level (from the current boxes) or the top level.
void recordBottomLevelBuild(GpuContext& gpu, AccelerationStructures& as);
void recordTopLevelBuild(GpuContext& gpu, AccelerationStructures& as);

// One global memory barrier between two steps.
void memoryBarrier(VkCommandBuffer commandBuffer, VkPipelineStageFlags srcStage, VkAccessFlags srcAccess,
                   VkPipelineStageFlags dstStage, VkAccessFlags dstAccess);
