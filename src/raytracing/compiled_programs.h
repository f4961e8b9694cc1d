// The demo's ray-tracing pipeline as a GPU's compiler makes it: per
// ray-generation program (the driver inlines traversal and the hit programs
// into each), its registers, spills, occupancy and instruction counts, from a
// compile-only device (BringUpOptions::compileOnly, e.g. Mesa's RADV null
// device for an AMD family chosen by RADV_FORCE_FAMILY).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "gpu/pipeline_statistics.h"
#include "raytracing/pipeline.h"

struct CompiledProgram {
    ShaderGroup group = kGroupNoiseVolume;
    const char* name = "";        // the program's, e.g. "main render"
    uint32_t subgroupSize = 0;    // lanes a wave
    PipelineExecutable executable; // every statistic the driver reported

    // The common ones, -1 where the driver does not report them.
    double vgprs() const { return executable.statistic("VGPRs"); }
    double sgprs() const { return executable.statistic("SGPRs"); }
    double spills() const; // VGPRs and SGPRs spilled, added
    double wavesPerSimd() const { return executable.statistic("Subgroups per SIMD"); }
    double instructions() const { return executable.statistic("Instructions"); }
};

// The ray-generation groups in pipeline order, with their programs' names.
struct RaygenGroup {
    ShaderGroup group;
    const char* name;
};
extern const std::array<RaygenGroup, 10> kRaygenGroups;

// Compiles the demo's pipeline from modules (A to M, as createGpuProgramModules
// makes them) with statistics captured, one entry per ray-generation group.
// Throws StartupError when the driver reports no statistics or reports
// executables that do not match the ray-generation groups one to one.
std::vector<CompiledProgram> compileProgramsForStatistics(GpuContext& gpu,
                                                          const std::array<VkShaderModule, kGpuProgramCount>& modules);

// One line per program: registers, spills, waves a SIMD, instructions and the
// instruction kinds the driver reports.
std::string compiledProgramTable(const std::string& title, const std::vector<CompiledProgram>& programs);

// Mesa's RADV driver compiles for an AMD family without an AMD GPU (its "null
// device", which cannot make command buffers: compile only). The families the
// estimates use, by the class of GPU they stand for.
struct CompilerFamily {
    const char* family;   // RADV_FORCE_FAMILY
    const char* gpuClass; // high-end, mid-range, entry-level
    const char* card;     // a card of that family
};
extern const std::array<CompilerFamily, 3> kCompilerFamilies;

// Where RADV's manifest is installed; the tools look there.
inline constexpr const char* kRadvManifest = "/usr/share/vulkan/icd.d/radeon_icd.json";

// The statistics of the demo's embedded programs compiled by RADV for family,
// on its null device (this process's VK_ICD_FILENAMES and RADV_FORCE_FAMILY are
// set for it meanwhile, then put back). Empty with unavailable set to the
// reason where RADV is not installed (no manifest at radvManifest) or offers no
// such device; throws StartupError where it compiles but reports no usable
// statistics. RADV ends the process on a family it does not know.
// programs, when given, replaces the embedded programs (A to M, SPIR-V words):
// variants of them, compiled elsewhere.
using SpirvWords = std::vector<uint32_t>;
std::vector<CompiledProgram> compileOnRadvNullDevice(const std::string& family, std::string& unavailable,
                                                     const std::array<SpirvWords, kGpuProgramCount>* programs = nullptr,
                                                     const std::string& radvManifest = kRadvManifest);
