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
//   PENUMBRA_PROBE_SLOW_PIPELINE_SECONDS=S  the ray-tracing pipeline's compile takes S seconds more (a cold
//                                    driver cache); logged as "pipeline compile slowed" when it begins
//   PENUMBRA_PROBE_FAST_FRAMES=1     every launch traces one invocation: frames at a ray-tracing GPU's pace,
//                                    every command still recorded (the acceleration-structure builds, about
//                                    2 ms of a frame here, run whole)
//   PENUMBRA_PROBE_TIMES=FILE        timings, steady-clock nanoseconds (the test's monotonic clock):
//                                    "frame T NS" when a frame's uniforms are recorded (T as %a);
//                                    "present T BEFORE AFTER CPU WALL LIVE" for each present of the frame of
//                                    demo time T: the call's start and end, the main thread's CPU time and the
//                                    wall time of the frame's recording, submission and present, and the live
//                                    count of the Vulkan objects the layer counts, and the swapchain image;
//                                    "acquire IMAGE BEFORE AFTER" for each image acquired; "exit-begun NS" when the process
//                                    began to end (exit called), "exit NS" when it has run the other libraries'
//                                    exit handlers;
//                                    "gpu T W H WAY NS LONGEST" for each frame the GPU model timed (picture size,
//                                    traced or walk, the frame's modelled time and its longest launch)
//   PENUMBRA_PROBE_GPU=CLASS         timestamp queries answered from a GPU model instead of the device's clock:
//                                    each launch takes its invocations times the class's cost for that pass
//                                    and way, each build a fixed time; a frame's fence signals no sooner than
//                                    the model's GPU, working on one frame after another, would finish it.
//                                    CLASS: exact-capable, high-end, mid-range, entry-level (see kGpuClasses).
//                                    The log gets "picture W H WAY FRAME_MS FIXED_MS" whenever a frame's picture
//                                    size or way differs from the previous frame's
//   PENUMBRA_PROBE_GPU_SLOWER_AT=T   from demo time T on, the model's costs are doubled (another program took
//                                    half the GPU)
//   PENUMBRA_PROBE_NO_TIMESTAMPS=1   every queue family reports no timestamp bits (a queue that cannot time)
//   PENUMBRA_PROBE_GPU_SKIPS=F       in frames with the bound skips (FrameUniforms::boundSkips), the model's
//                                    volume trace and main render cost F times as much (F < 1: the skips pay
//                                    on this GPU; F > 1: their lookups cost more than the reads they save);
//                                    the bounds passes cost a composite invocation's time each. Default 1.
//                                    The "gpu" lines end with the frame's setting: "skips 1" or "skips 0"
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include "app/gpu_costs.h"
#include "app/picture_steps.h"
#include "layer_chain.h"
#include "raytracing/pipeline.h"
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

void logText(const char* text) {
    const char* path = std::getenv("PENUMBRA_PROBE_LOG");
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fputs(text, f);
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
PFN_vkGetPhysicalDeviceQueueFamilyProperties nextQueueFamilyProperties = nullptr;
PFN_vkBeginCommandBuffer nextBeginCommandBuffer = nullptr;
PFN_vkQueueSubmit nextQueueSubmit = nullptr;
PFN_vkAcquireNextImageKHR nextAcquireNextImage = nullptr;
PFN_vkCreateRayTracingPipelinesKHR nextCreateRayTracingPipelines = nullptr;

// The test's settings, read once when the device is made.
const char* pinnedTime = nullptr; // demo time for every frame, or null
uint32_t mainRows = 0;            // rows of the main render to trace; 0: all
bool mainRenderAhead = false;     // the frame being recorded has not launched its main render yet
std::chrono::steady_clock::time_point sizelessUntil; // read when the instance is made
bool fastFrames = false;          // one invocation per launch
double slowPipelineSeconds = 0;   // added to the pipeline's compile
float recordedTime = 0.0f;        // demo time of the frame recorded last

// ---- the GPU model ---------------------------------------------------------
// Nanoseconds per invocation of each pass, by way, and per build, for classes
// of ray-tracing GPU: the cost table's (app/gpu_costs.h, kGpuClasses), the
// reference frame's passes (1080p at T = 140 s, the heaviest moment) over their
// invocations. A resolved picture (the coarse render, then the resolve) is
// priced whole at its resolve launch: the 1080p walk's cost a pixel times the
// ladder's cost share for its factor (kResolveHalfCostShare,
// kResolveThirdCostShare).
using PassCosts = gpu_costs::InvocationCosts;
using gpu_costs::GpuClass;
using gpu_costs::kGpuClasses;
const PassCosts* gpuModel = nullptr; // null: the device's own clock
double slowerFrom = 1e30;            // demo time from which the costs are doubled
double timestampPeriod = 1;          // the device's, ns a tick
double skipsFactor = 1;              // PENUMBRA_PROBE_GPU_SKIPS

// The command buffer being recorded, as the model times it: a frame's
// launches in the demo's order (state, cell, volume trace, main render or a
// resolved picture's coarse render and resolve, composite), builds between.
struct ModelledFrame {
    int launches = 0;
    bool traced = false; // acceleration structures built: the traced way
    bool boundSkips = false; // the frame's uniforms ask for the skips: a bounds pass after the cell pass and
                             // after the volume trace
    double ns = 0, longestNs = 0, fixedNs = 0;
    uint32_t width = 0, height = 0; // the main render's launch (a resolved picture's: the resolve's)
    uint32_t coarseWidth = 0;       // a resolved picture's coarse render launch
    uint32_t coarseFactor = 0;      // 2 or 3 for a resolved picture
    // "traced", "walk", or "resolve2" / "resolve3"
    const char* way() const {
        return traced ? "traced" : coarseFactor == 2 ? "resolve2" : coarseFactor == 3 ? "resolve3" : "walk";
    }
};
ModelledFrame modelled, lastModelled;
// Each timestamp written, as the model's time at that point: pool and query -> ticks.
struct WrittenStamp {
    VkQueryPool pool;
    uint32_t query;
    uint64_t ticks;
};
std::vector<WrittenStamp> writtenStamps;
int64_t modelBaseNs = 0;  // the model's clock at the frame's start
int64_t modelDoneNs = 0;  // when the model's GPU finishes the frames submitted so far
PFN_vkCmdWriteTimestamp nextWriteTimestamp = nullptr;
PFN_vkGetQueryPoolResults nextGetQueryPoolResults = nullptr;
PFN_vkWaitForFences nextWaitForFences = nullptr;
PFN_vkCmdBuildAccelerationStructuresKHR nextBuildAccelerationStructures = nullptr;

void modelWork(double ns) {
    if (recordedTime >= slowerFrom) ns *= 2;
    modelled.ns += ns;
    modelled.longestNs = std::max(modelled.longestNs, ns);
}

int64_t clockNs(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Timings for the whole-piece test (PENUMBRA_PROBE_TIMES): the file is opened
// once and written a line at a time, a few microseconds a frame.
FILE* timesFile = nullptr;
int64_t recordCpuFrom = 0, recordWallFrom = 0; // at the frame's vkBeginCommandBuffer
int64_t recordCpu = 0, recordWall = 0;   // from there to the end of its vkQueueSubmit
std::atomic<long> liveObjects{0};

// The process's last word: when it ended, for the test's end-of-track bound.
struct ExitStamp {
    ~ExitStamp() {
        if (!timesFile) return;
        std::fprintf(timesFile, "exit %lld\n", static_cast<long long>(clockNs(CLOCK_MONOTONIC)));
        std::fflush(timesFile);
    }
} exitStamp;

// The moment the process began to end (exit called): the first exit handler
// to run, registered at the first present, after the driver and the other
// libraries have registered theirs at start-up. Under load their handlers
// (joining the driver's threads, among them) can take hundreds of
// milliseconds before the layer's own static objects are destroyed.
void stampExitBegun() {
    std::fprintf(timesFile, "exit-begun %lld\n", static_cast<long long>(clockNs(CLOCK_MONOTONIC)));
    std::fflush(timesFile);
}

// Counts the live objects of one kind made and destroyed through the device:
// a count that grows from frame to frame is a leak.
template <typename Info, typename Handle>
struct Counted {
    using Create = VkResult(VKAPI_PTR*)(VkDevice, const Info*, const VkAllocationCallbacks*, Handle*);
    using Destroy = void(VKAPI_PTR*)(VkDevice, Handle, const VkAllocationCallbacks*);
    static inline Create nextCreate = nullptr;
    static inline Destroy nextDestroy = nullptr;
    static VKAPI_ATTR VkResult VKAPI_CALL create(VkDevice device, const Info* info,
                                                 const VkAllocationCallbacks* allocator, Handle* handle) {
        VkResult result = nextCreate(device, info, allocator, handle);
        if (result == VK_SUCCESS) ++liveObjects;
        return result;
    }
    static VKAPI_ATTR void VKAPI_CALL destroy(VkDevice device, Handle handle, const VkAllocationCallbacks* allocator) {
        if (handle != VK_NULL_HANDLE) --liveObjects;
        nextDestroy(device, handle, allocator);
    }
};

struct CountedKind {
    const char* create;
    const char* destroy;
    PFN_vkVoidFunction createHook, destroyHook;
    bool (*link)(PFN_vkVoidFunction nextCreate, PFN_vkVoidFunction nextDestroy); // false: not both offered
};

template <typename Info, typename Handle>
CountedKind counted(const char* create, const char* destroy) {
    using C = Counted<Info, Handle>;
    return {create, destroy, reinterpret_cast<PFN_vkVoidFunction>(&C::create),
            reinterpret_cast<PFN_vkVoidFunction>(&C::destroy), [](PFN_vkVoidFunction c, PFN_vkVoidFunction d) {
                C::nextCreate = reinterpret_cast<typename C::Create>(c);
                C::nextDestroy = reinterpret_cast<typename C::Destroy>(d);
                return c && d;
            }};
}

const CountedKind countedKinds[] = {
    counted<VkMemoryAllocateInfo, VkDeviceMemory>("vkAllocateMemory", "vkFreeMemory"),
    counted<VkBufferCreateInfo, VkBuffer>("vkCreateBuffer", "vkDestroyBuffer"),
    counted<VkImageCreateInfo, VkImage>("vkCreateImage", "vkDestroyImage"),
    counted<VkImageViewCreateInfo, VkImageView>("vkCreateImageView", "vkDestroyImageView"),
    counted<VkSemaphoreCreateInfo, VkSemaphore>("vkCreateSemaphore", "vkDestroySemaphore"),
    counted<VkFenceCreateInfo, VkFence>("vkCreateFence", "vkDestroyFence"),
    counted<VkSwapchainCreateInfoKHR, VkSwapchainKHR>("vkCreateSwapchainKHR", "vkDestroySwapchainKHR"),
    counted<VkAccelerationStructureCreateInfoKHR, VkAccelerationStructureKHR>("vkCreateAccelerationStructureKHR",
                                                                              "vkDestroyAccelerationStructureKHR"),
};
constexpr size_t kCountedKinds = sizeof countedKinds / sizeof countedKinds[0];
bool countedLinked[kCountedKinds] = {};

VKAPI_ATTR VkResult VKAPI_CALL createInstance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks* allocator,
                                              VkInstance* instance) {
    nextInstanceProcAddr = layer_chain::takeInstanceLink(info);
    if (!nextInstanceProcAddr) return VK_ERROR_INITIALIZATION_FAILED;
    auto next = reinterpret_cast<PFN_vkCreateInstance>(nextInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
    VkResult result = next(info, allocator, instance);
    if (result == VK_SUCCESS) {
        probedInstance = *instance;
        nextSurfaceCapabilities = reinterpret_cast<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>(
            nextInstanceProcAddr(*instance, "vkGetPhysicalDeviceSurfaceCapabilitiesKHR"));
        nextQueueFamilyProperties = reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(
            nextInstanceProcAddr(*instance, "vkGetPhysicalDeviceQueueFamilyProperties"));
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
    layer_chain::DeviceLink link;
    if (!layer_chain::takeDeviceLink(info, link)) return VK_ERROR_INITIALIZATION_FAILED;
    nextDeviceProcAddr = link.deviceProcAddr;
    auto next = reinterpret_cast<PFN_vkCreateDevice>(link.instanceProcAddr(probedInstance, "vkCreateDevice"));
    VkResult result = next(physicalDevice, info, allocator, device);
    if (result != VK_SUCCESS) return result;
    nextUpdateBuffer = reinterpret_cast<PFN_vkCmdUpdateBuffer>(nextDeviceProcAddr(*device, "vkCmdUpdateBuffer"));
    nextQueuePresent = reinterpret_cast<PFN_vkQueuePresentKHR>(nextDeviceProcAddr(*device, "vkQueuePresentKHR"));
    nextTraceRays = reinterpret_cast<PFN_vkCmdTraceRaysKHR>(nextDeviceProcAddr(*device, "vkCmdTraceRaysKHR"));
    nextBeginCommandBuffer =
        reinterpret_cast<PFN_vkBeginCommandBuffer>(nextDeviceProcAddr(*device, "vkBeginCommandBuffer"));
    nextQueueSubmit = reinterpret_cast<PFN_vkQueueSubmit>(nextDeviceProcAddr(*device, "vkQueueSubmit"));
    nextAcquireNextImage =
        reinterpret_cast<PFN_vkAcquireNextImageKHR>(nextDeviceProcAddr(*device, "vkAcquireNextImageKHR"));
    nextCreateRayTracingPipelines = reinterpret_cast<PFN_vkCreateRayTracingPipelinesKHR>(
        nextDeviceProcAddr(*device, "vkCreateRayTracingPipelinesKHR"));
    if (const char* slow = std::getenv("PENUMBRA_PROBE_SLOW_PIPELINE_SECONDS"); slow && *slow)
        slowPipelineSeconds = std::strtod(slow, nullptr);
    for (size_t k = 0; k < kCountedKinds; ++k)
        countedLinked[k] = countedKinds[k].link(nextDeviceProcAddr(*device, countedKinds[k].create),
                                                nextDeviceProcAddr(*device, countedKinds[k].destroy));
    if (const char* fast = std::getenv("PENUMBRA_PROBE_FAST_FRAMES"); fast && std::strcmp(fast, "1") == 0)
        fastFrames = true;
    if (const char* times = std::getenv("PENUMBRA_PROBE_TIMES"); times && *times && !timesFile) {
        timesFile = std::fopen(times, "w");
        if (timesFile) std::setvbuf(timesFile, nullptr, _IOLBF, 0);
    }
    if (const char* pinned = std::getenv("PENUMBRA_PROBE_PINNED_TIME"); pinned && *pinned) pinnedTime = pinned;
    nextWriteTimestamp = reinterpret_cast<PFN_vkCmdWriteTimestamp>(nextDeviceProcAddr(*device, "vkCmdWriteTimestamp"));
    nextGetQueryPoolResults =
        reinterpret_cast<PFN_vkGetQueryPoolResults>(nextDeviceProcAddr(*device, "vkGetQueryPoolResults"));
    nextWaitForFences = reinterpret_cast<PFN_vkWaitForFences>(nextDeviceProcAddr(*device, "vkWaitForFences"));
    nextBuildAccelerationStructures = reinterpret_cast<PFN_vkCmdBuildAccelerationStructuresKHR>(
        nextDeviceProcAddr(*device, "vkCmdBuildAccelerationStructuresKHR"));
    if (const char* gpu = std::getenv("PENUMBRA_PROBE_GPU"); gpu && *gpu) {
        for (const GpuClass& c : kGpuClasses)
            if (std::strcmp(gpu, c.name) == 0) gpuModel = &c.costs;
        if (!gpuModel) logLine("unknown GPU class\n");
        auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
            link.instanceProcAddr(probedInstance, "vkGetPhysicalDeviceProperties"));
        VkPhysicalDeviceProperties p;
        properties(physicalDevice, &p);
        timestampPeriod = p.limits.timestampPeriod > 0 ? p.limits.timestampPeriod : 1.0;
    }
    if (const char* skips = std::getenv("PENUMBRA_PROBE_GPU_SKIPS"); skips && *skips)
        skipsFactor = std::strtod(skips, nullptr);
    if (const char* slower = std::getenv("PENUMBRA_PROBE_GPU_SLOWER_AT"); slower && *slower)
        slowerFrom = std::strtod(slower, nullptr);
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
    recordedTime = uniforms.demoTime;
    modelled.boundSkips = uniforms.boundSkips != 0;
    if (timesFile)
        std::fprintf(timesFile, "frame %a %lld\n", uniforms.demoTime,
                     static_cast<long long>(clockNs(CLOCK_MONOTONIC)));
    mainRenderAhead = true;
    nextUpdateBuffer(commandBuffer, buffer, offset, size, &uniforms);
}

VKAPI_ATTR VkResult VKAPI_CALL queuePresent(VkQueue queue, const VkPresentInfoKHR* info) {
    const int64_t cpuBefore = clockNs(CLOCK_THREAD_CPUTIME_ID), before = clockNs(CLOCK_MONOTONIC);
    VkResult result = nextQueuePresent(queue, info);
    const int64_t after = clockNs(CLOCK_MONOTONIC), cpuAfter = clockNs(CLOCK_THREAD_CPUTIME_ID);
    logLine("present %.0f\n", result);
    if (static bool registered = false; timesFile && !registered) registered = std::atexit(stampExitBegun) == 0;
    if (timesFile)
        std::fprintf(timesFile, "present %a %lld %lld %lld %lld %ld %u\n", recordedTime,
                     static_cast<long long>(before), static_cast<long long>(after),
                     static_cast<long long>(recordCpu + cpuAfter - cpuBefore),
                     static_cast<long long>(recordWall + after - before), liveObjects.load(),
                     info->swapchainCount > 0 ? info->pImageIndices[0] : 0u);
    return result;
}

// An image comes back from the presentation engine once it has been shown: a
// wait here is the display catching up with the queued presents.
VKAPI_ATTR VkResult VKAPI_CALL acquireNextImage(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout,
                                                VkSemaphore semaphore, VkFence fence, uint32_t* index) {
    const int64_t before = clockNs(CLOCK_MONOTONIC);
    VkResult result = nextAcquireNextImage(device, swapchain, timeout, semaphore, fence, index);
    if (timesFile && result >= 0)
        std::fprintf(timesFile, "acquire %u %lld %lld\n", *index, static_cast<long long>(before),
                     static_cast<long long>(clockNs(CLOCK_MONOTONIC)));
    return result;
}

// A frame's CPU work runs from the start of its recording to the end of its
// submission (then the demo waits for the GPU), and again in the present.
VKAPI_ATTR VkResult VKAPI_CALL beginCommandBuffer(VkCommandBuffer commandBuffer, const VkCommandBufferBeginInfo* info) {
    recordCpuFrom = clockNs(CLOCK_THREAD_CPUTIME_ID);
    recordWallFrom = clockNs(CLOCK_MONOTONIC);
    // The model times what this command buffer will hold, from its first timestamp on.
    modelled = {};
    writtenStamps.clear();
    modelBaseNs = recordWallFrom;
    return nextBeginCommandBuffer(commandBuffer, info);
}

// A frame's submission (the one with a fence) goes to the model's GPU; a
// change of picture is logged, with the frame's modelled times.
void modelSubmission() {
    const int64_t now = clockNs(CLOCK_MONOTONIC);
    modelDoneNs = std::max(modelDoneNs, now) + int64_t(modelled.ns);
    if (timesFile)
        std::fprintf(timesFile, "gpu %a %u %u %s %lld %lld skips %d\n", recordedTime, modelled.width,
                     modelled.height, modelled.way(), static_cast<long long>(modelled.ns),
                     static_cast<long long>(modelled.longestNs), modelled.boundSkips ? 1 : 0);
    if (modelled.width != lastModelled.width || modelled.height != lastModelled.height ||
        modelled.traced != lastModelled.traced || modelled.coarseFactor != lastModelled.coarseFactor) {
        char line[160];
        std::snprintf(line, sizeof line, "picture %u %u %s %.3f %.3f\n", modelled.width, modelled.height,
                      modelled.way(), modelled.ns / 1e6, modelled.fixedNs / 1e6);
        logText(line);
    }
    lastModelled = modelled;
}

VKAPI_ATTR VkResult VKAPI_CALL queueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits, VkFence fence) {
    if (gpuModel && fence != VK_NULL_HANDLE && modelled.launches > 0) modelSubmission();
    VkResult result = nextQueueSubmit(queue, count, submits, fence);
    recordCpu = clockNs(CLOCK_THREAD_CPUTIME_ID) - recordCpuFrom;
    recordWall = clockNs(CLOCK_MONOTONIC) - recordWallFrom;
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

// Each launch takes the GPU model's time. The main render's launch is
// trimmed to fewer rows, or every launch to one invocation, when asked.
VKAPI_ATTR void VKAPI_CALL cmdTraceRays(VkCommandBuffer commandBuffer, const VkStridedDeviceAddressRegionKHR* raygen,
                                        const VkStridedDeviceAddressRegionKHR* miss,
                                        const VkStridedDeviceAddressRegionKHR* hit,
                                        const VkStridedDeviceAddressRegionKHR* callable, uint32_t width,
                                        uint32_t height, uint32_t depth) {
    if (gpuModel) {
        const PassCosts& c = *gpuModel;
        const double invocations = double(width) * double(height) * double(depth);
        // The launch's ray-generation group: its region's place in the table,
        // whose regions are all one size, counted from the miss region's.
        const int64_t group = int64_t(kGroupMiss) + (int64_t(raygen->deviceAddress) - int64_t(miss->deviceAddress)) /
                                                        int64_t(raygen->size);
        // The passes whose reads the bound skips spare cost skipsFactor as much with them.
        const double skips = modelled.boundSkips ? skipsFactor : 1.0;
        double ns = 0;
        switch (group) {
        // The state pass: priced per launch (one invocation per voxel coordinate).
        case kGroupFrameState: ns = c.frameState / invocations; break;
        case kGroupCell: ns = c.cell; break;
        case kGroupVolumeTrace: ns = skips * (modelled.traced ? c.volumeTraceTraced : c.volumeTraceWalk); break;
        case kGroupMainRender: ns = skips * (modelled.traced ? c.mainTraced : c.mainWalk); break;
        case kGroupCoarseRender: modelled.coarseWidth = width; break;
        case kGroupResolve: {
            modelled.coarseFactor = modelled.coarseWidth > 0 ? width / modelled.coarseWidth : 0;
            ns = skips * c.mainWalk * (modelled.coarseFactor == 2 ? kResolveHalfCostShare : kResolveThirdCostShare);
            break;
        }
        case kGroupComposite: ns = c.composite; break;
        // The bounds passes: one small launch each, priced as a composite's invocations.
        case kGroupMediumBounds:
        case kGroupShadowBounds: ns = c.composite; break;
        default: break;
        }
        modelWork(invocations * ns);
        if (group == kGroupVolumeTrace) modelled.fixedNs = modelled.ns;
        if (group == kGroupMainRender || group == kGroupResolve) modelled.width = width, modelled.height = height;
        ++modelled.launches;
    }
    // The main render is a frame's first launch of a picture (two-dimensional,
    // more than one row); the composite after it, the volume trace and every
    // other launch run whole.
    if (depth == 1 && height > 1 && mainRenderAhead) {
        mainRenderAhead = false;
        if (mainRows > 0) height = std::min(height, mainRows);
    }
    if (fastFrames) width = height = depth = 1;
    nextTraceRays(commandBuffer, raygen, miss, hit, callable, width, height, depth);
}

// A compile as slow as a cold driver cache makes it, on whichever thread calls it.
VKAPI_ATTR VkResult VKAPI_CALL createRayTracingPipelines(VkDevice device, VkDeferredOperationKHR deferred,
                                                         VkPipelineCache cache, uint32_t count,
                                                         const VkRayTracingPipelineCreateInfoKHR* infos,
                                                         const VkAllocationCallbacks* allocator, VkPipeline* pipelines) {
    if (slowPipelineSeconds > 0) {
        logLine("pipeline compile slowed\n");
        std::this_thread::sleep_for(std::chrono::duration<double>(slowPipelineSeconds));
    }
    return nextCreateRayTracingPipelines(device, deferred, cache, count, infos, allocator, pipelines);
}

VKAPI_ATTR void VKAPI_CALL queueFamilyProperties(VkPhysicalDevice physicalDevice, uint32_t* count,
                                                 VkQueueFamilyProperties* properties) {
    nextQueueFamilyProperties(physicalDevice, count, properties);
    if (properties)
        for (uint32_t k = 0; k < *count; ++k) properties[k].timestampValidBits = 0;
}

// Builds: the traced way's; each takes the model's time for its kind (the
// bottom level first).
VKAPI_ATTR void VKAPI_CALL cmdBuildAccelerationStructures(VkCommandBuffer commandBuffer, uint32_t count,
                                                          const VkAccelerationStructureBuildGeometryInfoKHR* infos,
                                                          const VkAccelerationStructureBuildRangeInfoKHR* const* ranges) {
    if (gpuModel) {
        for (uint32_t k = 0; k < count; ++k)
            modelWork(infos[k].type == VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR ? gpuModel->bottomBuild
                                                                                       : gpuModel->topBuild);
        modelled.traced = true;
    }
    nextBuildAccelerationStructures(commandBuffer, count, infos, ranges);
}

VKAPI_ATTR void VKAPI_CALL cmdWriteTimestamp(VkCommandBuffer commandBuffer, VkPipelineStageFlagBits stage,
                                             VkQueryPool pool, uint32_t query) {
    if (gpuModel) {
        const uint64_t ticks = uint64_t((double(modelBaseNs) + modelled.ns) / timestampPeriod);
        writtenStamps.push_back({pool, query, ticks});
    }
    nextWriteTimestamp(commandBuffer, stage, pool, query);
}

// The device's answers, with the model's times in place of its clock's.
VKAPI_ATTR VkResult VKAPI_CALL getQueryPoolResults(VkDevice device, VkQueryPool pool, uint32_t first, uint32_t count,
                                                   size_t dataSize, void* data, VkDeviceSize stride,
                                                   VkQueryResultFlags flags) {
    VkResult result = nextGetQueryPoolResults(device, pool, first, count, dataSize, data, stride, flags);
    if (!gpuModel || !(flags & VK_QUERY_RESULT_64_BIT)) return result;
    for (const WrittenStamp& w : writtenStamps) {
        if (w.pool != pool || w.query < first || w.query >= first + count) continue;
        auto* slot = reinterpret_cast<uint64_t*>(static_cast<char*>(data) + (w.query - first) * stride);
        const bool available = !(flags & VK_QUERY_RESULT_WITH_AVAILABILITY_BIT) || slot[1] != 0;
        if (available) slot[0] = w.ticks;
    }
    return result;
}

// The model's GPU works on one frame after another: the frame's fence signals
// when the device has finished it and the model's time for it has passed.
VKAPI_ATTR VkResult VKAPI_CALL waitForFences(VkDevice device, uint32_t count, const VkFence* fences, VkBool32 all,
                                             uint64_t timeout) {
    VkResult result = nextWaitForFences(device, count, fences, all, timeout);
    if (!gpuModel || result != VK_SUCCESS) return result;
    const int64_t remaining = modelDoneNs - clockNs(CLOCK_MONOTONIC);
    if (remaining <= 0) return result;
    if (uint64_t(remaining) <= timeout) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(remaining));
        return VK_SUCCESS;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(timeout));
    return VK_TIMEOUT;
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
        {"vkBeginCommandBuffer", reinterpret_cast<PFN_vkVoidFunction>(&beginCommandBuffer)},
        {"vkQueueSubmit", reinterpret_cast<PFN_vkVoidFunction>(&queueSubmit)},
        {"vkAcquireNextImageKHR", reinterpret_cast<PFN_vkVoidFunction>(&acquireNextImage)},
        {"vkCreateRayTracingPipelinesKHR", reinterpret_cast<PFN_vkVoidFunction>(&createRayTracingPipelines)},
        {"vkCmdBuildAccelerationStructuresKHR", reinterpret_cast<PFN_vkVoidFunction>(&cmdBuildAccelerationStructures)},
        {"vkCmdWriteTimestamp", reinterpret_cast<PFN_vkVoidFunction>(&cmdWriteTimestamp)},
        {"vkGetQueryPoolResults", reinterpret_cast<PFN_vkVoidFunction>(&getQueryPoolResults)},
        {"vkWaitForFences", reinterpret_cast<PFN_vkVoidFunction>(&waitForFences)},
    };
    for (const Entry& e : entries)
        if (std::strcmp(name, e.name) == 0) return e.function;
    for (size_t k = 0; k < kCountedKinds; ++k) {
        if (!countedLinked[k]) continue;
        if (std::strcmp(name, countedKinds[k].create) == 0) return countedKinds[k].createHook;
        if (std::strcmp(name, countedKinds[k].destroy) == 0) return countedKinds[k].destroyHook;
    }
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
    if (std::strcmp(name, "vkGetPhysicalDeviceQueueFamilyProperties") == 0 && nextQueueFamilyProperties) {
        const char* none = std::getenv("PENUMBRA_PROBE_NO_TIMESTAMPS");
        if (none && std::strcmp(none, "1") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&queueFamilyProperties);
    }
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
