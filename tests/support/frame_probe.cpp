// A Vulkan layer for tests (VK_LAYER_PENUMBRA_frame_probe); no part of the demo.
// Enabled by the environment (FrameProbe::environment in x_session.cpp), so it
// works the same for the native demo and for the Windows build under Wine,
// whose Vulkan calls reach the host's loader.
//
// Logs every frame the demo records and every present it makes, so a test can
// tell what the program did rather than guess it from the screen; when asked,
// pins every frame's demo time, so that the presented picture can be compared
// byte for byte with the capture tool's frame for that time; and when asked,
// makes frames cheap by tracing only the top rows of the main render, for tests
// about windows, presents, sound and the clock rather than the picture (a whole
// 1080p frame on lavapipe can outlast the 192 s track on a busy machine); and
// when asked, has the surface report no size for a while after start-up, as a
// minimised window's does on some systems (an X11 window always has a size).
//   PENUMBRA_PROBE_LOG=FILE          one line per event: "frame T" (T as %a), "present RESULT",
//                                    "surface without size" and "surface sized" (once each)
//   PENUMBRA_PROBE_PINNED_TIME=T     every frame renders demo time T (seconds)
//   PENUMBRA_PROBE_MAIN_ROWS=N       the main render traces rows 0 to N - 1 only (the composite all)
//   PENUMBRA_PROBE_SIZELESS_SECONDS=S  the surface has no size for S seconds from instance creation
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include "shaders/shared.h"

namespace {

void logLine(const char* format, double value = 0.0) {
    const char* path = std::getenv("PENUMBRA_PROBE_LOG");
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, format, value);
        std::fclose(f);
    }
}

// The demo makes one instance and one device; the layer keeps the next link of
// each chain for them.
PFN_vkGetInstanceProcAddr nextInstanceProcAddr = nullptr;
PFN_vkGetDeviceProcAddr nextDeviceProcAddr = nullptr;
VkInstance probedInstance = VK_NULL_HANDLE;
PFN_vkCmdUpdateBuffer nextUpdateBuffer = nullptr;
PFN_vkQueuePresentKHR nextQueuePresent = nullptr;
PFN_vkCmdTraceRaysKHR nextTraceRays = nullptr;
PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR nextSurfaceCapabilities = nullptr;

// The test's settings, read once when the device is made.
const char* pinnedTime = nullptr; // demo time for every frame, or null
uint32_t mainRows = 0;            // rows of the main render to trace; 0: all
bool mainRenderAhead = false;     // the frame being recorded has not launched its main render yet
std::chrono::steady_clock::time_point sizelessUntil; // read when the instance is made

template <typename Info, typename Type>
Info* linkInfo(const void* next, Type type) {
    auto* info = static_cast<Info*>(const_cast<void*>(next));
    while (info && !(info->sType == type && info->function == VK_LAYER_LINK_INFO))
        info = static_cast<Info*>(const_cast<void*>(info->pNext));
    return info;
}

VKAPI_ATTR VkResult VKAPI_CALL createInstance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks* allocator,
                                              VkInstance* instance) {
    auto* link = linkInfo<VkLayerInstanceCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (!link) return VK_ERROR_INITIALIZATION_FAILED;
    nextInstanceProcAddr = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    auto next = reinterpret_cast<PFN_vkCreateInstance>(nextInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
    VkResult result = next(info, allocator, instance);
    if (result == VK_SUCCESS) {
        probedInstance = *instance;
        nextSurfaceCapabilities = reinterpret_cast<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>(
            nextInstanceProcAddr(*instance, "vkGetPhysicalDeviceSurfaceCapabilitiesKHR"));
        sizelessUntil = std::chrono::steady_clock::now();
        if (const char* seconds = std::getenv("PENUMBRA_PROBE_SIZELESS_SECONDS"); seconds && *seconds)
            sizelessUntil += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(std::strtod(seconds, nullptr)));
        logLine("probe loaded\n");
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL createDevice(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo* info,
                                            const VkAllocationCallbacks* allocator, VkDevice* device) {
    auto* link = linkInfo<VkLayerDeviceCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    if (!link) return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr instanceProcAddr = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    nextDeviceProcAddr = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    auto next = reinterpret_cast<PFN_vkCreateDevice>(instanceProcAddr(probedInstance, "vkCreateDevice"));
    VkResult result = next(physicalDevice, info, allocator, device);
    if (result != VK_SUCCESS) return result;
    nextUpdateBuffer = reinterpret_cast<PFN_vkCmdUpdateBuffer>(nextDeviceProcAddr(*device, "vkCmdUpdateBuffer"));
    nextQueuePresent = reinterpret_cast<PFN_vkQueuePresentKHR>(nextDeviceProcAddr(*device, "vkQueuePresentKHR"));
    nextTraceRays = reinterpret_cast<PFN_vkCmdTraceRaysKHR>(nextDeviceProcAddr(*device, "vkCmdTraceRaysKHR"));
    if (const char* pinned = std::getenv("PENUMBRA_PROBE_PINNED_TIME"); pinned && *pinned) pinnedTime = pinned;
    if (const char* rows = std::getenv("PENUMBRA_PROBE_MAIN_ROWS"); rows && *rows) {
        long n = std::strtol(rows, nullptr, 10);
        if (n > 0 && n < SCREEN_HEIGHT) mainRows = uint32_t(n);
    }
    return result;
}

// The frame's uniforms are the one update of exactly their size.
VKAPI_ATTR void VKAPI_CALL cmdUpdateBuffer(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset,
                                           VkDeviceSize size, const void* data) {
    if (size != sizeof(gpu_shared::FrameUniforms)) return nextUpdateBuffer(commandBuffer, buffer, offset, size, data);
    gpu_shared::FrameUniforms uniforms;
    std::memcpy(&uniforms, data, sizeof uniforms);
    if (pinnedTime) uniforms.demoTime = std::strtof(pinnedTime, nullptr);
    logLine("frame %a\n", uniforms.demoTime);
    mainRenderAhead = true;
    nextUpdateBuffer(commandBuffer, buffer, offset, size, &uniforms);
}

VKAPI_ATTR VkResult VKAPI_CALL queuePresent(VkQueue queue, const VkPresentInfoKHR* info) {
    VkResult result = nextQueuePresent(queue, info);
    logLine("present %.0f\n", result);
    return result;
}

// Until the set time, the surface reports what a minimised window's does on
// Windows: no current size, and none allowed.
VKAPI_ATTR VkResult VKAPI_CALL surfaceCapabilities(VkPhysicalDevice physicalDevice, VkSurfaceKHR surface,
                                                   VkSurfaceCapabilitiesKHR* capabilities) {
    VkResult result = nextSurfaceCapabilities(physicalDevice, surface, capabilities);
    static bool reportedSizeless = false, reportedSized = false;
    if (result == VK_SUCCESS && std::chrono::steady_clock::now() < sizelessUntil) {
        capabilities->currentExtent = capabilities->minImageExtent = capabilities->maxImageExtent = {0, 0};
        if (!reportedSizeless) logLine("surface without size\n");
        reportedSizeless = true;
    } else if (result == VK_SUCCESS && reportedSizeless && !reportedSized) {
        logLine("surface sized\n");
        reportedSized = true;
    }
    return result;
}

// The main render is a frame's first launch of the picture's size; the
// composite after it, the volume trace and every other launch run whole.
VKAPI_ATTR void VKAPI_CALL cmdTraceRays(VkCommandBuffer commandBuffer, const VkStridedDeviceAddressRegionKHR* raygen,
                                        const VkStridedDeviceAddressRegionKHR* miss,
                                        const VkStridedDeviceAddressRegionKHR* hit,
                                        const VkStridedDeviceAddressRegionKHR* callable, uint32_t width,
                                        uint32_t height, uint32_t depth) {
    if (width == SCREEN_WIDTH && height == SCREEN_HEIGHT && mainRenderAhead) {
        mainRenderAhead = false;
        if (mainRows > 0) height = mainRows;
    }
    nextTraceRays(commandBuffer, raygen, miss, hit, callable, width, height, depth);
}

PFN_vkVoidFunction probed(const char* name) {
    struct Entry {
        const char* name;
        PFN_vkVoidFunction function;
    };
    static const Entry entries[] = {
        {"vkCmdUpdateBuffer", reinterpret_cast<PFN_vkVoidFunction>(&cmdUpdateBuffer)},
        {"vkQueuePresentKHR", reinterpret_cast<PFN_vkVoidFunction>(&queuePresent)},
        {"vkCmdTraceRaysKHR", reinterpret_cast<PFN_vkVoidFunction>(&cmdTraceRays)},
    };
    for (const Entry& e : entries)
        if (std::strcmp(name, e.name) == 0) return e.function;
    return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice device, const char* name);

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getInstanceProcAddr(VkInstance instance, const char* name) {
    if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&getInstanceProcAddr);
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&getDeviceProcAddr);
    if (std::strcmp(name, "vkCreateInstance") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&createInstance);
    if (std::strcmp(name, "vkCreateDevice") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&createDevice);
    if (PFN_vkVoidFunction function = probed(name); function && nextDeviceProcAddr) return function;
    if (std::strcmp(name, "vkGetPhysicalDeviceSurfaceCapabilitiesKHR") == 0 && nextSurfaceCapabilities)
        return reinterpret_cast<PFN_vkVoidFunction>(&surfaceCapabilities);
    return nextInstanceProcAddr ? nextInstanceProcAddr(instance, name) : nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice device, const char* name) {
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&getDeviceProcAddr);
    if (PFN_vkVoidFunction function = probed(name)) return function;
    return nextDeviceProcAddr ? nextDeviceProcAddr(device, name) : nullptr;
}

} // namespace

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* version) {
    if (version->loaderLayerInterfaceVersion > 2) version->loaderLayerInterfaceVersion = 2;
    version->pfnGetInstanceProcAddr = &getInstanceProcAddr;
    version->pfnGetDeviceProcAddr = &getDeviceProcAddr;
    version->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}
