// Vulkan bring-up for ray tracing: instance, device, the one queue and command
// buffer, the samplers and the frame's synchronisation objects (the swapchain: gpu/swapchain.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "gpu/device_choice.h"

struct PlatformWindow;

// A start-up step or a frame that cannot go on: one line saying what is
// missing or what failed. Only the entry routines catch it, print it and exit
// non-zero.
struct StartupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws StartupError naming the call when a Vulkan call failed; a lost device
// is told as such.
void checkVk(VkResult result, const char* what);

struct GpuContext {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    DeviceCandidate chosenDevice;            // its name and type
    VkPhysicalDeviceMemoryProperties memoryProperties{};
    PlatformWindow* window = nullptr;        // null when headless
    VkSurfaceKHR surface = VK_NULL_HANDLE;   // null when headless
    uint32_t swapchainImageCount = 0;
    VkSurfaceTransformFlagBitsKHR surfaceTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;

    PFN_vkCreateAccelerationStructureKHR vkCreateAccelerationStructureKHR = nullptr;
    PFN_vkCmdBuildAccelerationStructuresKHR vkCmdBuildAccelerationStructuresKHR = nullptr;
    PFN_vkGetAccelerationStructureBuildSizesKHR vkGetAccelerationStructureBuildSizesKHR = nullptr;
    PFN_vkGetAccelerationStructureDeviceAddressKHR vkGetAccelerationStructureDeviceAddressKHR = nullptr;
    PFN_vkCreateRayTracingPipelinesKHR vkCreateRayTracingPipelinesKHR = nullptr;
    PFN_vkCmdTraceRaysKHR vkCmdTraceRaysKHR = nullptr;
    PFN_vkGetRayTracingShaderGroupHandlesKHR vkGetRayTracingShaderGroupHandlesKHR = nullptr;

    VkCommandPool commandPool = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    VkCommandBufferBeginInfo setupBeginInfo{};
    VkSubmitInfo setupSubmitInfo{};

    VkSwapchainKHR swapchain = VK_NULL_HANDLE;  // null when headless
    SwapchainSettings swapchainSettings;        // as the surface offers them
    VkExtent2D swapchainExtent{};
    std::vector<VkImage> swapchainImages;
    std::chrono::steady_clock::time_point swapchainMadeAt; // when the swapchain was last made

    VkSampler clampSampler = VK_NULL_HANDLE;   // ClampSampler
    VkSampler repeatSampler = VK_NULL_HANDLE;  // RepeatSampler

    // One acquire semaphore is enough with one frame in flight: the frame's
    // fence is waited for before the next acquire, and that frame's submission
    // has by then waited on (and so unsignalled) the semaphore.
    VkSemaphore imageAcquired = VK_NULL_HANDLE;
    // One per swapchain image: a present may still wait on its semaphore while
    // later frames render, until that image is acquired again.
    std::vector<VkSemaphore> renderDone;
    VkFence frameFence = VK_NULL_HANDLE;

    VkDebugUtilsMessengerEXT debugMessenger = VK_NULL_HANDLE;

    // VK_KHR_pipeline_executable_properties, enabled on a compile-only device
    // whose driver offers it; null otherwise.
    PFN_vkGetPipelineExecutablePropertiesKHR vkGetPipelineExecutablePropertiesKHR = nullptr;
    PFN_vkGetPipelineExecutableStatisticsKHR vkGetPipelineExecutableStatisticsKHR = nullptr;
};

// Options for tests and tools; the demo uses the defaults.
struct BringUpOptions {
    bool validation = false;             // VK_LAYER_KHRONOS_validation with its messages counted
    bool synchronizationValidation = false;
    // A device that only compiles (a driver's null device, which makes no
    // command buffers): no command pool or buffer, and the compiled pipelines'
    // statistics offered (VK_KHR_pipeline_executable_properties) when the
    // driver has them.
    bool compileOnly = false;
};

// Validation messages seen since start (warnings and errors), with the last text.
struct ValidationLog {
    uint32_t messageCount = 0;
    // Of those, the Vulkan loader's own notes (such as the layers an
    // environment variable adds), which say nothing about the program.
    uint32_t loaderMessageCount = 0;
    std::string lastMessage;
};
ValidationLog& validationLog();

// Instance, the window's surface (when a window is given), the device chosen
// among those that can run the demo and present to the window, then device,
// queue, entry points and command buffer (left recording; none when
// compileOnly); the swapchain is made apart (gpu/swapchain.h). descriptors is
// what the demo's descriptor set asks of a device (descriptorNeeds(), made
// where the set is). Throws StartupError.
void bringUpDevice(GpuContext& gpu, PlatformWindow* window, const DescriptorNeeds& descriptors,
                   const BringUpOptions& options = {});

// The two samplers.
void createSamplers(GpuContext& gpu);

// The semaphores and the (signalled) fence of the frame loop.
void createFrameSync(GpuContext& gpu);

// The swapchain images' format: blue, green, red, alpha in memory, the order
// FinalImage holds, so that the frame's raw copy shows the intended colours.
constexpr VkFormat kSwapchainFormat = VK_FORMAT_B8G8R8A8_SRGB;

// End the command buffer, submit it, wait for the queue, begin it again (unless told not to).
void submitAndWait(GpuContext& gpu, bool beginAgain = true);
