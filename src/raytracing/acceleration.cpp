/*
 * Builds a two-level ray tracing structure: a bottom level whose primitives are one box per cell,
 * and a top level holding a single instance of it. The set-up sizes and creates both, builds each
 * once and leaves the geometry, build information and ranges filled in. The two record functions
 * replay that stored information into the current command buffer, so a rebuild creates nothing and
 * reuses the same structures and scratch memory. They add no barriers: whoever calls them has to
 * order the box writes, the bottom build, the top build and the tracing.
 */
#include "raytracing/acceleration.h"

namespace {

constexpr VkMemoryPropertyFlags kDeviceLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
// The structures' own buffers: the top level's device address (the instance's
// reference to the bottom level, the programs' binding) is taken through them.
constexpr VkBufferUsageFlags kStructureStorageUsage =
    VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;

// Returns the storage size and hands back the build scratch size through the last parameter. It
// can run before the destination and scratch address are set, because the size query ignores both.
// The single count is passed as a one-element array, so it fits only builds with a geometryCount
// of 1.
VkDeviceSize queryBuildSizes(GpuContext& gpu, const VkAccelerationStructureBuildGeometryInfoKHR& build,
                             uint32_t maxPrimitives, VkDeviceSize& scratchSize) {
    VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
    gpu.vkGetAccelerationStructureBuildSizesKHR(gpu.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &build,
                                                &maxPrimitives, &sizes);
    scratchSize = sizes.buildScratchSize;
    return sizes.accelerationStructureSize;
}

// The structure takes up the whole storage buffer from offset 0 and owns no memory itself, so the
// buffer must outlive it.
VkAccelerationStructureKHR createStructure(GpuContext& gpu, const Buffer& storage,
                                           VkAccelerationStructureTypeKHR type) {
    VkAccelerationStructureCreateInfoKHR info{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
    info.buffer = storage.buffer;
    info.offset = 0;
    info.size = storage.size;
    info.type = type;
    VkAccelerationStructureKHR structure;
    checkVk(gpu.vkCreateAccelerationStructureKHR(gpu.device, &info, nullptr, &structure),
            "vkCreateAccelerationStructureKHR");
    return structure;
}

} // namespace

// A global barrier: it names no buffer, so it covers all memory touched by the given stages and
// accesses.
void memoryBarrier(VkCommandBuffer commandBuffer, VkPipelineStageFlags srcStage, VkAccessFlags srcAccess,
                   VkPipelineStageFlags dstStage, VkAccessFlags dstAccess) {
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = srcAccess;
    barrier.dstAccessMask = dstAccess;
    vkCmdPipelineBarrier(commandBuffer, srcStage, dstStage, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// Expects gpu.commandBuffer to be recording on entry, since the fill below goes straight into it.
// The build information keeps pointers to geometry inside the same object, so copying or moving it
// afterwards would leave the copy pointing at the old one.
void createAccelerationStructures(GpuContext& gpu, AccelerationStructures& as) {
    // Transfer source too, so that the boxes can be read back for inspection.
    as.cellAabbs = createBuffer(gpu, nullptr, kCellAabbBufferSize,
                                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                                    VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                    VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR,
                                kDeviceLocal);

    // Bottom level: every cell is one box primitive, occupied or not, so the
    // primitive count and the build information never change.
    as.bottomGeometry = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    as.bottomGeometry.geometryType = VK_GEOMETRY_TYPE_AABBS_KHR;
    as.bottomGeometry.geometry.aabbs = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_AABBS_DATA_KHR};
    as.bottomGeometry.geometry.aabbs.data.deviceAddress = bufferAddress(gpu.device, as.cellAabbs.buffer);
    // Six floats a box, the minimum corner and then the maximum: cell 10's box starts at byte 240.
    as.bottomGeometry.geometry.aabbs.stride = 24;
    // Each box's medium must be added to a ray exactly once.
    as.bottomGeometry.flags = VK_GEOMETRY_NO_DUPLICATE_ANY_HIT_INVOCATION_BIT_KHR;

    as.bottomBuild = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    as.bottomBuild.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
    as.bottomBuild.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
    as.bottomBuild.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    as.bottomBuild.geometryCount = 1;
    as.bottomBuild.pGeometries = &as.bottomGeometry;
    // kCellCount primitives from byte 0 of the box buffer; the two remaining fields have no use
    // for boxes.
    as.bottomRange = {kCellCount, 0, 0, 0};

    VkDeviceSize scratchSize = 0;
    VkDeviceSize storageSize = queryBuildSizes(gpu, as.bottomBuild, kCellCount, scratchSize);
    as.bottomScratch = createBuffer(gpu, nullptr, kScratchFactor * scratchSize,
                                    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                                    kDeviceLocal);
    as.bottomStorage = createBuffer(gpu, nullptr, storageSize, kStructureStorageUsage, kDeviceLocal);
    as.bottom = createStructure(gpu, as.bottomStorage, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR);
    // These could not be set earlier: the structure needs storage of the queried size, and the
    // scratch buffer its own queried size.
    as.bottomBuild.dstAccelerationStructure = as.bottom;
    as.bottomBuild.scratchData.deviceAddress = bufferAddress(gpu.device, as.bottomScratch.buffer);

    // All boxes at the origin: zero-size, so nothing is hit before the first frame.
    vkCmdFillBuffer(gpu.commandBuffer, as.cellAabbs.buffer, 0, VK_WHOLE_SIZE, 0);
    // The build reads the boxes on the device, so the fill has to be complete first.
    submitAndWait(gpu);

    recordBottomLevelBuild(gpu, as);
    // The top-level build reads the bottom level through the instance, so this build's writes must
    // be visible to later builds.
    memoryBarrier(gpu.commandBuffer, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                  VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR,
                  VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                  VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR);
    submitAndWait(gpu);

    VkAccelerationStructureDeviceAddressInfoKHR addressInfo{
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
    addressInfo.accelerationStructure = as.bottom;
    VkAccelerationStructureInstanceKHR instance{};
    // Identity transform: the boxes' coordinates are already world coordinates.
    instance.transform.matrix[0][0] = 1.0f;
    instance.transform.matrix[1][1] = 1.0f;
    instance.transform.matrix[2][2] = 1.0f;
    instance.instanceCustomIndex = 0;
    // All eight bits set, so a ray with any nonzero cull mask can reach the instance.
    instance.mask = 0xFF;
    instance.instanceShaderBindingTableRecordOffset = 0;
    // Every cell must reach the any-hit program, which does the marching.
    instance.flags = VK_GEOMETRY_INSTANCE_FORCE_NO_OPAQUE_BIT_KHR;
    // Rebuilds write into the same bottom structure, so this address stays valid and the instance
    // never has to be rewritten for them.
    instance.accelerationStructureReference = gpu.vkGetAccelerationStructureDeviceAddressKHR(gpu.device, &addressInfo);
    static_assert(sizeof(instance) == 64);

    as.instanceBuffer = createBuffer(gpu, &instance, sizeof(instance),
                                     VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                                         VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR,
                                     kDeviceLocal);
    memoryBarrier(gpu.commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                  VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR);
    submitAndWait(gpu);

    as.topGeometry = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    as.topGeometry.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    as.topGeometry.geometry.instances = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR};
    as.topGeometry.geometry.instances.arrayOfPointers = VK_FALSE;
    as.topGeometry.geometry.instances.data.deviceAddress = bufferAddress(gpu.device, as.instanceBuffer.buffer);
    as.topGeometry.flags = 0;

    // Takes over the flags, build mode and geometry count of 1; everything that refers to the
    // bottom level is replaced below.
    as.topBuild = as.bottomBuild;
    as.topBuild.type = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
    as.topBuild.pGeometries = &as.topGeometry;
    // Cleared so that the copied handle and scratch address of the bottom level don't linger; the
    // top level's own follow once they exist.
    as.topBuild.dstAccelerationStructure = VK_NULL_HANDLE;
    as.topBuild.scratchData.deviceAddress = 0;
    // One primitive, which at this level means one instance.
    as.topRange = {1, 0, 0, 0};

    storageSize = queryBuildSizes(gpu, as.topBuild, 1, scratchSize);
    as.topStorage = createBuffer(gpu, nullptr, storageSize, kStructureStorageUsage, kDeviceLocal);
    as.top = createStructure(gpu, as.topStorage, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR);
    as.topScratch = createBuffer(gpu, nullptr, kScratchFactor * scratchSize,
                                 VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                                 kDeviceLocal);
    as.topBuild.dstAccelerationStructure = as.top;
    as.topBuild.scratchData.deviceAddress = bufferAddress(gpu.device, as.topScratch.buffer);

    recordTopLevelBuild(gpu, as);
    // Last submission of the set-up: the command buffer is not begun again, so the caller must
    // begin it before recording more.
    submitAndWait(gpu, /*beginAgain=*/false);
}

// A full build, not an update: it reads whatever boxes the buffer holds when the commands execute.
// The box writes must be made visible to the build stage beforehand.
void recordBottomLevelBuild(GpuContext& gpu, AccelerationStructures& as) {
    const VkAccelerationStructureBuildRangeInfoKHR* range = &as.bottomRange;
    gpu.vkCmdBuildAccelerationStructuresKHR(gpu.commandBuffer, 1, &as.bottomBuild, &range);
}

// Must follow every bottom-level rebuild, after a barrier, because the top level keeps bounds
// derived from the bottom level's boxes.
void recordTopLevelBuild(GpuContext& gpu, AccelerationStructures& as) {
    const VkAccelerationStructureBuildRangeInfoKHR* range = &as.topRange;
    gpu.vkCmdBuildAccelerationStructuresKHR(gpu.commandBuffer, 1, &as.topBuild, &range);
}
