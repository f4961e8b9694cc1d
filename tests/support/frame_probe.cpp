// Preloaded into the demo by window tests (LD_PRELOAD); no part of the demo.
// Logs every frame the demo records and every present it makes, so a test can
// tell what the program did rather than guess it from the screen; and, when
// asked, pins every frame's demo time, so that the presented picture can be
// compared byte for byte with the capture tool's frame for that time.
//   PENUMBRA_PROBE_LOG=FILE          one line per event: "frame T" (T as %a), "present RESULT"
//   PENUMBRA_PROBE_PINNED_TIME=T     every frame renders demo time T (seconds)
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

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkQueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* info) {
    static auto real = next<PFN_vkQueuePresentKHR>("vkQueuePresentKHR");
    VkResult result = real(queue, info);
    logLine("present %.0f\n", result);
    return result;
}
