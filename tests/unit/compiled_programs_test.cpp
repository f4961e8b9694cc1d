// The pipeline as a GPU's compiler makes it: Mesa's RADV driver compiles for
// AMD families on its null device (no AMD GPU needed, compile only) and
// reports per ray-generation program its registers, spills, waves and
// instructions. Skipped, saying why, where RADV is not installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "support/command_output.h"
#include "raytracing/compiled_programs.h"
#include "test_paths.h"

namespace {

struct FamilyCase {
    const char* family;
    uint32_t lanes;           // a wave's, as RADV compiles ray tracing for the family
    double mainPictureWaves;  // the main render's and the resolve's waves a SIMD, at least (96 VGPRs)
};

const FamilyCase kFamilies[] = {{"navi22", 32, 10}, {"navi31", 64, 16}};

// Each family's pipeline, compiled once for every test that reads it (a
// compile takes about a second); unavailable says why there is none.
const std::vector<CompiledProgram>& compiledFor(const char* family, std::string& unavailable) {
    struct Compiled {
        std::vector<CompiledProgram> programs;
        std::string unavailable;
    };
    static std::map<std::string, Compiled> compiled;
    auto it = compiled.find(family);
    if (it == compiled.end()) {
        Compiled c;
        c.programs = compileOnRadvNullDevice(family, c.unavailable);
        it = compiled.emplace(family, std::move(c)).first;
    }
    unavailable = it->second.unavailable;
    return it->second.programs;
}

} // namespace

// One executable per ray-generation group, in group order, each with
// instructions, registers in range, no more waves a SIMD than the hardware
// keeps, and the larger programs larger: the cell pass and the main render
// (with traversal and the any-hit programs inlined) over a thousand
// instructions, the bounds passes and the composite under one.
TEST(CompiledPrograms, RadvNullDeviceReportsEveryRayGenerationProgram) {
    for (const FamilyCase& f : kFamilies) {
        SCOPED_TRACE(f.family);
        std::string unavailable;
        const std::vector<CompiledProgram>& programs = compiledFor(f.family, unavailable);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        ASSERT_EQ(programs.size(), kRaygenGroups.size());
        for (size_t k = 0; k < programs.size(); ++k) {
            const CompiledProgram& p = programs[k];
            SCOPED_TRACE(p.name);
            EXPECT_EQ(p.group, kRaygenGroups[k].group);
            EXPECT_TRUE(p.executable.stages & VK_SHADER_STAGE_RAYGEN_BIT_KHR);
            EXPECT_EQ(p.subgroupSize, f.lanes);
            EXPECT_GT(p.instructions(), 100.0);
            EXPECT_GT(p.executable.statistic("VALU"), 0.0);
            EXPECT_LE(p.executable.statistic("VALU"), p.instructions());
            EXPECT_GT(p.vgprs(), 0.0);
            EXPECT_LE(p.vgprs(), 256.0);
            EXPECT_GT(p.sgprs(), 0.0);
            EXPECT_GE(p.spills(), 0.0);
            EXPECT_GE(p.wavesPerSimd(), 1.0);
            EXPECT_LE(p.wavesPerSimd(), 32.0);
        }
        auto instructionsOf = [&](ShaderGroup g) {
            for (const CompiledProgram& p : programs)
                if (p.group == g) return p.instructions();
            return -1.0;
        };
        EXPECT_GT(instructionsOf(kGroupCell), 1000.0);
        EXPECT_GT(instructionsOf(kGroupMainRender), 1000.0);
        EXPECT_GT(instructionsOf(kGroupMainRender), instructionsOf(kGroupVolumeTrace));
        for (ShaderGroup small : {kGroupMediumBounds, kGroupShadowBounds, kGroupComposite})
            EXPECT_LT(instructionsOf(small), 1000.0) << small;
    }
}

// Without the driver nothing is compiled and the reason is given; after a
// compile, with it or without, the process's driver settings are as they were. (RADV ends the process on a
// family it does not know: the tools ask only for the families they list.)
TEST(CompiledPrograms, WithoutRadvNothingIsCompiledAndTheReasonIsGiven) {
    setenv("VK_ICD_FILENAMES", "/some/other/icd.json", 1);
    unsetenv("RADV_FORCE_FAMILY");
    std::string unavailable;
    EXPECT_TRUE(compileOnRadvNullDevice("navi22", unavailable, nullptr, "/nonexistent/radeon_icd.json").empty());
    EXPECT_NE(unavailable.find("not installed"), std::string::npos) << unavailable;
    EXPECT_NE(unavailable.find("/nonexistent/radeon_icd.json"), std::string::npos) << unavailable;
    if (std::FILE* manifest = std::fopen(kRadvManifest, "r")) {
        std::fclose(manifest);
        EXPECT_FALSE(compileOnRadvNullDevice("navi22", unavailable).empty()) << unavailable;
    }

    EXPECT_STREQ(std::getenv("VK_ICD_FILENAMES"), "/some/other/icd.json");
    EXPECT_EQ(std::getenv("RADV_FORCE_FAMILY"), nullptr);
    unsetenv("VK_ICD_FILENAMES");
}

// The benchmark prints one table per family, each with every program, or
// says it did not compile and why; it ends 0 either way. Run as
// docs/performance.md shows it: build/penumbra_compiled_programs_bench
TEST(CompiledPrograms, BenchmarkPrintsEveryProgramForEachFamily) {
    const std::string out = commandOutput(testBuildDir() + "/penumbra_compiled_programs_bench; echo status $?");
    ASSERT_NE(out.find("status 0"), std::string::npos) << out;
    for (const CompilerFamily& f : kCompilerFamilies) {
        const std::string family = f.family;
        if (out.find("compiled programs, " + family + ": not compiled: ") != std::string::npos) continue;
        const size_t at = out.find("compiled programs, RADV " + family + " (");
        ASSERT_NE(at, std::string::npos) << family << "\n" << out;
        const size_t end = out.find("compiled programs, ", at + 1);
        const std::string table = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        for (const RaygenGroup& g : kRaygenGroups)
            EXPECT_NE(table.find(std::string("\n") + g.name + " "), std::string::npos) << family << ": " << g.name;
    }
}

// No program spills, on either family: a spill is a round trip through
// scratch memory (or an SGPR parked in a VGPR lane) in the middle of a march,
// and wave64 families pay twice the SGPRs for every lane mask a nested branch
// keeps.
TEST(CompiledPrograms, NoProgramSpills) {
    for (const FamilyCase& f : kFamilies) {
        SCOPED_TRACE(f.family);
        std::string unavailable;
        const std::vector<CompiledProgram>& programs = compiledFor(f.family, unavailable);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        ASSERT_EQ(programs.size(), kRaygenGroups.size());
        for (const CompiledProgram& p : programs) {
            EXPECT_EQ(p.spills(), 0.0) << f.family << " " << p.name << ": " << p.spills() << " spilled, "
                                       << p.vgprs() << " VGPRs, " << p.sgprs() << " SGPRs";
        }
    }
}

// The programs that render the main picture's pixels hold one copy of the
// march: their eyes take turns in a loop, and each eye's mirrored and own
// rays take turns at one trace site, where RADV copies the walk, the traversal
// and the any-hit program's march into every site. So each stays within a
// small multiple of the volume trace (one traversal with a march of its own;
// with a copy for each eye and ray they came to 2.2 to 5.4 times it). And what
// the main render and the resolve keep across their traces (an eye's view,
// the other eye's colour) leaves them 96 VGPRs and the waves that go with
// them; with both eyes' views kept they needed 108 to 128.
TEST(CompiledPrograms, MainPictureProgramsHoldOneCopyOfTheMarch) {
    struct Ceiling {
        ShaderGroup group;
        double timesVolumeTrace; // instructions, at most
    };
    const Ceiling kCeilings[] = {{kGroupMainRender, 2.0}, {kGroupCoarseRender, 2.0}, {kGroupResolve, 3.0}};
    for (const FamilyCase& f : kFamilies) {
        SCOPED_TRACE(f.family);
        std::string unavailable;
        const std::vector<CompiledProgram>& programs = compiledFor(f.family, unavailable);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        auto program = [&](ShaderGroup g) {
            for (const CompiledProgram& p : programs)
                if (p.group == g) return p;
            ADD_FAILURE() << "no compiled program for group " << g;
            return CompiledProgram{};
        };
        const CompiledProgram volumeTrace = program(kGroupVolumeTrace);
        ASSERT_GT(volumeTrace.instructions(), 0.0);
        for (const Ceiling& c : kCeilings) {
            const CompiledProgram p = program(c.group);
            EXPECT_LE(p.instructions(), c.timesVolumeTrace * volumeTrace.instructions())
                << p.name << ": " << p.instructions() << " instructions, the volume trace "
                << volumeTrace.instructions();
        }
        for (ShaderGroup g : {kGroupMainRender, kGroupResolve}) {
            const CompiledProgram p = program(g);
            EXPECT_GE(p.wavesPerSimd(), f.mainPictureWaves) << p.name << ": " << p.vgprs() << " VGPRs";
        }
    }
}
