// The GPU programs round where they say so: no multiply may reach an add or
// subtract in a form a driver is allowed to fuse (both must carry NoContraction;
// a fused step is written as fma()). lavapipe fuses such pairs, so the rule is
// checked on the compiled modules, the shipped ones and every other variant.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "assets/embedded.h"
#include "spirv_contraction.h"
#include "test_paths.h"

namespace {

std::vector<uint32_t> readSpirv(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

std::string listed(const std::vector<ContractablePair>& pairs) {
    std::string text;
    for (const ContractablePair& p : pairs) text += "  " + p.where + "\n";
    return text;
}

// Function names as glslang writes them, without the parameter signature.
std::set<std::string> functionsNamed(const std::vector<ContractablePair>& pairs) {
    std::set<std::string> names;
    for (const ContractablePair& p : pairs) names.insert(p.where.substr(0, p.where.find('(')));
    return names;
}

} // namespace

TEST(GpuProgramRounding, ShippedProgramsLeaveNoMultiplyAddToTheDriver) {
    const char* names[kGpuProgramCount] = {"noise_volume.rgen", "cell.rgen",       "main_render.rgen",
                                           "cell.rint",         "render.rahit",    "empty.rchit",
                                           "empty.rmiss",       "volume_trace.rgen", "volume_trace.rahit",
                                           "frame_state.rgen",  "composite.rgen",     "medium_bounds.rgen", "shadow_bounds.rgen",
                                           "coarse_render.rgen", "resolve.rgen"};
    for (int m = 0; m < kGpuProgramCount; ++m) {
        const SpirvModule& module = gpuPrograms()[m];
        std::vector<uint32_t> words(module.code, module.code + module.size / 4);
        std::vector<ContractablePair> pairs = contractablePairs(words);
        EXPECT_TRUE(pairs.empty()) << names[m] << ": " << pairs.size() << " contractable pairs\n" << listed(pairs);
    }
}

// Every compiled module in the build (test programs and variants included).
TEST(GpuProgramRounding, EveryCompiledModuleInTheBuildFollowsTheRule) {
    size_t checked = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(testBuildDir())) {
        const std::filesystem::path& path = entry.path();
        if (path.extension() != ".spv" || path.filename() == "contraction_fixture.comp.spv") continue;
        std::vector<ContractablePair> pairs = contractablePairs(readSpirv(path));
        EXPECT_TRUE(pairs.empty()) << path << ": " << pairs.size() << " contractable pairs\n" << listed(pairs);
        ++checked;
    }
    EXPECT_GE(checked, size_t(kGpuProgramCount));
}

// The check itself on a fixture of known cases: it names exactly the functions
// whose multiply reaches an add unprotected, directly, through a variable, a
// call, a negation or as a vector, and none of the protected or fused forms.
TEST(GpuProgramRounding, CheckFindsExactlyTheUnprotectedFixtures) {
    std::vector<ContractablePair> pairs =
        contractablePairs(readSpirv(testBuildDir() + "/tests/contraction_fixture.comp.spv"));
    const std::set<std::string> expected = {"unprotectedSum", "throughVariable", "unprotectedVector", "throughCall",
                                            "throughNegation"};
    EXPECT_EQ(functionsNamed(pairs), expected) << listed(pairs);
}

TEST(GpuProgramRounding, NotSpirvIsRefused) {
    EXPECT_THROW(contractablePairs({1, 2, 3, 4, 5, 6}), std::runtime_error);
    EXPECT_THROW(contractablePairs({0x07230203, 0x10400, 0, 10, 0, 0x00050047}), std::runtime_error);
}
