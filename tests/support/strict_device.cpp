// A Vulkan layer for tests (VK_LAYER_PENUMBRA_strict_device); no part of the
// demo. Loaded below the validation layer, so that validation checks the
// program against what this layer reports: lavapipe dressed as a discrete
// ray-tracing GPU, with the stricter values such GPUs report and the faults
// they bring, on request.
//
// Always, for every device with ray tracing:
//  - device type discrete; limits no higher than a current desktop RT GPU's
//    (the lower of the two), its alignments no smaller; ray-tracing properties
//    as such GPUs report them: shader-group handle alignment 32, base alignment
//    64, maxRayRecursionDepth 1, scratch offset alignment 128;
//  - a check that current validation layers make and this machine's (1.3.239)
//    does not: a semaphore a present waits on is not signalled again before
//    that present's image has been acquired again (until then the present may
//    still be waiting on it); logged as "present semaphore signalled again";
//  - memory laid out as on a discrete GPU: heap 0 device-local without host
//    access, heap 1 a 256 MiB device-local host-visible window, heap 2 host
//    memory; the types in a discrete GPU's order, each backed by lavapipe's
//    type with the same flags; memoryTypeBits rewritten (optimal images only
//    in device-local memory); each heap's size and the 4,096-allocation cap
//    enforced; mapping memory without host access fails;
//  - swapchain images handed out of order, as presentation engines do that
//    give images back when they are done with them rather than in turn: the
//    layer keeps one image of each swapchain back (the swapchain has one image
//    more than the program asked for, so that it may still hold as many as it
//    asked) and every third acquire, from the second on, hands out that one
//    and keeps the driver's next back instead.
// On request (environment):
//   PENUMBRA_STRICT_LOG=FILE             one line per event: "strict device loaded", "devices N" (once),
//                                        "swapchain created WxH, format F", "device lost", "present semaphore
//                                        signalled again", "mapped N bytes of memory type T",
//                                        "acquire out of date", "acquired I of N" (each image handed out, of
//                                        the swapchain's N)
//   PENUMBRA_STRICT_LOST_AT_SUBMIT=N     the Nth frame's submission (one that waits on a semaphore)
//                                        reports the device lost, and so does every call after it
//   PENUMBRA_STRICT_LOST_AT_WAIT=N       the first fence wait after the Nth frame's submission does
//   PENUMBRA_STRICT_SUBOPTIMAL=1         every present that succeeds reports VK_SUBOPTIMAL_KHR
//   PENUMBRA_STRICT_OUT_OF_DATE_AT_ACQUIRE=N  the Nth acquire reports VK_ERROR_OUT_OF_DATE_KHR and
//                                        acquires nothing (the window's size changed under it);
//                                        logged as "acquire out of date"
//   PENUMBRA_STRICT_NO_RAY_TRACING_FIRST=1  devices without ray tracing are listed first
//   PENUMBRA_STRICT_SURFACE=no-format    the surface offers only 10-bit formats (a 30-bit X screen)
//   PENUMBRA_STRICT_SURFACE=no-transfer-destination  nor transfer-destination use
//   PENUMBRA_STRICT_SURFACE=query-fails-with-ray-tracing  the surface's capabilities query fails
//                                        (VK_ERROR_INITIALIZATION_FAILED) for devices with ray tracing
//   PENUMBRA_STRICT_VULKAN_1_2=1         devices report Vulkan 1.2 (a driver too old for the demo)
//   PENUMBRA_STRICT_SURFACE=unorm-only   the surface offers B8G8R8A8_UNORM and no sRGB format
//   PENUMBRA_STRICT_LIMIT=NAME=VALUE     one limit reported as VALUE (maxPerStageDescriptorStorageImages,
//                                        maxPerStageDescriptorSampledImages, maxDescriptorSetStorageImages,
//                                        maxImageDimension3D)
//   PENUMBRA_STRICT_DEVICE_LOCAL_MIB=N   heap 0 holds N MiB
//   PENUMBRA_STRICT_TIMESTAMP_PERIOD=NS  the device's timestamp counter ticks every NS nanoseconds (AMD: 10 or
//                                        40, Intel: 52.08 or 83.33) and its timestamps read as such
//   PENUMBRA_STRICT_TIMESTAMP_BITS=N     every queue family's timestamps have N valid bits (36 on some GPUs);
//                                        the counter starts 50 ms of ticks short of wrapping at the first
//                                        timestamp read, so that a program's first frames see it wrap
// And the launch-hazard check (tests/support/launch_hazards.h): a command
// buffer whose launches, transfers or builds race is refused at submission.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include "launch_hazards.h"
#include "layer_chain.h"

namespace {

using launch_hazards::logLine;

long environmentNumber(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtol(value, nullptr, 10) : 0;
}

bool environmentIs(const char* name, const char* value) {
    const char* set = std::getenv(name);
    return set && std::strcmp(set, value) == 0;
}

// ---- the discrete GPU's memory -------------------------------------------

constexpr VkDeviceSize kMiB = 1024ull * 1024ull;
constexpr VkMemoryPropertyFlags kDeviceLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags kHostVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags kHostCoherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags kHostCached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
// A card with 8 GiB of video memory, the 256 MiB window the host can write
// into it without resizable BAR, and host memory for staging and read-backs.
constexpr VkDeviceSize kHeapSizes[] = {8192 * kMiB, 256 * kMiB, 16384 * kMiB};
constexpr VkMemoryHeapFlags kHeapFlags[] = {VK_MEMORY_HEAP_DEVICE_LOCAL_BIT, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT, 0};
// In the order a desktop driver lists them: a plain host type first (what a
// request with no flags gets), then video memory, host memory (write-combined,
// then cached), the host-visible window last.
struct StrictType {
    VkMemoryPropertyFlags flags;
    uint32_t heap;
};
constexpr StrictType kTypes[] = {
    {0, 2},
    {kDeviceLocal, 0},
    {kHostVisible | kHostCoherent, 2},
    {kHostVisible | kHostCoherent | kHostCached, 2},
    {kDeviceLocal | kHostVisible | kHostCoherent, 1},
};
constexpr uint32_t kTypeCount = sizeof kTypes / sizeof kTypes[0];
constexpr uint32_t kHeapCount = sizeof kHeapSizes / sizeof kHeapSizes[0];
// What desktop drivers allow at once (the guaranteed minimum, and what most report).
constexpr uint32_t kMaxAllocations = 4096;

struct Allocation {
    uint32_t type;
    uint32_t heap;
    VkDeviceSize size;
    bool hostVisible;
};

struct MemoryState {
    std::mutex lock;
    uint32_t lavapipeType[kTypeCount] = {}; // the driver's type behind each of ours
    VkDeviceSize heapSizes[kHeapCount] = {};
    VkDeviceSize used[kHeapCount] = {};
    std::map<VkDeviceMemory, Allocation> allocations;
};
MemoryState memory;

// ---- the chain -----------------------------------------------------------

PFN_vkGetInstanceProcAddr nextInstanceProcAddr = nullptr;
PFN_vkGetDeviceProcAddr nextDeviceProcAddr = nullptr;
VkInstance strictInstance = VK_NULL_HANDLE;

struct InstanceCalls {
    PFN_vkEnumeratePhysicalDevices enumeratePhysicalDevices;
    PFN_vkEnumerateDeviceExtensionProperties enumerateDeviceExtensions;
    PFN_vkGetPhysicalDeviceProperties properties;
    PFN_vkGetPhysicalDeviceProperties2 properties2;
    PFN_vkGetPhysicalDeviceMemoryProperties memoryProperties;
    PFN_vkGetPhysicalDeviceMemoryProperties2 memoryProperties2;
    PFN_vkGetPhysicalDeviceSurfaceFormatsKHR surfaceFormats;
    PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR surfaceCapabilities;
} next{};
VkPhysicalDevice strictPhysicalDevice = VK_NULL_HANDLE;

struct DeviceCalls {
    PFN_vkQueueSubmit queueSubmit;
    PFN_vkQueueWaitIdle queueWaitIdle;
    PFN_vkDeviceWaitIdle deviceWaitIdle;
    PFN_vkWaitForFences waitForFences;
    PFN_vkGetFenceStatus getFenceStatus;
    PFN_vkAcquireNextImageKHR acquireNextImage;
    PFN_vkQueuePresentKHR queuePresent;
    PFN_vkCreateSwapchainKHR createSwapchain;
    PFN_vkDestroySwapchainKHR destroySwapchain;
    PFN_vkGetSwapchainImagesKHR getSwapchainImages;
    PFN_vkCreateFence createFence;
    PFN_vkResetFences resetFences;
    PFN_vkAllocateMemory allocateMemory;
    PFN_vkFreeMemory freeMemory;
    PFN_vkMapMemory mapMemory;
    PFN_vkGetBufferMemoryRequirements bufferRequirements;
    PFN_vkGetBufferMemoryRequirements2 bufferRequirements2;
    PFN_vkGetImageMemoryRequirements imageRequirements;
    PFN_vkGetImageMemoryRequirements2 imageRequirements2;
    PFN_vkGetDeviceBufferMemoryRequirements deviceBufferRequirements;
    PFN_vkGetDeviceImageMemoryRequirements deviceImageRequirements;
} device{};

// Faults asked for, read when the instance is made.
struct Faults {
    long lostAtSubmit = 0;
    long lostAtWait = 0;
    bool suboptimal = false;
    long outOfDateAtAcquire = 0;
    bool noRayTracingFirst = false;
    bool noSurfaceFormat = false;
    bool noTransferDestination = false;
    bool queryFailsWithRayTracing = false;
    bool unormOnly = false;
    bool vulkan12 = false;
    std::string limitName;
    uint32_t limitValue = 0;
} faults;

// Semaphores that presents wait on, with the image each present gave back:
// free to be signalled again once that image is acquired again.
struct PresentedImage {
    VkSwapchainKHR swapchain;
    uint32_t index;
};
std::map<VkSemaphore, PresentedImage> presentWaits;

// Each swapchain's image kept back, and the program's acquires from it so far.
struct KeptBack {
    uint32_t images = 0; // as the program sees them
    bool held = false;
    uint32_t index = 0;
    long acquires = 0;
};
std::map<VkSwapchainKHR, KeptBack> keptBack;
VkQueue frameQueue = VK_NULL_HANDLE; // the program's queue, seen at its first submission
VkFence keepFence = VK_NULL_HANDLE;  // the layer's own acquires

// Frame submissions and acquires so far, and whether the device is lost.
long frameSubmissions = 0;
long acquires = 0;
bool waitLosesDevice = false;
bool deviceLost = false;

template <typename T>
T* findInChain(void* chain, VkStructureType type) {
    for (auto* s = static_cast<VkBaseOutStructure*>(chain); s; s = s->pNext)
        if (s->sType == type) return reinterpret_cast<T*>(s);
    return nullptr;
}

bool hasRayTracing(VkPhysicalDevice physicalDevice) {
    static std::map<VkPhysicalDevice, bool> known;
    auto found = known.find(physicalDevice);
    if (found != known.end()) return found->second;
    uint32_t count = 0;
    next.enumerateDeviceExtensions(physicalDevice, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    next.enumerateDeviceExtensions(physicalDevice, nullptr, &count, extensions.data());
    bool rayTracing = std::any_of(extensions.begin(), extensions.begin() + count, [](const VkExtensionProperties& e) {
        return std::strcmp(e.extensionName, VK_KHR_RAY_TRACING_PIPELINE_EXTENSION_NAME) == 0;
    });
    known[physicalDevice] = rayTracing;
    return rayTracing;
}

// ---- properties ----------------------------------------------------------

// ---- the timestamp counter -----------------------------------------------

// Another counter than the driver's: its period and valid bits, and its
// ticks made from the driver's, as a GPU with that counter would write them.
struct TimestampCounter {
    std::mutex lock;
    double periodNs = 0;         // 0: the driver's
    uint32_t validBits = 0;      // 0: the driver's
    double driverPeriodNs = 1;   // the driver's own period
    bool started = false;        // the first timestamp read sets the origin
    double originNs = 0;         // the driver's time of it, ns
    uint64_t originTicks = 0;    // our counter's value then
    std::map<VkQueryPool, bool> timestampPools;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties queueFamilyProperties = nullptr;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties2 queueFamilyProperties2 = nullptr;
    PFN_vkCreateQueryPool createQueryPool = nullptr;
    PFN_vkDestroyQueryPool destroyQueryPool = nullptr;
    PFN_vkGetQueryPoolResults getQueryPoolResults = nullptr;
    bool active() const { return periodNs > 0 || validBits > 0; }
    uint64_t mask() const { return validBits == 0 || validBits >= 64 ? ~0ull : (1ull << validBits) - 1; }
    // The counter's value at the driver's tick value `driverTicks`.
    uint64_t ticks(uint64_t driverTicks) {
        const double ns = double(driverTicks) * driverPeriodNs;
        const double period = periodNs > 0 ? periodNs : driverPeriodNs;
        if (!started) {
            started = true;
            originNs = ns;
            constexpr double kWrapAfterNs = 50e6;
            originTicks = validBits > 0 && validBits < 64 ? mask() + 1 - uint64_t(kWrapAfterNs / period) : 0;
        }
        const auto elapsed = int64_t(std::floor((ns - originNs) / period));
        return (originTicks + uint64_t(elapsed)) & mask();
    }
} timestampCounter;

void readTimestampFaults() {
    if (const char* period = std::getenv("PENUMBRA_STRICT_TIMESTAMP_PERIOD"); period && *period)
        timestampCounter.periodNs = double(float(std::strtod(period, nullptr))); // as the limit reports it
    timestampCounter.validBits = uint32_t(environmentNumber("PENUMBRA_STRICT_TIMESTAMP_BITS"));
}

void strictQueueFamilies(VkQueueFamilyProperties& family) {
    if (timestampCounter.validBits > 0 && family.timestampValidBits > 0)
        family.timestampValidBits = timestampCounter.validBits;
}

VKAPI_ATTR void VKAPI_CALL getQueueFamilyProperties(VkPhysicalDevice physicalDevice, uint32_t* count,
                                                    VkQueueFamilyProperties* families) {
    timestampCounter.queueFamilyProperties(physicalDevice, count, families);
    if (families)
        for (uint32_t k = 0; k < *count; ++k) strictQueueFamilies(families[k]);
}

VKAPI_ATTR void VKAPI_CALL getQueueFamilyProperties2(VkPhysicalDevice physicalDevice, uint32_t* count,
                                                     VkQueueFamilyProperties2* families) {
    timestampCounter.queueFamilyProperties2(physicalDevice, count, families);
    if (families)
        for (uint32_t k = 0; k < *count; ++k) strictQueueFamilies(families[k].queueFamilyProperties);
}

VKAPI_ATTR VkResult VKAPI_CALL createQueryPool(VkDevice d, const VkQueryPoolCreateInfo* info,
                                               const VkAllocationCallbacks* allocator, VkQueryPool* pool) {
    VkResult result = timestampCounter.createQueryPool(d, info, allocator, pool);
    if (result == VK_SUCCESS && info->queryType == VK_QUERY_TYPE_TIMESTAMP) {
        std::lock_guard<std::mutex> hold(timestampCounter.lock);
        timestampCounter.timestampPools[*pool] = true;
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL destroyQueryPool(VkDevice d, VkQueryPool pool, const VkAllocationCallbacks* allocator) {
    {
        std::lock_guard<std::mutex> hold(timestampCounter.lock);
        timestampCounter.timestampPools.erase(pool);
    }
    timestampCounter.destroyQueryPool(d, pool, allocator);
}

// The driver's results with our counter's values in place of its clock's.
VKAPI_ATTR VkResult VKAPI_CALL getQueryPoolResults(VkDevice d, VkQueryPool pool, uint32_t first, uint32_t count,
                                                   size_t dataSize, void* data, VkDeviceSize stride,
                                                   VkQueryResultFlags flags) {
    VkResult result = timestampCounter.getQueryPoolResults(d, pool, first, count, dataSize, data, stride, flags);
    std::lock_guard<std::mutex> hold(timestampCounter.lock);
    if (result < 0 || !timestampCounter.active() || !timestampCounter.timestampPools.count(pool)) return result;
    const bool wide = flags & VK_QUERY_RESULT_64_BIT;
    const bool withAvailability = flags & VK_QUERY_RESULT_WITH_AVAILABILITY_BIT;
    for (uint32_t q = 0; q < count; ++q) {
        char* slot = static_cast<char*>(data) + q * stride;
        if (wide) {
            auto* v = reinterpret_cast<uint64_t*>(slot);
            if (!withAvailability || v[1] != 0) v[0] = timestampCounter.ticks(v[0]);
        } else {
            // 32-bit results: the driver's low 32 bits are all there is to go on.
            auto* v = reinterpret_cast<uint32_t*>(slot);
            if (!withAvailability || v[1] != 0) v[0] = uint32_t(timestampCounter.ticks(v[0]));
        }
    }
    return result;
}

// Our stand-ins for the counter's calls, by level; null for any other name.
struct TimestampEntry {
    const char* name;
    PFN_vkVoidFunction function;
};
PFN_vkVoidFunction findTimestampEntry(const TimestampEntry* begin, const TimestampEntry* end, const char* name) {
    for (const TimestampEntry* e = begin; e != end; ++e)
        if (std::strcmp(name, e->name) == 0) return e->function;
    return nullptr;
}
PFN_vkVoidFunction timestampInstanceEntry(const char* name) {
    static const TimestampEntry entries[] = {
        {"vkGetPhysicalDeviceQueueFamilyProperties", reinterpret_cast<PFN_vkVoidFunction>(&getQueueFamilyProperties)},
        {"vkGetPhysicalDeviceQueueFamilyProperties2", reinterpret_cast<PFN_vkVoidFunction>(&getQueueFamilyProperties2)},
        {"vkGetPhysicalDeviceQueueFamilyProperties2KHR",
         reinterpret_cast<PFN_vkVoidFunction>(&getQueueFamilyProperties2)},
    };
    return findTimestampEntry(std::begin(entries), std::end(entries), name);
}
PFN_vkVoidFunction timestampDeviceEntry(const char* name) {
    static const TimestampEntry entries[] = {
        {"vkCreateQueryPool", reinterpret_cast<PFN_vkVoidFunction>(&createQueryPool)},
        {"vkDestroyQueryPool", reinterpret_cast<PFN_vkVoidFunction>(&destroyQueryPool)},
        {"vkGetQueryPoolResults", reinterpret_cast<PFN_vkVoidFunction>(&getQueryPoolResults)},
    };
    return findTimestampEntry(std::begin(entries), std::end(entries), name);
}


template <typename T>
void atMost(T& value, T most) { value = std::min(value, most); }
template <typename T>
void atLeast(T& value, T least) { value = std::max(value, least); }

// A current desktop ray-tracing GPU's limits (the lower of its and lavapipe's),
// its alignments (the larger).
void strictLimits(VkPhysicalDeviceProperties& p) {
    p.deviceType = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    VkPhysicalDeviceLimits& l = p.limits;
    constexpr uint32_t kDescriptors = 1048576;
    atMost(l.maxImageDimension1D, 32768u);
    atMost(l.maxImageDimension2D, 32768u);
    atMost(l.maxImageDimension3D, 16384u);
    atMost(l.maxImageArrayLayers, 2048u);
    atMost(l.maxUniformBufferRange, 65536u);
    atMost(l.maxPushConstantsSize, 256u);
    l.maxMemoryAllocationCount = kMaxAllocations;
    atMost(l.maxSamplerAllocationCount, 4000u);
    atLeast(l.bufferImageGranularity, VkDeviceSize(1024));
    atMost(l.maxBoundDescriptorSets, 32u);
    for (uint32_t* limit : {&l.maxPerStageDescriptorSamplers, &l.maxPerStageDescriptorUniformBuffers,
                            &l.maxPerStageDescriptorStorageBuffers, &l.maxPerStageDescriptorSampledImages,
                            &l.maxPerStageDescriptorStorageImages, &l.maxPerStageDescriptorInputAttachments,
                            &l.maxDescriptorSetSamplers, &l.maxDescriptorSetStorageBuffers,
                            &l.maxDescriptorSetSampledImages, &l.maxDescriptorSetStorageImages,
                            &l.maxDescriptorSetInputAttachments})
        atMost(*limit, kDescriptors);
    atMost(l.maxDescriptorSetUniformBuffersDynamic, 15u);
    atMost(l.maxDescriptorSetStorageBuffersDynamic, 16u);
    atLeast(l.minMemoryMapAlignment, size_t(64));
    atLeast(l.minUniformBufferOffsetAlignment, VkDeviceSize(64));
    atLeast(l.minStorageBufferOffsetAlignment, VkDeviceSize(16));
    atLeast(l.minTexelBufferOffsetAlignment, VkDeviceSize(16));
    atLeast(l.nonCoherentAtomSize, VkDeviceSize(64));
    atLeast(l.optimalBufferCopyOffsetAlignment, VkDeviceSize(1));
    if (faults.limitName == "maxPerStageDescriptorStorageImages") l.maxPerStageDescriptorStorageImages = faults.limitValue;
    if (faults.limitName == "maxPerStageDescriptorSampledImages") l.maxPerStageDescriptorSampledImages = faults.limitValue;
    if (faults.limitName == "maxDescriptorSetStorageImages") l.maxDescriptorSetStorageImages = faults.limitValue;
    if (faults.limitName == "maxImageDimension3D") l.maxImageDimension3D = faults.limitValue;
    if (timestampCounter.periodNs > 0) l.timestampPeriod = float(timestampCounter.periodNs);
}

VKAPI_ATTR void VKAPI_CALL getProperties(VkPhysicalDevice physicalDevice, VkPhysicalDeviceProperties* properties) {
    next.properties(physicalDevice, properties);
    if (hasRayTracing(physicalDevice)) strictLimits(*properties);
    if (faults.vulkan12) properties->apiVersion = VK_API_VERSION_1_2;
}

VKAPI_ATTR void VKAPI_CALL getProperties2(VkPhysicalDevice physicalDevice, VkPhysicalDeviceProperties2* properties) {
    next.properties2(physicalDevice, properties);
    if (faults.vulkan12) properties->properties.apiVersion = VK_API_VERSION_1_2;
    if (!hasRayTracing(physicalDevice)) return;
    strictLimits(properties->properties);
    if (auto* rt = findInChain<VkPhysicalDeviceRayTracingPipelinePropertiesKHR>(
            properties->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_PROPERTIES_KHR)) {
        // The handle size stays the driver's (32, as on desktop GPUs): the
        // handles are its own bytes.
        atLeast(rt->shaderGroupHandleAlignment, 32u);
        atLeast(rt->shaderGroupBaseAlignment, 64u);
        rt->maxRayRecursionDepth = 1;
        atMost(rt->maxShaderGroupStride, 4096u);
        atMost(rt->maxRayDispatchInvocationCount, 1u << 30);
        atMost(rt->maxRayHitAttributeSize, 32u);
    }
    if (auto* as = findInChain<VkPhysicalDeviceAccelerationStructurePropertiesKHR>(
            properties->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_PROPERTIES_KHR)) {
        atLeast(as->minAccelerationStructureScratchOffsetAlignment, 128u);
        atMost(as->maxGeometryCount, uint64_t((1u << 24) - 1));
        atMost(as->maxInstanceCount, uint64_t((1u << 24) - 1));
        atMost(as->maxPrimitiveCount, uint64_t((1u << 29) - 1));
        atMost(as->maxPerStageDescriptorAccelerationStructures, 1048576u);
        atMost(as->maxDescriptorSetAccelerationStructures, 1048576u);
    }
}

void strictMemoryProperties(VkPhysicalDeviceMemoryProperties& p) {
    VkPhysicalDeviceMemoryProperties lavapipe = p;
    p = {};
    p.memoryHeapCount = kHeapCount;
    for (uint32_t h = 0; h < kHeapCount; ++h) p.memoryHeaps[h] = {memory.heapSizes[h], kHeapFlags[h]};
    p.memoryTypeCount = kTypeCount;
    for (uint32_t t = 0; t < kTypeCount; ++t) {
        p.memoryTypes[t] = {kTypes[t].flags, kTypes[t].heap};
        // Backed by the driver's first type with all these flags.
        for (uint32_t l = 0; l < lavapipe.memoryTypeCount; ++l)
            if ((lavapipe.memoryTypes[l].propertyFlags & kTypes[t].flags) == kTypes[t].flags) {
                memory.lavapipeType[t] = l;
                break;
            }
    }
}

VKAPI_ATTR void VKAPI_CALL getMemoryProperties(VkPhysicalDevice physicalDevice,
                                               VkPhysicalDeviceMemoryProperties* properties) {
    next.memoryProperties(physicalDevice, properties);
    if (hasRayTracing(physicalDevice)) strictMemoryProperties(*properties);
}

VKAPI_ATTR void VKAPI_CALL getMemoryProperties2(VkPhysicalDevice physicalDevice,
                                                VkPhysicalDeviceMemoryProperties2* properties) {
    next.memoryProperties2(physicalDevice, properties);
    if (!hasRayTracing(physicalDevice)) return;
    strictMemoryProperties(properties->memoryProperties);
    if (auto* budget = findInChain<VkPhysicalDeviceMemoryBudgetPropertiesEXT>(
            properties->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT)) {
        std::lock_guard<std::mutex> guard(memory.lock);
        *budget = {budget->sType, budget->pNext};
        for (uint32_t h = 0; h < kHeapCount; ++h) {
            budget->heapBudget[h] = memory.heapSizes[h];
            budget->heapUsage[h] = memory.used[h];
        }
    }
}

// ---- the surface ---------------------------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL getSurfaceFormats(VkPhysicalDevice physicalDevice, VkSurfaceKHR surface,
                                                 uint32_t* count, VkSurfaceFormatKHR* formats) {
    if (!faults.noSurfaceFormat && !faults.unormOnly) return next.surfaceFormats(physicalDevice, surface, count, formats);
    // A screen of 30 bits per pixel offers 10-bit formats only; some systems
    // offer 8-bit UNORM formats and no sRGB one.
    static const VkSurfaceFormatKHR tenBit[] = {{VK_FORMAT_A2R10G10B10_UNORM_PACK32, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                                                {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
    static const VkSurfaceFormatKHR unorm[] = {{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                                               {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
    const VkSurfaceFormatKHR* offered = faults.unormOnly ? unorm : tenBit;
    if (!formats) {
        *count = 2;
        return VK_SUCCESS;
    }
    uint32_t n = std::min(*count, 2u);
    std::copy(offered, offered + n, formats);
    *count = n;
    return n < 2 ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL getSurfaceCapabilities(VkPhysicalDevice physicalDevice, VkSurfaceKHR surface,
                                                      VkSurfaceCapabilitiesKHR* capabilities) {
    if (faults.queryFailsWithRayTracing && hasRayTracing(physicalDevice)) return VK_ERROR_INITIALIZATION_FAILED;
    VkResult result = next.surfaceCapabilities(physicalDevice, surface, capabilities);
    if (result == VK_SUCCESS && faults.noTransferDestination)
        capabilities->supportedUsageFlags &= ~VkImageUsageFlags(VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    return result;
}

// ---- devices -------------------------------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL enumeratePhysicalDevices(VkInstance instance, uint32_t* count,
                                                        VkPhysicalDevice* devices) {
    uint32_t all = 0;
    VkResult result = next.enumeratePhysicalDevices(instance, &all, nullptr);
    if (result != VK_SUCCESS) return result;
    std::vector<VkPhysicalDevice> list(all);
    result = next.enumeratePhysicalDevices(instance, &all, list.data());
    if (result < 0) return result;
    list.resize(all);
    if (faults.noRayTracingFirst)
        std::stable_partition(list.begin(), list.end(), [](VkPhysicalDevice d) { return !hasRayTracing(d); });
    static bool logged = false;
    if (!logged) logLine("devices " + std::to_string(all));
    logged = true;
    if (!devices) {
        *count = all;
        return VK_SUCCESS;
    }
    uint32_t n = std::min(*count, all);
    std::copy(list.begin(), list.begin() + n, devices);
    *count = n;
    return n < all ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL createInstance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks* allocator,
                                              VkInstance* instance) {
    nextInstanceProcAddr = layer_chain::takeInstanceLink(info);
    if (!nextInstanceProcAddr) return VK_ERROR_INITIALIZATION_FAILED;
    auto create = reinterpret_cast<PFN_vkCreateInstance>(nextInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
    VkResult result = create(info, allocator, instance);
    if (result != VK_SUCCESS) return result;
    strictInstance = *instance;
    auto load = [&](auto& pointer, const char* name) {
        pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(nextInstanceProcAddr(*instance, name));
    };
    load(next.enumeratePhysicalDevices, "vkEnumeratePhysicalDevices");
    load(next.enumerateDeviceExtensions, "vkEnumerateDeviceExtensionProperties");
    load(next.properties, "vkGetPhysicalDeviceProperties");
    load(next.properties2, "vkGetPhysicalDeviceProperties2");
    load(next.memoryProperties, "vkGetPhysicalDeviceMemoryProperties");
    load(next.memoryProperties2, "vkGetPhysicalDeviceMemoryProperties2");
    load(next.surfaceFormats, "vkGetPhysicalDeviceSurfaceFormatsKHR");
    load(next.surfaceCapabilities, "vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
    load(timestampCounter.queueFamilyProperties, "vkGetPhysicalDeviceQueueFamilyProperties");
    load(timestampCounter.queueFamilyProperties2, "vkGetPhysicalDeviceQueueFamilyProperties2");
    readTimestampFaults();

    faults.lostAtSubmit = environmentNumber("PENUMBRA_STRICT_LOST_AT_SUBMIT");
    faults.lostAtWait = environmentNumber("PENUMBRA_STRICT_LOST_AT_WAIT");
    faults.suboptimal = environmentIs("PENUMBRA_STRICT_SUBOPTIMAL", "1");
    faults.outOfDateAtAcquire = environmentNumber("PENUMBRA_STRICT_OUT_OF_DATE_AT_ACQUIRE");
    faults.noRayTracingFirst = environmentIs("PENUMBRA_STRICT_NO_RAY_TRACING_FIRST", "1");
    faults.noSurfaceFormat = environmentIs("PENUMBRA_STRICT_SURFACE", "no-format");
    faults.noTransferDestination = environmentIs("PENUMBRA_STRICT_SURFACE", "no-transfer-destination");
    faults.queryFailsWithRayTracing = environmentIs("PENUMBRA_STRICT_SURFACE", "query-fails-with-ray-tracing");
    faults.unormOnly = environmentIs("PENUMBRA_STRICT_SURFACE", "unorm-only");
    faults.vulkan12 = environmentIs("PENUMBRA_STRICT_VULKAN_1_2", "1");
    if (const char* limit = std::getenv("PENUMBRA_STRICT_LIMIT"); limit && std::strchr(limit, '=')) {
        faults.limitName.assign(limit, std::strchr(limit, '='));
        faults.limitValue = uint32_t(std::strtoul(std::strchr(limit, '=') + 1, nullptr, 10));
    }
    std::copy(std::begin(kHeapSizes), std::end(kHeapSizes), memory.heapSizes);
    if (long mib = environmentNumber("PENUMBRA_STRICT_DEVICE_LOCAL_MIB"); mib > 0) memory.heapSizes[0] = mib * kMiB;
    logLine("strict device loaded");
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL createDevice(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo* info,
                                            const VkAllocationCallbacks* allocator, VkDevice* created) {
    layer_chain::DeviceLink link;
    if (!layer_chain::takeDeviceLink(info, link)) return VK_ERROR_INITIALIZATION_FAILED;
    nextDeviceProcAddr = link.deviceProcAddr;
    strictPhysicalDevice = physicalDevice;
    auto create = reinterpret_cast<PFN_vkCreateDevice>(link.instanceProcAddr(strictInstance, "vkCreateDevice"));
    VkResult result = create(physicalDevice, info, allocator, created);
    if (result != VK_SUCCESS) return result;
    auto load = [&](auto& pointer, const char* name) {
        pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(nextDeviceProcAddr(*created, name));
    };
    launch_hazards::loadDeviceCalls(*created, nextDeviceProcAddr);
    load(device.queueSubmit, "vkQueueSubmit");
    load(device.queueWaitIdle, "vkQueueWaitIdle");
    load(device.deviceWaitIdle, "vkDeviceWaitIdle");
    load(device.waitForFences, "vkWaitForFences");
    load(device.getFenceStatus, "vkGetFenceStatus");
    load(device.acquireNextImage, "vkAcquireNextImageKHR");
    load(device.queuePresent, "vkQueuePresentKHR");
    load(device.createSwapchain, "vkCreateSwapchainKHR");
    load(device.destroySwapchain, "vkDestroySwapchainKHR");
    load(device.getSwapchainImages, "vkGetSwapchainImagesKHR");
    load(device.createFence, "vkCreateFence");
    load(device.resetFences, "vkResetFences");
    load(device.allocateMemory, "vkAllocateMemory");
    load(device.freeMemory, "vkFreeMemory");
    load(device.mapMemory, "vkMapMemory");
    load(device.bufferRequirements, "vkGetBufferMemoryRequirements");
    load(device.bufferRequirements2, "vkGetBufferMemoryRequirements2");
    load(device.imageRequirements, "vkGetImageMemoryRequirements");
    load(device.imageRequirements2, "vkGetImageMemoryRequirements2");
    load(device.deviceBufferRequirements, "vkGetDeviceBufferMemoryRequirements");
    load(device.deviceImageRequirements, "vkGetDeviceImageMemoryRequirements");
    load(timestampCounter.createQueryPool, "vkCreateQueryPool");
    load(timestampCounter.destroyQueryPool, "vkDestroyQueryPool");
    load(timestampCounter.getQueryPoolResults, "vkGetQueryPoolResults");
    {
        VkPhysicalDeviceProperties driver;
        next.properties(physicalDevice, &driver);
        timestampCounter.driverPeriodNs = driver.limits.timestampPeriod > 0 ? driver.limits.timestampPeriod : 1.0;
    }
    // The mapping onto the driver's types is made with the properties.
    VkPhysicalDeviceMemoryProperties properties;
    next.memoryProperties(physicalDevice, &properties);
    strictMemoryProperties(properties);
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    device.createFence(*created, &fenceInfo, nullptr, &keepFence);
    return result;
}

// ---- memory --------------------------------------------------------------

// Our types whose backing type the driver allows; images (optimal tiling)
// only in video memory, as desktop drivers place them.
uint32_t strictTypeBits(uint32_t lavapipeBits, bool image) {
    uint32_t bits = 0;
    for (uint32_t t = 0; t < kTypeCount; ++t) {
        if (!((lavapipeBits >> memory.lavapipeType[t]) & 1u)) continue;
        if (image && kTypes[t].flags != kDeviceLocal) continue;
        bits |= 1u << t;
    }
    return bits;
}

VKAPI_ATTR void VKAPI_CALL bufferRequirements(VkDevice d, VkBuffer buffer, VkMemoryRequirements* requirements) {
    device.bufferRequirements(d, buffer, requirements);
    requirements->memoryTypeBits = strictTypeBits(requirements->memoryTypeBits, false);
}
VKAPI_ATTR void VKAPI_CALL bufferRequirements2(VkDevice d, const VkBufferMemoryRequirementsInfo2* info,
                                               VkMemoryRequirements2* requirements) {
    device.bufferRequirements2(d, info, requirements);
    requirements->memoryRequirements.memoryTypeBits =
        strictTypeBits(requirements->memoryRequirements.memoryTypeBits, false);
}
VKAPI_ATTR void VKAPI_CALL imageRequirements(VkDevice d, VkImage image, VkMemoryRequirements* requirements) {
    device.imageRequirements(d, image, requirements);
    requirements->memoryTypeBits = strictTypeBits(requirements->memoryTypeBits, true);
}
VKAPI_ATTR void VKAPI_CALL imageRequirements2(VkDevice d, const VkImageMemoryRequirementsInfo2* info,
                                              VkMemoryRequirements2* requirements) {
    device.imageRequirements2(d, info, requirements);
    requirements->memoryRequirements.memoryTypeBits =
        strictTypeBits(requirements->memoryRequirements.memoryTypeBits, true);
}
VKAPI_ATTR void VKAPI_CALL deviceBufferRequirements(VkDevice d, const VkDeviceBufferMemoryRequirements* info,
                                                    VkMemoryRequirements2* requirements) {
    device.deviceBufferRequirements(d, info, requirements);
    requirements->memoryRequirements.memoryTypeBits =
        strictTypeBits(requirements->memoryRequirements.memoryTypeBits, false);
}
VKAPI_ATTR void VKAPI_CALL deviceImageRequirements(VkDevice d, const VkDeviceImageMemoryRequirements* info,
                                                   VkMemoryRequirements2* requirements) {
    device.deviceImageRequirements(d, info, requirements);
    requirements->memoryRequirements.memoryTypeBits =
        strictTypeBits(requirements->memoryRequirements.memoryTypeBits, true);
}

VKAPI_ATTR VkResult VKAPI_CALL allocateMemory(VkDevice d, const VkMemoryAllocateInfo* info,
                                              const VkAllocationCallbacks* allocator, VkDeviceMemory* result) {
    if (info->memoryTypeIndex >= kTypeCount) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const StrictType& type = kTypes[info->memoryTypeIndex];
    {
        std::lock_guard<std::mutex> guard(memory.lock);
        if (memory.allocations.size() >= kMaxAllocations) return VK_ERROR_TOO_MANY_OBJECTS;
        if (memory.used[type.heap] + info->allocationSize > memory.heapSizes[type.heap])
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    VkMemoryAllocateInfo backed = *info;
    backed.memoryTypeIndex = memory.lavapipeType[info->memoryTypeIndex];
    VkResult status = device.allocateMemory(d, &backed, allocator, result);
    if (status != VK_SUCCESS) return status;
    std::lock_guard<std::mutex> guard(memory.lock);
    memory.used[type.heap] += info->allocationSize;
    memory.allocations[*result] = {info->memoryTypeIndex, type.heap, info->allocationSize,
                                   (type.flags & kHostVisible) != 0};
    return status;
}

VKAPI_ATTR void VKAPI_CALL freeMemory(VkDevice d, VkDeviceMemory handle, const VkAllocationCallbacks* allocator) {
    {
        std::lock_guard<std::mutex> guard(memory.lock);
        auto found = memory.allocations.find(handle);
        if (found != memory.allocations.end()) {
            memory.used[found->second.heap] -= found->second.size;
            memory.allocations.erase(found);
        }
    }
    device.freeMemory(d, handle, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL mapMemory(VkDevice d, VkDeviceMemory handle, VkDeviceSize offset, VkDeviceSize size,
                                         VkMemoryMapFlags flags, void** data) {
    {
        std::lock_guard<std::mutex> guard(memory.lock);
        auto found = memory.allocations.find(handle);
        if (found != memory.allocations.end() && !found->second.hostVisible) return VK_ERROR_MEMORY_MAP_FAILED;
        if (found != memory.allocations.end())
            logLine("mapped " + std::to_string(size == VK_WHOLE_SIZE ? found->second.size : size) +
                    " bytes of memory type " + std::to_string(found->second.type));
    }
    return device.mapMemory(d, handle, offset, size, flags, data);
}

// ---- a lost device, presents ---------------------------------------------

void loseDevice() {
    if (!deviceLost) logLine("device lost");
    deviceLost = true;
}

// ---- launch hazards -----------------------------------------------------

// A submission with a launch hazard in one of its command buffers does not
// run: each hazard is logged and printed as a validation error.
bool refusedForLaunchHazards(uint32_t count, const VkSubmitInfo* submits) {
    const std::vector<std::string> hazards = launch_hazards::hazardsIn(count, submits);
    for (const std::string& hazard : hazards) {
        logLine(hazard);
        std::fprintf(stderr, "Validation Error: [ PENUMBRA-strict-device-launch-hazard ] %s\n", hazard.c_str());
    }
    return !hazards.empty();
}

VKAPI_ATTR VkResult VKAPI_CALL queueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits, VkFence fence) {
    if (deviceLost) return VK_ERROR_DEVICE_LOST;
    if (refusedForLaunchHazards(count, submits)) return VK_ERROR_VALIDATION_FAILED_EXT;
    frameQueue = queue;
    bool frame = std::any_of(submits, submits + count, [](const VkSubmitInfo& s) { return s.waitSemaphoreCount > 0; });
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t k = 0; k < submits[i].signalSemaphoreCount; ++k)
            if (presentWaits.count(submits[i].pSignalSemaphores[k])) logLine("present semaphore signalled again");
    if (frame) ++frameSubmissions;
    if (frame && faults.lostAtSubmit > 0 && frameSubmissions == faults.lostAtSubmit) {
        loseDevice();
        return VK_ERROR_DEVICE_LOST;
    }
    VkResult result = device.queueSubmit(queue, count, submits, fence);
    if (frame && faults.lostAtWait > 0 && frameSubmissions == faults.lostAtWait) waitLosesDevice = true;
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL waitForFences(VkDevice d, uint32_t count, const VkFence* fences, VkBool32 all,
                                             uint64_t timeout) {
    if (waitLosesDevice) loseDevice();
    if (deviceLost) return VK_ERROR_DEVICE_LOST;
    return device.waitForFences(d, count, fences, all, timeout);
}

VKAPI_ATTR VkResult VKAPI_CALL getFenceStatus(VkDevice d, VkFence fence) {
    return deviceLost ? VK_ERROR_DEVICE_LOST : device.getFenceStatus(d, fence);
}
VKAPI_ATTR VkResult VKAPI_CALL queueWaitIdle(VkQueue queue) {
    return deviceLost ? VK_ERROR_DEVICE_LOST : device.queueWaitIdle(queue);
}
VKAPI_ATTR VkResult VKAPI_CALL deviceWaitIdle(VkDevice d) {
    return deviceLost ? VK_ERROR_DEVICE_LOST : device.deviceWaitIdle(d);
}

// The driver's next image, acquired by the layer and ready once this returns.
VkResult acquireForLayer(VkDevice d, VkSwapchainKHR swapchain, uint64_t timeout, uint32_t* index) {
    VkResult result = device.acquireNextImage(d, swapchain, timeout, VK_NULL_HANDLE, keepFence, index);
    if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) return result;
    device.waitForFences(d, 1, &keepFence, VK_TRUE, UINT64_MAX);
    device.resetFences(d, 1, &keepFence);
    return result;
}

// Hands out the image kept back, keeping the driver's next back instead; what
// the program waits on is signalled at once (the kept image is ready).
VkResult handOutKeptImage(VkDevice d, VkSwapchainKHR swapchain, uint64_t timeout, VkSemaphore semaphore,
                          VkFence fence, KeptBack& kept, uint32_t* index) {
    uint32_t next = 0;
    VkResult result = acquireForLayer(d, swapchain, timeout, &next);
    if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) return result;
    VkSubmitInfo signal{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    signal.signalSemaphoreCount = semaphore ? 1 : 0;
    signal.pSignalSemaphores = &semaphore;
    VkResult submitted = device.queueSubmit(frameQueue, 1, &signal, fence);
    if (submitted != VK_SUCCESS) return submitted;
    *index = kept.index;
    kept.index = next;
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL acquireNextImage(VkDevice d, VkSwapchainKHR swapchain, uint64_t timeout,
                                                VkSemaphore semaphore, VkFence fence, uint32_t* index) {
    if (deviceLost) return VK_ERROR_DEVICE_LOST;
    if (++acquires == faults.outOfDateAtAcquire) {
        logLine("acquire out of date");
        return VK_ERROR_OUT_OF_DATE_KHR;
    }
    auto kept = keptBack.find(swapchain);
    if (kept != keptBack.end() && !kept->second.held && frameQueue) {
        VkResult result = acquireForLayer(d, swapchain, timeout, &kept->second.index);
        if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) return result;
        kept->second.held = true;
    }
    const bool handOut = kept != keptBack.end() && kept->second.held && kept->second.acquires++ % 3 == 1;
    VkResult result = handOut ? handOutKeptImage(d, swapchain, timeout, semaphore, fence, kept->second, index)
                              : device.acquireNextImage(d, swapchain, timeout, semaphore, fence, index);
    if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) {
        for (auto wait = presentWaits.begin(); wait != presentWaits.end();)
            wait = wait->second.swapchain == swapchain && wait->second.index == *index ? presentWaits.erase(wait)
                                                                                       : std::next(wait);
        if (kept != keptBack.end())
            logLine("acquired " + std::to_string(*index) + " of " + std::to_string(kept->second.images));
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL queuePresent(VkQueue queue, const VkPresentInfoKHR* info) {
    if (deviceLost) return VK_ERROR_DEVICE_LOST;
    VkResult result = device.queuePresent(queue, info);
    // One swapchain a present here: its waits belong to its image.
    if (info->swapchainCount == 1)
        for (uint32_t k = 0; k < info->waitSemaphoreCount; ++k)
            presentWaits[info->pWaitSemaphores[k]] = {info->pSwapchains[0], info->pImageIndices[0]};
    if (result == VK_SUCCESS && faults.suboptimal) {
        if (info->pResults)
            for (uint32_t i = 0; i < info->swapchainCount; ++i)
                if (info->pResults[i] == VK_SUCCESS) info->pResults[i] = VK_SUBOPTIMAL_KHR;
        result = VK_SUBOPTIMAL_KHR;
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL createSwapchain(VkDevice d, const VkSwapchainCreateInfoKHR* info,
                                               const VkAllocationCallbacks* allocator, VkSwapchainKHR* swapchain) {
    if (deviceLost) return VK_ERROR_DEVICE_LOST;
    // One image more, the one kept back, where the surface allows it.
    VkSwapchainCreateInfoKHR oneMore = *info;
    VkSurfaceCapabilitiesKHR capabilities{};
    next.surfaceCapabilities(strictPhysicalDevice, info->surface, &capabilities);
    const bool keepOne = capabilities.maxImageCount == 0 || info->minImageCount < capabilities.maxImageCount;
    if (keepOne) ++oneMore.minImageCount;
    VkResult result = device.createSwapchain(d, &oneMore, allocator, swapchain);
    if (result != VK_SUCCESS) return result;
    logLine("swapchain created " + std::to_string(info->imageExtent.width) + "x" +
            std::to_string(info->imageExtent.height) + ", format " + std::to_string(info->imageFormat));
    if (keepOne) {
        uint32_t images = 0;
        device.getSwapchainImages(d, *swapchain, &images, nullptr);
        keptBack[*swapchain] = KeptBack{images};
    }
    return result;
}

// A swapchain made again after the device went idle: its presents are done.
VKAPI_ATTR void VKAPI_CALL destroySwapchain(VkDevice d, VkSwapchainKHR swapchain, const VkAllocationCallbacks* allocator) {
    for (auto wait = presentWaits.begin(); wait != presentWaits.end();)
        wait = wait->second.swapchain == swapchain ? presentWaits.erase(wait) : std::next(wait);
    keptBack.erase(swapchain);
    device.destroySwapchain(d, swapchain, allocator);
}

// ---- dispatch ------------------------------------------------------------

struct Entry {
    const char* name;
    PFN_vkVoidFunction function;
};
#define ENTRY(name, function) {name, reinterpret_cast<PFN_vkVoidFunction>(&function)}

PFN_vkVoidFunction deviceEntry(const char* name) {
    static const Entry entries[] = {
        ENTRY("vkQueueSubmit", queueSubmit),
        ENTRY("vkQueueWaitIdle", queueWaitIdle),
        ENTRY("vkDeviceWaitIdle", deviceWaitIdle),
        ENTRY("vkWaitForFences", waitForFences),
        ENTRY("vkGetFenceStatus", getFenceStatus),
        ENTRY("vkAcquireNextImageKHR", acquireNextImage),
        ENTRY("vkQueuePresentKHR", queuePresent),
        ENTRY("vkCreateSwapchainKHR", createSwapchain),
        ENTRY("vkDestroySwapchainKHR", destroySwapchain),
        ENTRY("vkAllocateMemory", allocateMemory),
        ENTRY("vkFreeMemory", freeMemory),
        ENTRY("vkMapMemory", mapMemory),
        ENTRY("vkGetBufferMemoryRequirements", bufferRequirements),
        ENTRY("vkGetBufferMemoryRequirements2", bufferRequirements2),
        ENTRY("vkGetBufferMemoryRequirements2KHR", bufferRequirements2),
        ENTRY("vkGetImageMemoryRequirements", imageRequirements),
        ENTRY("vkGetImageMemoryRequirements2", imageRequirements2),
        ENTRY("vkGetImageMemoryRequirements2KHR", imageRequirements2),
        ENTRY("vkGetDeviceBufferMemoryRequirements", deviceBufferRequirements),
        ENTRY("vkGetDeviceBufferMemoryRequirementsKHR", deviceBufferRequirements),
        ENTRY("vkGetDeviceImageMemoryRequirements", deviceImageRequirements),
        ENTRY("vkGetDeviceImageMemoryRequirementsKHR", deviceImageRequirements),
    };
    for (const Entry& e : entries)
        if (std::strcmp(name, e.name) == 0) return e.function;
    return nullptr;
}

PFN_vkVoidFunction instanceEntry(const char* name) {
    static const Entry entries[] = {
        ENTRY("vkEnumeratePhysicalDevices", enumeratePhysicalDevices),
        ENTRY("vkGetPhysicalDeviceProperties", getProperties),
        ENTRY("vkGetPhysicalDeviceProperties2", getProperties2),
        ENTRY("vkGetPhysicalDeviceProperties2KHR", getProperties2),
        ENTRY("vkGetPhysicalDeviceMemoryProperties", getMemoryProperties),
        ENTRY("vkGetPhysicalDeviceMemoryProperties2", getMemoryProperties2),
        ENTRY("vkGetPhysicalDeviceMemoryProperties2KHR", getMemoryProperties2),
        ENTRY("vkGetPhysicalDeviceSurfaceFormatsKHR", getSurfaceFormats),
        ENTRY("vkGetPhysicalDeviceSurfaceCapabilitiesKHR", getSurfaceCapabilities),
    };
    for (const Entry& e : entries)
        if (std::strcmp(name, e.name) == 0) return e.function;
    return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice d, const char* name);

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getInstanceProcAddr(VkInstance instance, const char* name) {
    if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&getInstanceProcAddr);
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&getDeviceProcAddr);
    if (std::strcmp(name, "vkCreateInstance") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&createInstance);
    if (std::strcmp(name, "vkCreateDevice") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&createDevice);
    if (!nextInstanceProcAddr) return nullptr;
    PFN_vkVoidFunction below = nextInstanceProcAddr(instance, name);
    if (!below) return nullptr; // nothing to stand in for
    if (PFN_vkVoidFunction function = instanceEntry(name)) return function;
    if (PFN_vkVoidFunction function = timestampInstanceEntry(name)) return function;
    if (PFN_vkVoidFunction function = deviceEntry(name); function && nextDeviceProcAddr) return function;
    if (PFN_vkVoidFunction function = timestampDeviceEntry(name); function && nextDeviceProcAddr) return function;
    if (PFN_vkVoidFunction function = launch_hazards::deviceEntry(name); function && nextDeviceProcAddr)
        return function;
    return below;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice d, const char* name) {
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&getDeviceProcAddr);
    if (!nextDeviceProcAddr) return nullptr;
    PFN_vkVoidFunction below = nextDeviceProcAddr(d, name);
    if (!below) return nullptr;
    if (PFN_vkVoidFunction function = deviceEntry(name)) return function;
    if (PFN_vkVoidFunction function = timestampDeviceEntry(name)) return function;
    if (PFN_vkVoidFunction function = launch_hazards::deviceEntry(name)) return function;
    return below;
}

} // namespace

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* version) {
    if (version->loaderLayerInterfaceVersion > 2) version->loaderLayerInterfaceVersion = 2;
    version->pfnGetInstanceProcAddr = &getInstanceProcAddr;
    version->pfnGetDeviceProcAddr = &getDeviceProcAddr;
    version->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}
