#include <cstring>

#include <gtest/gtest.h>

#include "harness.h"

TEST(BringUp, HeadlessStartUpOnLavapipeReportsNoValidationMessage) {
    GpuHarness& h = GpuHarness::get();
    EXPECT_NE(h.demo().gpu.device, VK_NULL_HANDLE);
    EXPECT_NE(h.demo().rayTracing.pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(h.validationMessages(), 0u) << validationLog().lastMessage;
}

TEST(BringUp, ShaderBindingTableUsesTheDevicesHandleProperties) {
    GpuHarness& h = GpuHarness::get();
    VkPhysicalDeviceRayTracingPipelinePropertiesKHR rt{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_PROPERTIES_KHR};
    VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &rt};
    vkGetPhysicalDeviceProperties2(h.demo().gpu.physicalDevice, &properties);
    const RayTracingPipeline& pipeline = h.demo().rayTracing;
    ShaderBindingTableLayout expected =
        shaderBindingTableLayout(rt.shaderGroupHandleSize, rt.shaderGroupHandleAlignment, rt.shaderGroupBaseAlignment);
    EXPECT_EQ(pipeline.layout.regionSize, expected.regionSize);
    EXPECT_EQ(pipeline.shaderBindingTable.size, 9u * expected.regionSize);

    // Handle k sits at offset k * S: compare with a fresh query of the handles.
    std::vector<uint8_t> handles(9 * rt.shaderGroupHandleSize);
    ASSERT_EQ(h.demo().gpu.vkGetRayTracingShaderGroupHandlesKHR(h.demo().gpu.device, pipeline.pipeline, 0, 9,
                                                                handles.size(), handles.data()),
              VK_SUCCESS);
    std::vector<uint8_t> table(pipeline.shaderBindingTable.size);
    void* mapped = nullptr;
    vkMapMemory(h.demo().gpu.device, pipeline.shaderBindingTable.memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    std::memcpy(table.data(), mapped, table.size());
    vkUnmapMemory(h.demo().gpu.device, pipeline.shaderBindingTable.memory);
    for (uint32_t k = 0; k < 9; ++k)
        EXPECT_EQ(0, std::memcmp(table.data() + k * expected.regionSize, handles.data() + k * rt.shaderGroupHandleSize,
                                 rt.shaderGroupHandleSize))
            << "group " << k;
}

// A device whose memory types cannot hold what the demo allocates: the same
// device, with the memory types the program reads masked, so that the real
// creation path meets the condition.
TEST(BringUp, MissingMemoryTypeIsReportedNotAsserted) {
    GpuHarness& h = GpuHarness::get();
    GpuContext masked = h.demo().gpu;
    for (uint32_t i = 0; i < masked.memoryProperties.memoryTypeCount; ++i)
        masked.memoryProperties.memoryTypes[i].propertyFlags &= ~VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    try {
        createBuffer(masked, nullptr, 4096, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        FAIL() << "no error for a buffer without a fitting memory type";
    } catch (const StartupError& e) {
        EXPECT_NE(std::string(e.what()).find("no memory type"), std::string::npos) << e.what();
    }
    masked.memoryProperties.memoryTypeCount = 0;
    EXPECT_THROW(createImage(masked, 4, 4, 1, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_LAYOUT_GENERAL),
                 StartupError);
}
