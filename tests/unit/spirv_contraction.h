// Finds the floating-point multiply-add pairs in a SPIR-V module that a driver
// is free to fuse into one rounding: a multiply whose result reaches an add or
// subtract, where either of the two lacks the NoContraction decoration.
// Values are followed through copies, composites, shuffles, negation, selects,
// function-local and function-argument variables, and function returns, which
// is how an unoptimised module carries them and how a driver sees them once it
// has inlined and promoted the variables. An explicit fma (GLSL.std.450 Fma)
// is one operation and ends the chain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ContractablePair {
    uint32_t multiply;  // result id of the multiply
    uint32_t addition;  // result id of the add or subtract it reaches
    std::string where;  // "function name: OpFMul %12 (NoContraction) -> OpFAdd %15 (none)"
};

// Throws std::runtime_error when the words are not a SPIR-V module.
std::vector<ContractablePair> contractablePairs(const std::vector<uint32_t>& words);
