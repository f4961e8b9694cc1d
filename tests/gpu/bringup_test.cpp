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
