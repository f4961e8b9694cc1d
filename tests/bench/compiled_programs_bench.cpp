// What a GPU's compiler makes of the demo's programs: RADV (Mesa) compiles the
// pipeline for AMD families on its null device, no AMD GPU needed, and reports
// per ray-generation program its registers, spills, waves a SIMD and
// instructions. Prints one table per family; says so and ends 0 where RADV is
// not installed.
#include <cstdio>

#include "raytracing/compiled_programs.h"

int main() {
    try {
        for (const CompilerFamily& f : kCompilerFamilies) {
            std::string unavailable;
            const std::vector<CompiledProgram> programs = compileOnRadvNullDevice(f.family, unavailable);
            if (!unavailable.empty()) {
                std::printf("compiled programs, %s: not compiled: %s\n", f.family, unavailable.c_str());
                continue;
            }
            const std::string title = std::string("compiled programs, RADV ") + f.family + " (" + f.card + ", " +
                                      f.gpuClass + "):";
            std::fputs(compiledProgramTable(title, programs).c_str(), stdout);
        }
    } catch (const StartupError& e) {
        std::fprintf(stderr, "penumbra_compiled_programs_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
