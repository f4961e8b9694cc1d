/*
 * Works out descriptor use by a data-flow pass over the whole module, without running it or
 * following branches. The words are first split into instructions, then one pass collects the
 * types, constants and decorations that identify descriptor variables. Next, each id gathers the
 * set of variables it may stem from, its roots, repeated until no set grows. Only then are the
 * accessing instructions read, and each one's roots are turned into set, binding and element
 * entries. The result covers what may be touched: both sides of a select and functions that are
 * never called count too.
 */
#include "spirv_bindings.h"

#include <map>
#include <vector>

namespace spirv_bindings {

namespace {

// Opcodes and enumerants of the SPIR-V specification used here.
enum : uint32_t {
    // Some opcodes stand only as the ends of a range tested below, such as OpAtomicExchange to
    // OpAtomicXor, so the numeric values matter and not just the names.
    kMagic = 0x07230203,
    OpTypeArray = 28,
    OpTypeRuntimeArray = 29,
    OpTypePointer = 32,
    OpConstant = 43,
    OpFunction = 54,
    OpFunctionParameter = 55,
    OpFunctionEnd = 56,
    OpFunctionCall = 57,
    OpVariable = 59,
    OpImageTexelPointer = 60,
    OpLoad = 61,
    OpStore = 62,
    OpCopyMemory = 63,
    OpCopyMemorySized = 64,
    OpAccessChain = 65,
    OpInBoundsAccessChain = 66,
    OpPtrAccessChain = 67,
    OpInBoundsPtrAccessChain = 70,
    OpDecorate = 71,
    OpCopyObject = 83,
    OpSampledImage = 86,
    OpImageSampleImplicitLod = 87,
    OpImageDrefGather = 97,
    OpImageRead = 98,
    OpImageWrite = 99,
    OpImage = 100,
    OpSelect = 169,
    OpAtomicLoad = 227,
    OpAtomicStore = 228,
    OpAtomicExchange = 229,
    OpAtomicXor = 242,
    OpPhi = 245,
    OpImageSparseSampleImplicitLod = 305,
    OpImageSparseRead = 320,
    OpTraceRayKHR = 4445,
    OpRayQueryInitializeKHR = 4473,
    OpAtomicFMinEXT = 5614,
    OpAtomicFMaxEXT = 5615,
    OpAtomicFAddEXT = 6035,
    StorageClassUniformConstant = 0,
    DecorationBinding = 33,
    DecorationDescriptorSet = 34,
};

// Points into the caller's words and copies nothing, so it is valid only as long as they are.
struct Instruction {
    uint32_t opcode;
    const uint32_t* operands; // the words after the opcode word
    uint32_t count;           // how many
};

} // namespace

bool programAccesses(const uint32_t* words, size_t wordCount, ProgramAccesses& accesses) {
    // Cleared first, so a reused object keeps nothing from an earlier module, even when this one
    // is rejected.
    accesses = {};
    // A module starts with a five-word header, and its instructions follow from word 5.
    if (wordCount < 5 || words[0] != kMagic) return false;
    std::vector<Instruction> instructions;
    for (size_t at = 5; at < wordCount;) {
        // The high half of an instruction's first word is its length, that word included, and the
        // low half its opcode. For example, 0x0004003b is four words long with opcode 59, an
        // OpVariable with three operands.
        const uint32_t length = words[at] >> 16;
        // A zero length would never advance the loop, and a length past the end would let operands
        // be read outside the module.
        if (length == 0 || at + length > wordCount) return false;
        instructions.push_back({words[at] & 0xffffu, words + at + 1, length - 1});
        at += length;
    }

    // Variables with a descriptor set and binding.
    std::map<uint32_t, uint32_t> sets, bindings;
    std::set<uint32_t> handles; // variables holding images, samplers or structures, not memory
    std::set<uint32_t> arrays, arrayPointers, arrayed; // array types, pointers to them, arrayed variables
    std::map<uint32_t, uint32_t> constants;
    // One pass is enough for arrays because SPIR-V declares a type before its use: the array type
    // is known when its pointer type comes, and that pointer type when the variable comes.
    for (const Instruction& i : instructions) {
        if ((i.opcode == OpTypeArray || i.opcode == OpTypeRuntimeArray) && i.count >= 1) arrays.insert(i.operands[0]);
        if (i.opcode == OpTypePointer && i.count >= 3 && arrays.count(i.operands[2])) arrayPointers.insert(i.operands[0]);
        // Keeps the first literal word, enough for a 32-bit index. Specialisation constants have
        // another opcode and are not recorded, so an index by one counts as unknown.
        if (i.opcode == OpConstant && i.count >= 3) constants[i.operands[1]] = i.operands[2];
        if (i.opcode == OpVariable && i.count >= 3 && arrayPointers.count(i.operands[0])) arrayed.insert(i.operands[1]);
        if (i.opcode == OpVariable && i.count >= 3 && i.operands[2] == StorageClassUniformConstant)
            handles.insert(i.operands[1]);
        if (i.opcode != OpDecorate || i.count < 3) continue;
        if (i.operands[1] == DecorationDescriptorSet) sets[i.operands[0]] = i.operands[2];
        if (i.operands[1] == DecorationBinding) bindings[i.operands[0]] = i.operands[2];
    }
    // The descriptor variables (and elements) each id may point into or hold a handle of.
    using Root = std::pair<uint32_t, uint32_t>;
    std::map<uint32_t, std::set<Root>> roots;
    // Both decorations are needed to be a descriptor root. Each starts as kAllElements, which
    // stands until a constant index narrows it.
    for (const auto& [id, set] : sets)
        if (bindings.count(id)) roots[id] = {{id, kAllElements}};

    // Function parameters in order, and the calls' arguments.
    std::map<uint32_t, std::vector<uint32_t>> parameters;
    struct Call {
        uint32_t function;
        std::vector<uint32_t> arguments;
    };
    std::vector<Call> calls;
    uint32_t function = 0;
    for (const Instruction& i : instructions) {
        if (i.opcode == OpFunction && i.count >= 2) function = i.operands[1];
        if (i.opcode == OpFunctionParameter && i.count >= 2) parameters[function].push_back(i.operands[1]);
        if (i.opcode == OpFunctionEnd) function = 0;
        // Operands 0 to 2 are the result type, the result and the called function; the arguments
        // start at 3.
        if (i.opcode == OpFunctionCall && i.count >= 3)
            calls.push_back({i.operands[2], std::vector<uint32_t>(i.operands + 3, i.operands + i.count)});
    }

    // Derived ids take their sources' roots, until nothing changes (a
    // parameter may be passed on through further calls).
    auto flowsInto = [&](uint32_t from, uint32_t to) {
        auto found = roots.find(from);
        if (found == roots.end()) return false;
        std::set<Root>& into = roots[to];
        const size_t before = into.size();
        into.insert(found->second.begin(), found->second.end());
        return into.size() != before;
    };
    // An access chain that picks an element of an arrayed variable by a constant.
    auto picksElement = [&](const Instruction& i) {
        std::set<Root>& into = roots[i.operands[1]];
        const size_t before = into.size();
        into.insert({i.operands[2], constants[i.operands[3]]});
        return into.size() != before;
    };
    // Repetition is needed because a phi may name an id defined later in a loop, and a function
    // body may come before its caller. It ends because roots are only added, from a finite set.
    for (bool changed = true; changed;) {
        changed = false;
        for (const Instruction& i : instructions) {
            switch (i.opcode) {
            case OpAccessChain:
            case OpInBoundsAccessChain:
                // Without a constant index, or where the base is not an arrayed variable, the
                // chain falls through and takes the base's roots unchanged.
                if (i.count >= 4 && arrayed.count(i.operands[2]) && constants.count(i.operands[3])) {
                    changed |= picksElement(i);
                    break;
                }
                [[fallthrough]];
            case OpPtrAccessChain:
            case OpInBoundsPtrAccessChain:
            case OpCopyObject:
            case OpLoad: // a handle (image, sampler, structure) loaded from its variable
            case OpSampledImage:
            case OpImage:
            case OpImageTexelPointer:
                if (i.count >= 3) changed |= flowsInto(i.operands[2], i.operands[1]);
                break;
            case OpSelect:
                // Operand 2 is the condition; either of the two values after it may be the result,
                // so both flow in.
                if (i.count >= 5) {
                    changed |= flowsInto(i.operands[3], i.operands[1]);
                    changed |= flowsInto(i.operands[4], i.operands[1]);
                }
                break;
            case OpPhi:
                // After the result type and result come pairs of a value and its parent block, so
                // a count of 6 visits operands 2 and 4.
                for (uint32_t k = 2; k + 1 < i.count; k += 2) changed |= flowsInto(i.operands[k], i.operands[1]);
                break;
            default:
                break;
            }
        }
        for (const Call& call : calls) {
            const std::vector<uint32_t>& params = parameters[call.function];
            for (size_t k = 0; k < params.size() && k < call.arguments.size(); ++k)
                changed |= flowsInto(call.arguments[k], params[k]);
        }
    }

    // An id without roots adds nothing. With memoryOnly, roots that are handle variables are
    // skipped and the others still count.
    auto touch = [&](uint32_t id, std::set<Binding>& into, bool memoryOnly = false) {
        auto found = roots.find(id);
        if (found == roots.end()) return;
        for (const auto& [variable, element] : found->second)
            if (!memoryOnly || !handles.count(variable)) into.insert({sets[variable], bindings[variable], element});
    };
    for (const Instruction& i : instructions) {
        const uint32_t* o = i.operands;
        const uint32_t op = i.opcode;
        if (op == OpLoad && i.count >= 3) {
            // Loading an image's or a structure's handle reads nothing yet: its
            // reads and writes count where the handle is used.
            touch(o[2], accesses.loads, /*memoryOnly=*/true);
        } else if (op == OpStore && i.count >= 2) {
            // Instructions without a result have their pointer or image at operand 0; those with
            // one have it at 2, after the result type and the result.
            touch(o[0], accesses.stores);
        } else if ((op == OpCopyMemory || op == OpCopyMemorySized) && i.count >= 2) {
            touch(o[0], accesses.stores);
            touch(o[1], accesses.loads);
        } else if (op == OpAtomicLoad && i.count >= 3) {
            touch(o[2], accesses.atomics);
        } else if (op == OpAtomicStore && i.count >= 1) {
            touch(o[0], accesses.atomics);
        } else if (((op >= OpAtomicExchange && op <= OpAtomicXor) || op == OpAtomicFMinEXT || op == OpAtomicFMaxEXT ||
                    op == OpAtomicFAddEXT) &&
                   i.count >= 3) {
            // Texel atomics arrive here too: OpImageTexelPointer passed the image's roots on to
            // the pointer used.
            touch(o[2], accesses.atomics);
        } else if (((op >= OpImageSampleImplicitLod && op <= OpImageDrefGather) || op == OpImageRead ||
                    (op >= OpImageSparseSampleImplicitLod && op <= OpImageSparseRead)) &&
                   i.count >= 3) {
            touch(o[2], accesses.loads);
        } else if (op == OpImageWrite && i.count >= 1) {
            touch(o[0], accesses.stores);
        } else if (op == OpTraceRayKHR && i.count >= 1) {
            // Set even when the structure has no known root. A ray query below counts its
            // structure as a load but leaves this flag alone.
            accesses.tracesRays = true;
            touch(o[0], accesses.loads);
        } else if (op == OpRayQueryInitializeKHR && i.count >= 2) {
            touch(o[1], accesses.loads);
        }
    }
    return true;
}

} // namespace spirv_bindings
