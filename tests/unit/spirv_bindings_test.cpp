// The strict device's reading of SPIR-V (tests/support/spirv_bindings.h) on the
// demo's own compiled programs, against what their sources declare and do:
// which bindings each ray-generation program stores to and loads from, which
// element of an arrayed binding a constant index picks, which programs trace.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "shaders/shared.h"
#include "spirv_bindings.h"
#include "test_paths.h"

namespace {

using spirv_bindings::Binding;
using spirv_bindings::kAllElements;

spirv_bindings::ProgramAccesses accessesOf(const std::string& program) {
    std::ifstream in(testBuildDir() + "/shaders/" + program + ".spv", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    spirv_bindings::ProgramAccesses accesses;
    EXPECT_TRUE(spirv_bindings::programAccesses(words.data(), words.size(), accesses)) << program;
    return accesses;
}

Binding whole(uint32_t binding) { return {0, binding, kAllElements}; }

} // namespace

TEST(SpirvBindings, TheProgramsStoresLoadsAndTracesAsTheirSourcesSay) {
    struct Row {
        const char* program;
        std::vector<Binding> stores;    // each among the stores
        std::vector<Binding> loads;     // each among the loads
        std::vector<Binding> notLoaded; // none of these
        bool traces;
    } rows[] = {
        {"composite.rgen", {whole(BINDING_FINAL_IMAGE)}, {whole(BINDING_RENDER_TARGET)}, {whole(BINDING_FINAL_IMAGE)},
         false},
        {"cell.rgen",
         {whole(BINDING_CELL_AABBS), whole(BINDING_BRICK_FACE_MAXIMA), {0, BINDING_VOLUME_IMAGES, SLOT_MEDIUM}},
         {whole(BINDING_DENSITY_FREE_CELLS), whole(BINDING_CELL_TERMS)},
         {whole(BINDING_CELL_AABBS), whole(BINDING_TLAS)},
         false},
        {"frame_state.rgen", {whole(BINDING_SCENE_STATE), whole(BINDING_CELL_TERMS)}, {}, {whole(BINDING_CELL_TERMS)},
         false},
        {"shadow_bounds.rgen", {whole(BINDING_SHADOW_BRICK_MAXIMA)}, {}, {whole(BINDING_SHADOW_BRICK_MAXIMA)}, false},
        {"main_render.rgen", {whole(BINDING_RENDER_TARGET)}, {whole(BINDING_TLAS)}, {whole(BINDING_RENDER_TARGET)},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.program);
        const spirv_bindings::ProgramAccesses a = accessesOf(row.program);
        for (const Binding& b : row.stores) EXPECT_TRUE(a.stores.count(b)) << "binding " << b.binding << "[" << b.element << "]";
        for (const Binding& b : row.loads) EXPECT_TRUE(a.loads.count(b)) << "binding " << b.binding;
        for (const Binding& b : row.notLoaded) EXPECT_FALSE(a.loads.count(b)) << "binding " << b.binding;
        EXPECT_EQ(a.tracesRays, row.traces);
    }
    // The cell pass writes the medium's slot of the volume images, not the shadow volume's.
    EXPECT_FALSE(accessesOf("cell.rgen").stores.count({0, BINDING_VOLUME_IMAGES, SLOT_SHADOW}));
    EXPECT_FALSE(accessesOf("cell.rgen").stores.count(whole(BINDING_VOLUME_IMAGES)));
}

TEST(SpirvBindings, WordsThatAreNotSpirvAreRefused) {
    const uint32_t notSpirv[] = {0x12345678u, 0, 0, 0, 0, 0};
    const uint32_t truncated[] = {0x07230203u, 0x00010400u, 0, 10, 0, (9u << 16) | 61u, 1};
    spirv_bindings::ProgramAccesses a;
    EXPECT_FALSE(spirv_bindings::programAccesses(notSpirv, 6, a));
    EXPECT_FALSE(spirv_bindings::programAccesses(truncated, 7, a));
}
