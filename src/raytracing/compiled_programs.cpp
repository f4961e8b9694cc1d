/*
 * Compiles the ray-tracing pipeline only to read what the driver reports about the resulting
 * machine code, then throws the pipeline away. compileOnRadvNullDevice points the Vulkan loader at
 * RADV through environment variables, brings up a compile-only device, makes the shader modules
 * and hands them to compileProgramsForStatistics. That builds a temporary pipeline, copies its
 * executables out and pairs the ray-generation ones with kRaygenGroups by position.
 * compiledProgramTable turns the result into text.
 */
#include "raytracing/compiled_programs.h"

#include <cstdio>
#include <cstdlib>

#include "raytracing/descriptors.h"

// Entry k is matched with the k-th ray-generation executable the driver reports. Only the count is
// checked, so two entries in the wrong order would put one program's numbers under the other's
// name. The names are literals, so the pointers copied into CompiledProgram stay valid.
const std::array<RaygenGroup, 10> kRaygenGroups = {{
    {kGroupNoiseVolume, "noise volume"},
    {kGroupCell, "cell pass"},
    {kGroupMainRender, "main render"},
    {kGroupVolumeTrace, "volume trace"},
    {kGroupFrameState, "per-frame state"},
    {kGroupComposite, "composite"},
    {kGroupMediumBounds, "medium bounds"},
    {kGroupShadowBounds, "shadow bounds"},
    {kGroupCoarseRender, "coarse render"},
    {kGroupResolve, "resolve"},
}};

// A missing statistic counts as 0 here, not -1, so it cannot lower the sum: 12 spilled VGPRs with
// no SGPR figure gives 12, where -1 would give 11.
double CompiledProgram::spills() const {
    const double v = executable.statistic("Spilled VGPRs", 0), s = executable.statistic("Spilled SGPRs", 0);
    return v + s;
}

std::vector<CompiledProgram> compileProgramsForStatistics(GpuContext& gpu,
                                                          const std::array<VkShaderModule, kGpuProgramCount>& modules) {
    VkDescriptorSetLayout setLayout = createDescriptorSetLayout(gpu);
    VkPipelineLayout layout = createPipelineLayout(gpu, setLayout);
    // Null until the compile succeeds, so the handler below can destroy it either way: Vulkan
    // ignores a null handle.
    VkPipeline pipeline = VK_NULL_HANDLE;
    std::vector<PipelineExecutable> executables;
    try {
        // Vulkan allows statistics to be queried only from a pipeline created with this capture
        // flag.
        pipeline = compileRayTracingPipeline(gpu, layout, modules, modules[3],
                                             VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR);
        executables = pipelineExecutables(gpu, pipeline);
    } catch (...) {
        vkDestroyPipeline(gpu.device, pipeline, nullptr);
        vkDestroyPipelineLayout(gpu.device, layout, nullptr);
        vkDestroyDescriptorSetLayout(gpu.device, setLayout, nullptr);
        throw;
    }
    // The executables are held by value, so the Vulkan objects can go before the count check
    // below, which may throw.
    vkDestroyPipeline(gpu.device, pipeline, nullptr);
    vkDestroyPipelineLayout(gpu.device, layout, nullptr);
    vkDestroyDescriptorSetLayout(gpu.device, setLayout, nullptr);

    // The driver reports the ray-generation executables in group order.
    std::vector<const PipelineExecutable*> raygens;
    for (const PipelineExecutable& e : executables)
        if (e.stages & VK_SHADER_STAGE_RAYGEN_BIT_KHR) raygens.push_back(&e);
    // The pairing loop indexes raygens by group position, so a shorter list would be read past its
    // end.
    if (raygens.size() != kRaygenGroups.size())
        throw StartupError("the driver reported " + std::to_string(raygens.size()) +
                           " ray-generation executables for the pipeline's " + std::to_string(kRaygenGroups.size()) +
                           " ray-generation groups");
    std::vector<CompiledProgram> programs(kRaygenGroups.size());
    for (size_t k = 0; k < programs.size(); ++k) {
        programs[k].group = kRaygenGroups[k].group;
        programs[k].name = kRaygenGroups[k].name;
        programs[k].subgroupSize = raygens[k]->subgroupSize;
        // A copy, because raygens points into the local executables vector.
        programs[k].executable = *raygens[k];
    }
    return programs;
}

std::string compiledProgramTable(const std::string& title, const std::vector<CompiledProgram>& programs) {
    std::string table = title + "\n";
    // A row that keeps to its column widths takes 101 characters with the newline; snprintf cuts
    // off what does not fit. The heading and row formats must keep the same widths to line up.
    char line[256];
    std::snprintf(line, sizeof line, "%-16s %6s %6s %6s %6s %5s %8s %7s %7s %7s %7s %8s\n", "program", "lanes",
                  "VGPRs", "SGPRs", "spills", "waves", "instrs", "VALU", "SALU", "VMEM", "SMEM", "branches");
    table += line;
    for (const CompiledProgram& p : programs) {
        const PipelineExecutable& e = p.executable;
        std::snprintf(line, sizeof line, "%-16s %6u %6.0f %6.0f %6.0f %5.0f %8.0f %7.0f %7.0f %7.0f %7.0f %8.0f\n",
                      p.name, p.subgroupSize, p.vgprs(), p.sgprs(), p.spills(), p.wavesPerSimd(), p.instructions(),
                      e.statistic("VALU"), e.statistic("SALU"), e.statistic("VMEM"), e.statistic("SMEM"),
                      e.statistic("Branches"));
        table += line;
    }
    return table;
}

const std::array<CompilerFamily, 3> kCompilerFamilies = {{
    {"navi31", "high-end", "RX 7900 XTX"},
    {"navi22", "mid-range", "RX 6700 XT"},
    {"navi33", "entry-level", "RX 7600"},
}};

namespace {

// An environment variable set for a while, then put back as it was.
struct ScopedEnvironment {
    std::string name, before;
    // Tells a variable set to an empty string, which is put back, from one that was not set, which
    // is removed again.
    bool wasSet = false;
    ScopedEnvironment(const char* variable, const std::string& value) : name(variable) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(variable)) before = old, wasSet = true;
        setenv(variable, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (wasSet) setenv(name.c_str(), before.c_str(), 1);
        else unsetenv(name.c_str());
    }
};

// The device and instance of one compile, released whatever happens.
struct CompileOnlyDevice {
    GpuContext gpu;
    // Vulkan requires the device to go before its instance. Both are tested because bring-up can
    // fail before they exist.
    ~CompileOnlyDevice() {
        if (gpu.device) vkDestroyDevice(gpu.device, nullptr);
        if (gpu.instance) vkDestroyInstance(gpu.instance, nullptr);
    }
};

} // namespace

std::vector<CompiledProgram> compileOnRadvNullDevice(const std::string& family, std::string& unavailable,
                                                     const std::array<SpirvWords, kGpuProgramCount>* programs,
                                                     const std::string& radvManifest) {
    unavailable.clear();
    if (FILE* manifest = std::fopen(radvManifest.c_str(), "r")) {
        std::fclose(manifest);
    } else {
        unavailable = "Mesa's RADV driver is not installed (no " + radvManifest + ")";
        return {};
    }
    // Declared before the device: put back once it is released.
    ScopedEnvironment icd("VK_ICD_FILENAMES", radvManifest);
    // Both variables must be in place before bringUpDevice, since the loader and driver read them
    // while the instance and its devices are set up.
    ScopedEnvironment forcedFamily("RADV_FORCE_FAMILY", family);
    CompileOnlyDevice device;
    BringUpOptions options;
    options.compileOnly = true;
    try {
        bringUpDevice(device.gpu, nullptr, descriptorNeeds(), options);
    } catch (const StartupError& e) {
        unavailable = "RADV offers no " + family + " null device: " + e.what();
        return {};
    }
    // Tested before compiling, as pipelineExecutables has nothing to query without this entry
    // point.
    if (!device.gpu.vkGetPipelineExecutableStatisticsKHR) {
        unavailable = "RADV's " + family + " device does not offer VK_KHR_pipeline_executable_properties";
        return {};
    }
    std::array<VkShaderModule, kGpuProgramCount> modules{};
    if (programs) {
        for (size_t m = 0; m < modules.size(); ++m) {
            VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
            // Vulkan wants bytes, while the vector counts 32-bit words: 1000 words give 4000.
            info.codeSize = (*programs)[m].size() * sizeof(uint32_t);
            info.pCode = (*programs)[m].data();
            checkVk(vkCreateShaderModule(device.gpu.device, &info, nullptr, &modules[m]), "vkCreateShaderModule");
        }
    } else {
        modules = createGpuProgramModules(device.gpu);
    }
    std::vector<CompiledProgram> compiled;
    try {
        compiled = compileProgramsForStatistics(device.gpu, modules);
    } catch (...) {
        for (VkShaderModule m : modules) vkDestroyShaderModule(device.gpu.device, m, nullptr);
        throw;
    }
    // The modules must go while the device still exists; its destructor runs on return.
    for (VkShaderModule m : modules) vkDestroyShaderModule(device.gpu.device, m, nullptr);
    return compiled;
}
