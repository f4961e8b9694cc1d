/*
 * Brings up Vulkan for the demo: an instance, a physical device able to run it, a logical device
 * with one queue of family 0, and a command buffer for start-up work. bringUpDevice runs these
 * steps in a fixed order, each reading from the GpuContext what earlier steps stored there.
 * createSamplers, createFrameSync and submitAndWait then work on the finished context. Failures
 * leave as a StartupError with one line of text, many of them through checkVk, while validation
 * messages gather in the single log that validationLog returns.
 */
#include "gpu/context.h"

#include <algorithm>
#include <cstring>

#include "platform/window.h"

namespace {

// whatDeviceLacks demands these and createDevice enables them, so an entry added here becomes a
// requirement for running at all. The swapchain extension is demanded without a window too.
// Deferred host operations are listed because the acceleration structure extension depends on
// them.
const char* const kDeviceExtensions[] = {
    VK_KHR_SWAPCHAIN_EXTENSION_NAME,
    VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME,
    VK_KHR_RAY_TRACING_PIPELINE_EXTENSION_NAME,
    VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME,
};

// Runs inside the Vulkan call that caused the message, on that call's thread. It records into the
// shared log and prints, and leaves it to readers of the log to decide what a message means.
VKAPI_ATTR VkBool32 VKAPI_CALL onValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                   VkDebugUtilsMessageTypeFlagsEXT,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    ValidationLog& log = validationLog();
    ++log.messageCount;
    // A loader message counts in both totals: after three messages, one of them the loader's,
    // messageCount is 3 and loaderMessageCount is 1. The ID name may be null, so it is tested
    // before strcmp.
    if (data && data->pMessageIdName && std::strcmp(data->pMessageIdName, "Loader Message") == 0)
        ++log.loaderMessageCount;
    // The text is copied, since the callback data lives only as long as this call. A message
    // without text leaves an empty string, not the previous message.
    log.lastMessage = data && data->pMessage ? data->pMessage : "";
    std::fprintf(stderr, "validation: %s\n", log.lastMessage.c_str());
    // VK_FALSE lets the call that caused the message carry on; VK_TRUE would make it fail.
    return VK_FALSE;
}

// Creates the instance and, with validation on, the debug messenger. A null window leaves out the
// platform's surface extension. The structures linked through pNext are locals declared at the top
// so that they are still alive when vkCreateInstance reads them.
void createInstance(GpuContext& gpu, PlatformWindow* window, const BringUpOptions& options) {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "";
    app.pEngineName = "";
    app.apiVersion = VK_API_VERSION_1_3;

    // Asked for even without a window, because the swapchain extension that createDevice enables
    // on every device depends on it.
    std::vector<const char*> extensions = {VK_KHR_SURFACE_EXTENSION_NAME};
    if (window) extensions.push_back(surfaceExtensionName());
    std::vector<const char*> layers;

    VkDebugUtilsMessengerCreateInfoEXT messenger{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    // Performance hints are left out: every image stays in the general layout on purpose.
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    messenger.pfnUserCallback = onValidationMessage;
    VkValidationFeatureEnableEXT syncValidation = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
    VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    features.enabledValidationFeatureCount = 1;
    features.pEnabledValidationFeatures = &syncValidation;

    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    if (options.validation) {
        layers.push_back("VK_LAYER_KHRONOS_validation");
        extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        // A messenger in the instance's own chain reports what happens during vkCreateInstance,
        // when the messenger object made further down cannot exist yet.
        info.pNext = &messenger;
        // The validation features hang behind the messenger, so the chain is info, messenger,
        // features. They are reached only when validation itself is on.
        if (options.synchronizationValidation) messenger.pNext = &features;
    }
    // Counts and pointers are taken after the last push_back: a vector that grows moves its
    // storage and would leave these pointers dangling.
    info.enabledLayerCount = static_cast<uint32_t>(layers.size());
    info.ppEnabledLayerNames = layers.data();
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();

    VkResult result = vkCreateInstance(&info, nullptr, &gpu.instance);
    // The failures a user can do something about get a message of their own here; checkVk would
    // show the bare result number for them.
    if (result == VK_ERROR_INCOMPATIBLE_DRIVER)
        throw StartupError("no Vulkan 1.3 driver is installed (vkCreateInstance: incompatible driver)");
    if (result == VK_ERROR_EXTENSION_NOT_PRESENT)
        throw StartupError(std::string("the Vulkan loader has no window-system support (") +
                           (window ? surfaceExtensionName() : VK_KHR_SURFACE_EXTENSION_NAME) + " is missing)");
    if (result == VK_ERROR_LAYER_NOT_PRESENT)
        throw StartupError("the Vulkan validation layer is not installed");
    checkVk(result, "vkCreateInstance");

    if (options.validation) {
        messenger.pNext = nullptr; // the validation features belong to instance creation only
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(gpu.instance, "vkCreateDebugUtilsMessengerEXT"));
        // The entry point comes from an extension, so it has to be looked up. If the lookup gives
        // null, start-up goes on without the lasting messenger.
        if (create) create(gpu.instance, &messenger, nullptr, &gpu.debugMessenger);
    }
}

// The driver's version as its maker writes it: the driver's own text where it
// gives one (Vulkan 1.2 on: "Mesa 22.3.6", "537.58"), else its version number.
std::string driverVersion(VkPhysicalDevice device, const VkPhysicalDeviceProperties& properties) {
#ifdef _WIN32
    constexpr bool kWindows = true;
#else
    constexpr bool kWindows = false;
#endif
    // The driver properties structure is core from Vulkan 1.2, so it is only asked of devices that
    // report at least that version.
    if (properties.apiVersion >= VK_API_VERSION_1_2) {
        VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
        VkPhysicalDeviceProperties2 properties2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &driver};
        vkGetPhysicalDeviceProperties2(device, &properties2);
        // The structure starts zeroed, so a first character of 0 means that the driver gave no
        // text, and the number is used below.
        if (driver.driverInfo[0]) return driver.driverInfo;
    }
    // Each vendor packs driverVersion in its own way, so the number can only be read together with
    // the vendor ID and the platform.
    return driverVersionText(properties.vendorID, properties.driverVersion, kWindows);
}

// What a device lacks for the demo ("" when nothing): Vulkan 1.3, the
// ray-tracing extensions and features, the limits beyond the guaranteed
// minimums, and, with a window, presentation from queue family 0 (the one
// queue) and a swapchain the frame can be copied into.
std::string whatDeviceLacks(VkPhysicalDevice device, const VkPhysicalDeviceProperties& properties, VkSurfaceKHR surface,
                            const DescriptorNeeds& descriptors, SwapchainSettings& settings) {
    // Most often an old driver: its version, and what to do about it.
    const std::string driver = "driver " + driverVersion(device, properties) + ": update the graphics driver";
    // The version comes first because the queries further down use structures of Vulkan 1.2. A
    // device at 1.2 is turned away here with "it offers 1.2" and its driver version in the
    // message.
    if (properties.apiVersion < VK_API_VERSION_1_3)
        return "does not support Vulkan 1.3 (it offers " + std::to_string(VK_API_VERSION_MAJOR(properties.apiVersion)) +
               "." + std::to_string(VK_API_VERSION_MINOR(properties.apiVersion)) + "; " + driver + ")";

    uint32_t extensionCount = 0;
    vkEnumerateDeviceExtensionProperties(device, nullptr, &extensionCount, nullptr);
    std::vector<VkExtensionProperties> available(extensionCount);
    vkEnumerateDeviceExtensionProperties(device, nullptr, &extensionCount, available.data());
    for (const char* wanted : kDeviceExtensions) {
        bool found = std::any_of(available.begin(), available.end(),
                                 [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, wanted) == 0; });
        // The first missing extension ends the check, so the text names one extension even if
        // several are missing.
        if (!found) return std::string("has no ray tracing (") + wanted + " is missing; " + driver + ")";
    }

    // Each structure points at the one declared before it, giving the chain features, v12, rt,
    // accel; the single query below fills all four. The two ray-tracing structures belong to
    // extensions that the loop above has already found.
    VkPhysicalDeviceAccelerationStructureFeaturesKHR accel{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
    VkPhysicalDeviceRayTracingPipelineFeaturesKHR rt{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_FEATURES_KHR, &accel};
    VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &rt};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &v12};
    vkGetPhysicalDeviceFeatures2(device, &features);
    // The table copies the feature values, so it has to be built after the query has filled them.
    // createDevice turns on these same six features: one added there needs a row here, or
    // vkCreateDevice fails on a device without it instead of the device being passed over.
    struct { VkBool32 present; const char* what; } required[] = {
        {rt.rayTracingPipeline, "ray-tracing pipelines"},
        {accel.accelerationStructure, "acceleration structures"},
        {v12.bufferDeviceAddress, "buffer device addresses"},
        {v12.scalarBlockLayout, "scalar block layout"},
        {v12.descriptorIndexing, "descriptor indexing"},
        {v12.shaderSampledImageArrayNonUniformIndexing, "non-uniform sampled image indexing"},
    };
    for (auto& r : required)
        if (!r.present) return std::string("does not support ") + r.what;

    VkPhysicalDeviceRayTracingPipelinePropertiesKHR rtProperties{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_PROPERTIES_KHR};
    VkPhysicalDeviceProperties2 properties2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &rtProperties};
    vkGetPhysicalDeviceProperties2(device, &properties2);
    // Limits are tested for runs without a window too. The descriptor needs come from the caller,
    // so the same device can pass for one set of needs and fall short for another.
    if (std::string shortfall = limitShortfall(properties.limits, rtProperties, descriptors); !shortfall.empty()) return shortfall;

    // Without a surface the device has passed at this point, and settings stays as the caller
    // handed it in.
    if (!surface) return "";
    // A query that fails rules out this device only: another may still show the window.
    auto failed = [](VkResult result, const char* query) {
        // Only negative results are errors. A positive one such as VK_INCOMPLETE gives an empty
        // string and the check goes on.
        return result < 0 ? std::string("cannot query the window's surface (") + query + ": VkResult " +
                                std::to_string(result) + ")"
                          : std::string();
    };
    VkBool32 presentable = VK_FALSE;
    if (std::string lack = failed(vkGetPhysicalDeviceSurfaceSupportKHR(device, 0, surface, &presentable),
                                  "vkGetPhysicalDeviceSurfaceSupportKHR");
        !lack.empty())
        return lack;
    // Tested before the queries below, which Vulkan allows only for a surface this device
    // supports.
    if (!presentable) return "cannot present to the window";
    SurfaceOffer offer;
    if (std::string lack = failed(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device, surface, &offer.capabilities),
                                  "vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
        !lack.empty())
        return lack;
    uint32_t count = 0;
    if (std::string lack = failed(vkGetPhysicalDeviceSurfaceFormatsKHR(device, surface, &count, nullptr),
                                  "vkGetPhysicalDeviceSurfaceFormatsKHR");
        !lack.empty())
        return lack;
    offer.formats.resize(count);
    vkGetPhysicalDeviceSurfaceFormatsKHR(device, surface, &count, offer.formats.data());
    // The second call writes back how many entries it filled. If the list shrank from 5 to 4
    // between the calls, this drops the blank fifth one.
    offer.formats.resize(count);
    count = 0;
    if (std::string lack = failed(vkGetPhysicalDeviceSurfacePresentModesKHR(device, surface, &count, nullptr),
                                  "vkGetPhysicalDeviceSurfacePresentModesKHR");
        !lack.empty())
        return lack;
    offer.presentModes.resize(count);
    vkGetPhysicalDeviceSurfacePresentModesKHR(device, surface, &count, offer.presentModes.data());
    offer.presentModes.resize(count);
    std::string lack;
    // The choice reports through both values: the settings are kept for this device, and lack says
    // whether they can be used.
    settings = chooseSwapchainSettings(offer, lack);
    return lack;
}

// The device the demo runs on (chooseDevice); where none can, one line naming
// each device and what it lacks.
void choosePhysicalDevice(GpuContext& gpu, const DescriptorNeeds& descriptors) {
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(gpu.instance, &count, nullptr);
    // Handled apart, so that the message built from the candidates further down has at least one
    // device to name.
    if (count == 0) throw StartupError("no Vulkan device found");
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(gpu.instance, &count, devices.data());
    devices.resize(count);

    // devices, candidates and settings run in parallel: index i means the same device in all
    // three, and the chosen index is used on each of them at the end.
    std::vector<DeviceCandidate> candidates(devices.size());
    std::vector<SwapchainSettings> settings(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(devices[i], &properties);
        candidates[i].name = properties.deviceName;
        candidates[i].type = properties.deviceType;
        // Every device is examined before one is chosen, even if the first would do, because the
        // choice compares them and the failure message needs the lack of each.
        candidates[i].lack = whatDeviceLacks(devices[i], properties, gpu.surface, descriptors, settings[i]);
    }
    int chosen = chooseDevice(candidates);
    // A negative index means that no candidate can run the demo.
    if (chosen < 0) throw StartupError(noDeviceMessage(candidates));
    gpu.physicalDevice = devices[chosen];
    gpu.chosenDevice = candidates[chosen];
    // Kept from the examination, so the surface need not be queried again for the device that won.
    gpu.swapchainSettings = settings[chosen];
}

// Looks up one device function and throws if the driver has none, so a pointer loaded here can be
// called without a null test. The type is deduced from the field it is stored in, which must match
// the name given.
template <typename T>
void loadEntryPoint(VkDevice device, T& pointer, const char* name) {
    pointer = reinterpret_cast<T>(vkGetDeviceProcAddr(device, name));
    if (!pointer) throw StartupError(std::string("the Vulkan driver does not provide ") + name);
}

// For extensions the demo can do without: the answer is a plain yes or no, where whatDeviceLacks
// turns a missing one into a reason to reject the device.
bool offersExtension(VkPhysicalDevice device, const char* name) {
    uint32_t count = 0;
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> available(count);
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, available.data());
    return std::any_of(available.begin(), available.end(),
                       [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

// Creates the logical device and fetches its one queue. It relies on choosePhysicalDevice having
// checked the extensions and features it turns on. A compile-only device may also get pipeline
// statistics, where the driver offers them.
void createDevice(GpuContext& gpu, bool compileOnly) {
    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueFamilyIndex = 0;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;

    VkPhysicalDeviceAccelerationStructureFeaturesKHR accel{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
    accel.accelerationStructure = VK_TRUE;
    VkPhysicalDeviceRayTracingPipelineFeaturesKHR rt{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_FEATURES_KHR, &accel};
    rt.rayTracingPipeline = VK_TRUE;
    VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &rt};
    v12.descriptorIndexing = VK_TRUE;
    v12.scalarBlockLayout = VK_TRUE;
    v12.bufferDeviceAddress = VK_TRUE;
    // The cell pass picks a figure volume per voxel from the sampled-image array.
    v12.shaderSampledImageArrayNonUniformIndexing = VK_TRUE;

    std::vector<const char*> extensions(std::begin(kDeviceExtensions), std::end(kDeviceExtensions));
    // A compile-only device reports what its compiler made of each pipeline.
    VkPhysicalDevicePipelineExecutablePropertiesFeaturesKHR executables{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_EXECUTABLE_PROPERTIES_FEATURES_KHR};
    // The extension list is only read for a compile-only device. A driver without the extension
    // still gives a working device, just without statistics.
    const bool statistics =
        compileOnly && offersExtension(gpu.physicalDevice, VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME);
    if (statistics) {
        executables.pipelineExecutableInfo = VK_TRUE;
        // accel is the last structure of the chain, so the optional one is attached behind it. It
        // is declared outside this block because vkCreateDevice reads it later.
        accel.pNext = &executables;
        extensions.push_back(VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME);
    }

    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &v12};
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    checkVk(vkCreateDevice(gpu.physicalDevice, &info, nullptr, &gpu.device), "vkCreateDevice");
    vkGetDeviceQueue(gpu.device, 0, 0, &gpu.queue);
    // Loaded only when the extension was enabled: otherwise the lookup may return null, and
    // loadEntryPoint would stop a start-up that can do without them.
    if (statistics) {
        loadEntryPoint(gpu.device, gpu.vkGetPipelineExecutablePropertiesKHR, "vkGetPipelineExecutablePropertiesKHR");
        loadEntryPoint(gpu.device, gpu.vkGetPipelineExecutableStatisticsKHR, "vkGetPipelineExecutableStatisticsKHR");
    }
}

// These functions belong to the extensions enabled in createDevice, so the device must exist
// first. The pointers are valid for this device only.
void loadEntryPoints(GpuContext& gpu) {
    loadEntryPoint(gpu.device, gpu.vkCreateAccelerationStructureKHR, "vkCreateAccelerationStructureKHR");
    loadEntryPoint(gpu.device, gpu.vkCmdBuildAccelerationStructuresKHR, "vkCmdBuildAccelerationStructuresKHR");
    loadEntryPoint(gpu.device, gpu.vkGetAccelerationStructureBuildSizesKHR, "vkGetAccelerationStructureBuildSizesKHR");
    loadEntryPoint(gpu.device, gpu.vkGetAccelerationStructureDeviceAddressKHR,
                   "vkGetAccelerationStructureDeviceAddressKHR");
    loadEntryPoint(gpu.device, gpu.vkCreateRayTracingPipelinesKHR, "vkCreateRayTracingPipelinesKHR");
    loadEntryPoint(gpu.device, gpu.vkCmdTraceRaysKHR, "vkCmdTraceRaysKHR");
    loadEntryPoint(gpu.device, gpu.vkGetRayTracingShaderGroupHandlesKHR, "vkGetRayTracingShaderGroupHandlesKHR");
}

// Creates the one command buffer and leaves it recording, so that start-up steps can add commands
// at once; submitAndWait ends and submits them.
void createCommandBuffer(GpuContext& gpu) {
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets vkBeginCommandBuffer reset a buffer that was recorded before. submitAndWait relies on
    // this when it begins the same buffer again.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = 0;
    checkVk(vkCreateCommandPool(gpu.device, &pool, nullptr, &gpu.commandPool), "vkCreateCommandPool");

    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = gpu.commandPool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    checkVk(vkAllocateCommandBuffers(gpu.device, &allocate, &gpu.commandBuffer), "vkAllocateCommandBuffers");

    gpu.setupBeginInfo = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    // Each recording is submitted once and then recorded anew, never submitted twice.
    gpu.setupBeginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    gpu.setupSubmitInfo = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    gpu.setupSubmitInfo.commandBufferCount = 1;
    // The submit info holds the address of the field inside gpu, not the handle's value. The
    // GpuContext must therefore stay where it is: a copy would still point into the original.
    gpu.setupSubmitInfo.pCommandBuffers = &gpu.commandBuffer;
    vkBeginCommandBuffer(gpu.commandBuffer, &gpu.setupBeginInfo);
}

} // namespace

// The log is made on the first call and lives until the process ends, so the reference may be
// kept. All callers share it, whichever context caused the messages.
ValidationLog& validationLog() {
    static ValidationLog log;
    return log;
}

// Throws for anything but VK_SUCCESS, positive codes included: VK_SUBOPTIMAL_KHR or VK_INCOMPLETE
// would end in an exception. A caller that can go on after such a code has to test for it before
// calling this. what names the call in the message and must not be null.
void checkVk(VkResult result, const char* what) {
    if (result == VK_SUCCESS) return;
    // Most often the operating system reset a GPU that spent too long on one
    // frame (Windows allows 2 s): the demo cannot go on.
    if (result == VK_ERROR_DEVICE_LOST)
        throw StartupError(std::string("the GPU stopped working (device lost, reported by ") + what + ")");
    if (result == VK_ERROR_SURFACE_LOST_KHR)
        throw StartupError(std::string("the window's surface was lost (reported by ") + what + ")");
    if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY || result == VK_ERROR_OUT_OF_HOST_MEMORY)
        throw StartupError(std::string(what) + " ran out of memory");
    // For example, -3 from vkCreateFence reads "vkCreateFence failed (VkResult -3)".
    throw StartupError(std::string(what) + " failed (VkResult " + std::to_string(result) + ")");
}

// The order matters: the surface needs the instance, the device choice tests the surface, and the
// entry points need the logical device. With a null window no surface is made and presentation is
// not tested.
void bringUpDevice(GpuContext& gpu, PlatformWindow* window, const DescriptorNeeds& descriptors,
                   const BringUpOptions& options) {
    createInstance(gpu, window, options);
    if (window) checkVk(createSurface(gpu.instance, window, &gpu.surface), "creating the window surface");
    choosePhysicalDevice(gpu, descriptors);
    vkGetPhysicalDeviceMemoryProperties(gpu.physicalDevice, &gpu.memoryProperties);
    if (window) gpu.window = window;
    createDevice(gpu, options.compileOnly);
    loadEntryPoints(gpu);
    // A compile-only context has no command pool or buffer, so submitAndWait must not be called on
    // it.
    if (!options.compileOnly) createCommandBuffer(gpu);
}

// Makes two samplers that differ only in what happens outside the 0 to 1 range: one holds the edge
// texel, the other repeats the image. maxLod keeps its initial 0, so both read the base mip level
// only.
void createSamplers(GpuContext& gpu) {
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = VK_FILTER_LINEAR;
    info.minFilter = VK_FILTER_LINEAR;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    checkVk(vkCreateSampler(gpu.device, &info, nullptr, &gpu.clampSampler), "vkCreateSampler");
    // The same description is reused; vkCreateSampler has already read it for the first sampler,
    // so changing it now affects the second alone.
    info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    checkVk(vkCreateSampler(gpu.device, &info, nullptr, &gpu.repeatSampler), "vkCreateSampler");
}

void createFrameSync(GpuContext& gpu) {
    VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    checkVk(vkCreateSemaphore(gpu.device, &semaphore, nullptr, &gpu.imageAcquired), "vkCreateSemaphore");
    VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // The fence starts signalled, so a wait on it before anything was submitted returns at once
    // instead of blocking for good.
    fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    checkVk(vkCreateFence(gpu.device, &fence, nullptr, &gpu.frameFence), "vkCreateFence");
}

// Ends the recording, submits it and blocks until the GPU has finished. The command buffer must be
// recording on entry. With beginAgain it is recording again on return; without it, it stays ended
// and has to be begun before further use.
void submitAndWait(GpuContext& gpu, bool beginAgain) {
    // Waiting for the queue on the host orders nothing on the device: what this
    // step wrote is made visible to every later submission's reads and writes.
    // Start-up and frames write and read through transfers, the ray-tracing
    // programs and structure builds only; reads by the host have barriers of
    // their own where they are recorded.
    constexpr VkPipelineStageFlags kStages = VK_PIPELINE_STAGE_TRANSFER_BIT |
                                             VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR |
                                             VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR;
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask =
        VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_SHADER_READ_BIT |
                            VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_UNIFORM_READ_BIT |
                            VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR |
                            VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;
    // Recorded as the last command, so it covers everything recorded before it in this buffer, and
    // its second half reaches the submissions that follow on the same queue.
    vkCmdPipelineBarrier(gpu.commandBuffer, kStages, kStages, 0, 1, &barrier, 0, nullptr, 0, nullptr);
    vkEndCommandBuffer(gpu.commandBuffer);
    checkVk(vkQueueSubmit(gpu.queue, 1, &gpu.setupSubmitInfo, VK_NULL_HANDLE), "vkQueueSubmit");
    // No fence is passed to the submission, so idling the queue is what shows that it finished.
    // The buffer is then no longer in use, which Vulkan requires before it may be begun again.
    checkVk(vkQueueWaitIdle(gpu.queue), "vkQueueWaitIdle");
    if (beginAgain) vkBeginCommandBuffer(gpu.commandBuffer, &gpu.setupBeginInfo);
}
