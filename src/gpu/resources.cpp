/*
 * Creates Vulkan buffers and images with their memory, and records the uploads and layout changes
 * that go with them. Both kinds take the same path: make the handle, query its memory
 * requirements, pick a memory type and allocate, then bind. Copies and barriers are only recorded,
 * so the command buffer must be open, and their effects exist once the GPU has executed it.
 */
#include "gpu/resources.h"

#include <cstring>
#include <string>

int chooseMemoryType(const VkPhysicalDeviceMemoryProperties& properties, uint32_t typeBits,
                     VkMemoryPropertyFlags required) {
    // The bound of 32 keeps the shift within typeBits, which holds one bit per memory type.
    for (uint32_t i = 0; i < properties.memoryTypeCount && i < 32; ++i) {
        bool allowed = (typeBits >> i) & 1u;
        // Comparing with required, rather than testing for non-zero, demands all the flags at
        // once. Host-visible plus coherent is 0x6: a type with only 0x2 leaves 0x2 and is passed
        // over, one with 0xE leaves 0x6 and is taken. A required value of 0 accepts the first
        // allowed type.
        if (allowed && (properties.memoryTypes[i].propertyFlags & required) == required) return static_cast<int>(i);
    }
    return -1;
}

namespace {

VkDeviceMemory allocate(GpuContext& gpu, const VkMemoryRequirements& requirements, VkMemoryPropertyFlags required,
                        const void* next, const char* what, VkMemoryPropertyFlags preferred = 0) {
    // The preferred flags are a wish: a type with both sets is sought first, then one with the
    // required flags alone. For a readback buffer that means 0xE, then 0x6.
    int type = preferred ? chooseMemoryType(gpu.memoryProperties, requirements.memoryTypeBits, required | preferred) : -1;
    if (type < 0) type = chooseMemoryType(gpu.memoryProperties, requirements.memoryTypeBits, required);
    if (type < 0)
        throw StartupError(std::string("the Vulkan device has no memory type for ") + what + " (flags 0x" +
                           [&] { char s[16]; std::snprintf(s, sizeof s, "%x", required); return std::string(s); }() +
                           ")");
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, next};
    // The driver's figure, which can exceed the size asked for; Buffer::size keeps the latter.
    info.allocationSize = requirements.size;
    info.memoryTypeIndex = static_cast<uint32_t>(type);
    VkDeviceMemory memory;
    VkResult result = vkAllocateMemory(gpu.device, &info, nullptr, &memory);
    // The shift in the message rounds down to whole MiB, so a failed request of 1.5 MiB reads as 1
    // and one below 1 MiB as 0.
    if (result != VK_SUCCESS)
        throw StartupError("cannot allocate " + std::to_string(requirements.size >> 20) + " MiB of GPU memory for " +
                           what + " (VkResult " + std::to_string(result) + ")");
    return memory;
}

} // namespace

Buffer createBuffer(GpuContext& gpu, const void* data, VkDeviceSize size, VkBufferUsageFlags usage,
                    VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred) {
    Buffer result;
    result.size = size;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    checkVk(vkCreateBuffer(gpu.device, &info, nullptr, &result.buffer), "vkCreateBuffer");

    VkBufferMemoryRequirementsInfo2 query{VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2};
    query.buffer = result.buffer;
    VkMemoryRequirements2 requirements{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
    vkGetBufferMemoryRequirements2(gpu.device, &query, &requirements);

    VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    // Vulkan demands this flag on memory bound to a buffer with device address usage, so
    // bufferAddress depends on it.
    flags.flags = (info.usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) ? VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT : 0;
    result.memory = allocate(gpu, requirements.memoryRequirements, required, &flags, "a buffer", preferred);
    checkVk(vkBindBufferMemory(gpu.device, result.buffer, result.memory, 0), "vkBindBufferMemory");

    // Without data the contents stay undefined until something writes them. The nested call passes
    // null for that reason too: it skips this branch, so the recursion ends one level down.
    if (data) {
        Buffer staging = createBuffer(gpu, nullptr, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        writeMapped(gpu.device, staging.memory, data, size);
        VkBufferCopy copy{0, 0, size};
        vkCmdCopyBuffer(gpu.commandBuffer, staging.buffer, result.buffer, 1, &copy);
    }
    return result;
}

Buffer createReadbackBuffer(GpuContext& gpu, VkDeviceSize size, VkBufferUsageFlags usage) {
    // Coherent stays required even where cached memory is found, so the host needs no
    // vkInvalidateMappedMemoryRanges before it reads.
    return createBuffer(gpu, nullptr, size, usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                        VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
}

void destroyBuffer(GpuContext& gpu, Buffer& buffer) {
    vkDestroyBuffer(gpu.device, buffer.buffer, nullptr);
    vkFreeMemory(gpu.device, buffer.memory, nullptr);
    // Clearing the handles makes a second call harmless, as Vulkan ignores null handles in both
    // calls above.
    buffer = {};
}

Image createImage(GpuContext& gpu, uint32_t width, uint32_t height, uint32_t depth, VkImageType imageType,
                  VkImageViewType viewType, VkFormat format, VkImageUsageFlags usage, VkImageLayout finalLayout) {
    Image result;
    result.extent = {width, height, depth};
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = imageType;
    info.format = format;
    info.extent = result.extent;
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Vulkan does not let an image be created in a layout such as general or transfer destination,
    // hence the transition recorded at the end.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    checkVk(vkCreateImage(gpu.device, &info, nullptr, &result.image), "vkCreateImage");

    VkImageMemoryRequirementsInfo2 query{VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2};
    query.image = result.image;
    VkMemoryRequirements2 requirements{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
    vkGetImageMemoryRequirements2(gpu.device, &query, &requirements);
    VkDeviceMemory memory =
        allocate(gpu, requirements.memoryRequirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, nullptr, "an image");
    checkVk(vkBindImageMemory(gpu.device, result.image, memory, 0), "vkBindImageMemory");
    result.memory = memory;

    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = result.image;
    view.viewType = viewType;
    view.format = format;
    view.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                       VK_COMPONENT_SWIZZLE_IDENTITY};
    // The colour aspect is fixed here and in transitionImage, so depth formats do not fit this
    // path.
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    // The view has to come after the bind: Vulkan requires a non-sparse image to have its memory
    // before a view of it is made.
    checkVk(vkCreateImageView(gpu.device, &view, nullptr, &result.view), "vkCreateImageView");

    transitionImage(result.image, gpu.commandBuffer, finalLayout);
    return result;
}

void destroyImage(GpuContext& gpu, Image& image) {
    // The view refers to the image and the image to its memory, so they go in that order.
    vkDestroyImageView(gpu.device, image.view, nullptr);
    vkDestroyImage(gpu.device, image.image, nullptr);
    vkFreeMemory(gpu.device, image.memory, nullptr);
    image = {};
}

ImageLayoutUse imageLayoutUse(VkImageLayout layout) {
    switch (layout) {
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL: return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL: return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT};
    // The present waits on a semaphore, so the barrier has no later access to make visible.
    case VK_IMAGE_LAYOUT_PRESENT_SRC_KHR: return {VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0};
    // Layouts not named above, general among them, get this wide set.
    default:
        return {VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR | VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                    VK_ACCESS_TRANSFER_WRITE_BIT};
    }
}

void transitionImage(VkImage image, VkCommandBuffer commandBuffer, VkImageLayout newLayout,
                     VkPipelineStageFlags afterStages) {
    const ImageLayoutUse use = imageLayoutUse(newLayout);
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    // No earlier writes need to be made available, because the undefined old layout discards them.
    // afterStages still orders the transition behind earlier work, which matters when an image is
    // reused.
    barrier.srcAccessMask = 0;
    barrier.dstAccessMask = use.access;
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = newLayout;
    // Ignored on both sides means no queue family ownership transfer.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    vkCmdPipelineBarrier(commandBuffer, afterStages, use.stages, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

VkDeviceAddress bufferAddress(VkDevice device, VkBuffer buffer) {
    // The buffer must have been created with VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT.
    VkBufferDeviceAddressInfo info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    info.buffer = buffer;
    return vkGetBufferDeviceAddress(device, &info);
}

void writeMapped(VkDevice device, VkDeviceMemory memory, const void* data, VkDeviceSize size) {
    void* mapped = nullptr;
    // Maps from offset 0, where createBuffer binds its buffer. Size must not be 0, and the memory
    // must not be mapped already; being coherent, it needs no flush after the copy.
    checkVk(vkMapMemory(device, memory, 0, size, 0, &mapped), "vkMapMemory");
    std::memcpy(mapped, data, size);
    vkUnmapMemory(device, memory);
}

void recordBufferToImageCopy(VkCommandBuffer commandBuffer, VkBuffer source, const Image& target) {
    // The zeroed row length and image height mean tightly packed texels. A 4x2 image of 4-byte
    // texels has its rows at bytes 0 and 16 and reads 32 bytes in all.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = target.extent;
    // The image must be in the general layout when this executes. createImage with that
    // finalLayout provides it, and its barrier already covers transfer writes.
    vkCmdCopyBufferToImage(commandBuffer, source, target.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
}
