/*
 * Moves the overlays, the density volume and the per-cell skip flags from ordinary memory to the
 * GPU. Each goes the same way: bytes are written to a host-visible staging buffer, a copy is
 * recorded in the context's one command buffer, and the submission is waited for before that
 * staging buffer is refilled or destroyed. The flags are computed on the CPU from the same source
 * bytes as the images. The images and the flag buffer are handed to the caller, while the staging
 * buffers end here.
 */
#include "assets/uploads.h"

#include "assets/density_bounds.h"

namespace {
constexpr VkImageUsageFlags kSampledStorageUsage = 0x8f; // transfer src/dst, sampled, storage, input attachment
// Coherent memory makes the CPU's writes visible to a later submission without an explicit flush.
constexpr VkMemoryPropertyFlags kHostMemory =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
} // namespace

std::vector<uint32_t> startUpCellFlags(const uint8_t* density, const HeightfieldVolumes& poses) {
    static_assert(kFigureSize == kHeightfieldSize, "the figure's bounds read the heightfield volumes");
    std::vector<const uint8_t*> poseVoxels;
    // The order of the poses decides the bits: volume 3 answers for bit CELL_FIGURE_FREE_FIRST +
    // 3. Only pointers are gathered, so the volumes must stay unchanged until the figure's flags
    // are built.
    for (const std::vector<uint8_t>& volume : poses) poseVoxels.push_back(volume.data());
    std::vector<uint32_t> flags = densityFreeCells(density);
    const std::vector<uint32_t> figure = figureFreeCells(poseVoxels);
    // Both vectors hold one word per cell in the same cell order. The figure's words are 0 outside
    // their own bits, so the OR leaves the density flags as they were.
    for (size_t c = 0; c < flags.size(); ++c) flags[c] |= figure[c];
    return flags;
}

OverlayAndDensityImages uploadOverlaysAndDensity(GpuContext& gpu,
                                                 const std::array<const unsigned char*, kAssetTableSize>& table,
                                                 const HeightfieldVolumes& poses) {
    OverlayAndDensityImages result;
    Buffer overlayStaging = createBuffer(gpu, nullptr, kOverlaySize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kHostMemory);
    for (int k = 0; k < kOverlayCount; ++k) {
        result.overlays[k] = createImage(gpu, 1920, 1080, 1, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D,
                                         VK_FORMAT_R8G8B8A8_UNORM, kSampledStorageUsage, VK_IMAGE_LAYOUT_GENERAL);
        // Overlay 12 comes from entry 13, just before the density volume. The table gives a bare
        // pointer, so the length copied rests on the constant alone.
        writeMapped(gpu.device, overlayStaging.memory, table[kFirstOverlayEntry + k], kOverlaySize);
        recordBufferToImageCopy(gpu.commandBuffer, overlayStaging.buffer, result.overlays[k]);
        // One staging buffer serves all thirteen: each upload must finish first.
        submitAndWait(gpu);
    }
    destroyBuffer(gpu, overlayStaging);

    Buffer volumeStaging =
        createBuffer(gpu, nullptr, kDensityVolumeSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kHostMemory);
    result.density = createImage(gpu, 512, 512, 512, VK_IMAGE_TYPE_3D, VK_IMAGE_VIEW_TYPE_3D, VK_FORMAT_R8_UNORM,
                                 kSampledStorageUsage, VK_IMAGE_LAYOUT_GENERAL);
    writeMapped(gpu.device, volumeStaging.memory, table[kDensityEntry], kDensityVolumeSize);
    recordBufferToImageCopy(gpu.commandBuffer, volumeStaging.buffer, result.density);
    submitAndWait(gpu);
    // 128 MiB of host-visible memory that nothing needs after this upload.
    destroyBuffer(gpu, volumeStaging);

    // Reads the embedded bytes, not the staging copy, which is already gone.
    const std::vector<uint32_t> free = startUpCellFlags(table[kDensityEntry], poses);
    const VkDeviceSize freeSize = free.size() * sizeof(uint32_t);
    Buffer freeStaging = createBuffer(gpu, nullptr, freeSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kHostMemory);
    writeMapped(gpu.device, freeStaging.memory, free.data(), freeSize);
    // Device-local memory may not be mappable by the CPU, hence the staging copy and the transfer
    // destination usage.
    result.densityFreeCells = createBuffer(gpu, nullptr, freeSize,
                                           VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                               VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                           VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkBufferCopy region{0, 0, freeSize};
    vkCmdCopyBuffer(gpu.commandBuffer, freeStaging.buffer, result.densityFreeCells.buffer, 1, &region);
    submitAndWait(gpu);
    destroyBuffer(gpu, freeStaging);
    return result;
}
