// Buffers and images: one dedicated allocation each, bound at offset 0.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "gpu/context.h"

struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
};

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkExtent3D extent{};
};

// The lowest memory type allowed by typeBits whose flags contain every required
// flag; -1 when there is none.
int chooseMemoryType(const VkPhysicalDeviceMemoryProperties& properties, uint32_t typeBits,
                     VkMemoryPropertyFlags required);

// Creates a buffer (transfer destination usage is always added). With data, a
// host-visible staging buffer is filled and a copy recorded into the open command
// buffer. Memory with the preferred flags as well is taken where an allowed
// type has them. Throws StartupError when no memory type fits or the
// allocation fails.
Buffer createBuffer(GpuContext& gpu, const void* data, VkDeviceSize size, VkBufferUsageFlags usage,
                    VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred = 0);

// A buffer the host reads what the device wrote into (a transfer destination,
// host-visible and coherent), in host-cached memory where the device offers it:
// on a discrete GPU the other host-visible memory is write-combined, uncached
// for the CPU, and reading megabytes from it takes tens to hundreds of
// milliseconds. Throws StartupError as createBuffer does.
Buffer createReadbackBuffer(GpuContext& gpu, VkDeviceSize size, VkBufferUsageFlags usage = 0);

// Releases a buffer whose last use has completed (large staging buffers).
void destroyBuffer(GpuContext& gpu, Buffer& buffer);

// Creates a 1-mip, 1-layer optimal-tiling image in device-local memory with a view
// of the given type, and records its transition to finalLayout.
Image createImage(GpuContext& gpu, uint32_t width, uint32_t height, uint32_t depth, VkImageType imageType,
                  VkImageViewType viewType, VkFormat format, VkImageUsageFlags usage, VkImageLayout finalLayout);

// Releases an image whose last use has completed (one made for a size that changed).
void destroyImage(GpuContext& gpu, Image& image);

// The stages and accesses that may use an image in a layout after its
// transition: for the general layout the ray-tracing programs' reads and writes
// and transfers both ways (every use the demo makes of it), for the transfer
// layouts their one transfer access, for presentation none.
struct ImageLayoutUse {
    VkPipelineStageFlags stages;
    VkAccessFlags access;
};
ImageLayoutUse imageLayoutUse(VkImageLayout layout);

// Records one image barrier from an undefined layout (contents dropped) to
// newLayout, after the work of afterStages (none by default: a new image),
// before the uses imageLayoutUse gives.
void transitionImage(VkImage image, VkCommandBuffer commandBuffer, VkImageLayout newLayout,
                     VkPipelineStageFlags afterStages = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);

VkDeviceAddress bufferAddress(VkDevice device, VkBuffer buffer);

// Copies bytes into host-visible, host-coherent memory through a mapping.
void writeMapped(VkDevice device, VkDeviceMemory memory, const void* data, VkDeviceSize size);

// Records a tightly packed buffer-to-image copy of the whole image (general layout).
void recordBufferToImageCopy(VkCommandBuffer commandBuffer, VkBuffer source, const Image& target);
