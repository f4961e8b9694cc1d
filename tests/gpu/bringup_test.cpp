#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

TEST(BringUp, HeadlessStartUpOnLavapipeReportsNoValidationMessage) {
    GpuHarness& h = GpuHarness::get();
    EXPECT_EQ(h.validationMessages(), 0u) << validationLog().lastMessage;
}

// The table the pipeline built, against the layout worked out by hand for the
// handle properties lavapipe reports (other devices' layouts: gpu_rules_test).
TEST(BringUp, ShaderBindingTableLaidOutForLavapipesHandleProperties) {
    GpuHarness& h = GpuHarness::get();
    VkPhysicalDeviceRayTracingPipelinePropertiesKHR rt{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_PROPERTIES_KHR};
    VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &rt};
    vkGetPhysicalDeviceProperties2(h.demo().gpu.physicalDevice, &properties);
    ASSERT_EQ(rt.shaderGroupHandleSize, 32u);
    ASSERT_EQ(rt.shaderGroupHandleAlignment, 16u);
    ASSERT_EQ(rt.shaderGroupBaseAlignment, 32u);

    // 32-byte handles on a 16-byte alignment step by 32; a 32-byte base
    // alignment puts group k's region at 32 k: thirteen regions in 416 bytes,
    // each of stride 32 and size 32.
    const RayTracingPipeline& pipeline = h.demo().rayTracing;
    EXPECT_EQ(pipeline.handleSize, 32u);
    EXPECT_EQ(pipeline.layout.handleStride, 32u);
    EXPECT_EQ(pipeline.layout.regionSize, 32u);
    EXPECT_EQ(pipeline.shaderBindingTable.size, 416u);
    const VkDeviceAddress base = bufferAddress(h.demo().gpu.device, pipeline.shaderBindingTable.buffer);
    for (uint32_t k = 0; k < kShaderGroupCount; ++k) {
        EXPECT_EQ(pipeline.regions[k].deviceAddress, base + 32 * k) << "group " << k;
        EXPECT_EQ(pipeline.regions[k].stride, 32u) << "group " << k;
        EXPECT_EQ(pipeline.regions[k].size, 32u) << "group " << k;
    }
    EXPECT_EQ(pipeline.callableRegion.deviceAddress, 0u);
    EXPECT_EQ(pipeline.callableRegion.size, 0u);

    // Handle k sits at offset 32 k: compare with a fresh query of the handles.
    std::vector<uint8_t> handles(13 * 32);
    ASSERT_EQ(h.demo().gpu.vkGetRayTracingShaderGroupHandlesKHR(h.demo().gpu.device, pipeline.pipeline, 0, 13,
                                                                handles.size(), handles.data()),
              VK_SUCCESS);
    std::vector<uint8_t> table(416);
    void* mapped = nullptr;
    ASSERT_EQ(vkMapMemory(h.demo().gpu.device, pipeline.shaderBindingTable.memory, 0, VK_WHOLE_SIZE, 0, &mapped),
              VK_SUCCESS);
    std::memcpy(table.data(), mapped, table.size());
    vkUnmapMemory(h.demo().gpu.device, pipeline.shaderBindingTable.memory);
    EXPECT_EQ(table, handles);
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
