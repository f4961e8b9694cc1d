// What a GPU's compiler makes of the demo's programs: RADV (Mesa) compiles the
// pipeline for AMD families on its null device, no AMD GPU needed, and reports
// per ray-generation program its registers, spills, waves a SIMD and
// instructions. Prints one table per family (says so where RADV is not
// installed, and ends 0), then the GPU models' frame per picture step and the
// cost table they come from (app/gpu_costs.h).
//   penumbra_compiled_programs_bench [--family F] [--programs DIR]
// --family compiles for that RADV family only; --programs compiles the SPIR-V
// files in DIR (noise_volume.rgen.spv ... shadow_bounds.rgen.spv, the build's
// names) in place of the embedded programs: variants of them
// (tools/cost_variants.py).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "app/frame_estimate.h"
#include "raytracing/compiled_programs.h"

namespace {

// The build's file names of the programs, in pipeline order (A to O).
const char* const kProgramFiles[kGpuProgramCount] = {
    "noise_volume.rgen", "cell.rgen", "main_render.rgen", "cell.rint", "render.rahit", "empty.rchit", "empty.rmiss",
    "volume_trace.rgen", "volume_trace.rahit", "frame_state.rgen", "composite.rgen", "medium_bounds.rgen",
    "shadow_bounds.rgen", "coarse_render.rgen", "resolve.rgen",
};

bool readPrograms(const std::string& dir, std::array<SpirvWords, kGpuProgramCount>& programs, std::string& error) {
    for (size_t m = 0; m < programs.size(); ++m) {
        const std::string path = dir + "/" + kProgramFiles[m] + ".spv";
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) bytes.clear();
        if (bytes.empty() || bytes.size() % 4 != 0) {
            error = "cannot read the SPIR-V program " + path;
            return false;
        }
        programs[m].resize(bytes.size() / 4);
        std::memcpy(programs[m].data(), bytes.data(), bytes.size());
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string onlyFamily, programDir;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if ((arg == "--family" || arg == "--programs") && a + 1 < argc) {
            (arg == "--family" ? onlyFamily : programDir) = argv[++a];
        } else {
            std::fprintf(stderr, "penumbra_compiled_programs_bench: unknown argument '%s' (use --family F, "
                                 "--programs DIR)\n", arg.c_str());
            return 2;
        }
    }
    std::array<SpirvWords, kGpuProgramCount> programs;
    if (!programDir.empty()) {
        std::string error;
        if (!readPrograms(programDir, programs, error)) {
            std::fprintf(stderr, "penumbra_compiled_programs_bench: %s\n", error.c_str());
            return 1;
        }
    }
    try {
        for (const CompilerFamily& f : kCompilerFamilies) {
            if (!onlyFamily.empty() && onlyFamily != f.family) continue;
            std::string unavailable;
            const std::vector<CompiledProgram> compiled =
                compileOnRadvNullDevice(f.family, unavailable, programDir.empty() ? nullptr : &programs);
            if (!unavailable.empty()) {
                std::printf("compiled programs, %s: not compiled: %s\n", f.family, unavailable.c_str());
                continue;
            }
            const std::string title = std::string("compiled programs, RADV ") + f.family + " (" + f.card + ", " +
                                      f.gpuClass + "):";
            std::fputs(compiledProgramTable(title, compiled).c_str(), stdout);
        }
    } catch (const StartupError& e) {
        std::fprintf(stderr, "penumbra_compiled_programs_bench: %s\n", e.what());
        return 1;
    }
    if (programDir.empty()) std::fputs(("\n" + ladderEstimateTable()).c_str(), stdout);
    return 0;
}
