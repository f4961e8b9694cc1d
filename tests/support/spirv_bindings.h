// What a SPIR-V module does with its descriptor bindings: which (set, binding)
// pairs it loads from and which it stores to, found from the instructions
// themselves (loads, stores, atomics, image reads, writes and samples, ray
// traces through a structure), following pointers and image handles back to
// their variables through access chains, copies, loads of handles, sampled
// images and function parameters. For the strict-device layer's launch-hazard
// check; no part of the demo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <tuple>

namespace spirv_bindings {

// A descriptor binding, and the element of an arrayed one that a program
// indexes with a constant (kAllElements: any, or not an array).
struct Binding {
    uint32_t set;
    uint32_t binding;
    uint32_t element;
    bool operator<(const Binding& o) const {
        return std::tie(set, binding, element) < std::tie(o.set, o.binding, o.element);
    }
};
constexpr uint32_t kAllElements = 0xffffffffu;

struct ProgramAccesses {
    std::set<Binding> loads;
    std::set<Binding> stores;
    // Read and written through atomic operations, which do not race with
    // other atomics (work counters): apart from loads and stores.
    std::set<Binding> atomics;
    bool tracesRays = false; // has OpTraceRayKHR: the launch reaches the pipeline's hit and miss programs
};

// False when the words are not a SPIR-V module (bad magic number or a
// truncated instruction).
bool programAccesses(const uint32_t* words, size_t wordCount, ProgramAccesses& accesses);

} // namespace spirv_bindings
