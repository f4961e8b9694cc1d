// Preloaded into the demo by window tests (LD_PRELOAD); no part of the demo.
// Logs every frame the demo records and every present it makes, so a test can
// tell what the program did rather than guess it from the screen; and, when
// asked, pins every frame's demo time, so that the presented picture can be
// compared byte for byte with the capture tool's frame for that time; and, when
// asked, makes frames cheap by tracing only the top rows of the main render, for
// tests about windows, presents, sound and the clock rather than the picture (a
// whole 1080p frame on lavapipe can outlast the 192 s track on a busy machine).
//   PENUMBRA_PROBE_LOG=FILE          one line per event: "frame T" (T as %a), "present RESULT"
//   PENUMBRA_PROBE_PINNED_TIME=T     every frame renders demo time T (seconds)
//   PENUMBRA_PROBE_MAIN_ROWS=N       the main render traces rows 0 to N - 1 only
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// A test that finds no events must know the probe was there to see them.
__attribute__((constructor)) void announce() { logLine("probe loaded\n"); }

} // namespace

// The frame's uniforms are the one update of exactly their size.
extern "C" VKAPI_ATTR void VKAPI_CALL vkCmdUpdateBuffer(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                        VkDeviceSize offset, VkDeviceSize size, const void* data) {
    static auto real = next<PFN_vkCmdUpdateBuffer>("vkCmdUpdateBuffer");
    if (size != sizeof(gpu_shared::FrameUniforms)) return real(commandBuffer, buffer, offset, size, data);
    gpu_shared::FrameUniforms uniforms;
    std::memcpy(&uniforms, data, sizeof uniforms);
    if (const char* pinned = std::getenv("PENUMBRA_PROBE_PINNED_TIME"); pinned && *pinned)
        uniforms.demoTime = std::strtof(pinned, nullptr);
    logLine("frame %a\n", uniforms.demoTime);
    real(commandBuffer, buffer, offset, size, &uniforms);
}

namespace {

PFN_vkCmdTraceRaysKHR realTraceRays = nullptr;

// The main render is the one launch of the picture's size; the volume trace
// and every other launch run as they are.
VKAPI_ATTR void VKAPI_CALL traceFewerRows(VkCommandBuffer commandBuffer, const VkStridedDeviceAddressRegionKHR* raygen,
                                          const VkStridedDeviceAddressRegionKHR* miss,
                                          const VkStridedDeviceAddressRegionKHR* hit,
                                          const VkStridedDeviceAddressRegionKHR* callable, uint32_t width,
                                          uint32_t height, uint32_t depth) {
    if (width == SCREEN_WIDTH && height == SCREEN_HEIGHT) {
        const char* rows = std::getenv("PENUMBRA_PROBE_MAIN_ROWS");
        long n = rows && *rows ? std::strtol(rows, nullptr, 10) : 0;
        if (n > 0 && n < long(height)) height = uint32_t(n);
    }
    realTraceRays(commandBuffer, raygen, miss, hit, callable, width, height, depth);
}

} // namespace

// The demo loads the ray-tracing command through the device, as extension
// commands are.
extern "C" VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name) {
    static auto real = next<PFN_vkGetDeviceProcAddr>("vkGetDeviceProcAddr");
    PFN_vkVoidFunction function = real(device, name);
    const char* rows = std::getenv("PENUMBRA_PROBE_MAIN_ROWS");
    if (function && rows && *rows && std::strcmp(name, "vkCmdTraceRaysKHR") == 0) {
        realTraceRays = reinterpret_cast<PFN_vkCmdTraceRaysKHR>(function);
        return reinterpret_cast<PFN_vkVoidFunction>(&traceFewerRows);
    }
    return function;
}

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkQueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* info) {
    static auto real = next<PFN_vkQueuePresentKHR>("vkQueuePresentKHR");
    VkResult result = real(queue, info);
    logLine("present %.0f\n", result);
    return result;
}
