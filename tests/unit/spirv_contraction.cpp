/*
 * Indexes a SPIR-V word stream in one pass, then walks backwards from each floating-point add or
 * subtract to the multiplies that feed it. The pass files definitions, names, decorations, stores,
 * calls and returns under result ids. Once it ends, pointer arguments are merged with the
 * parameters they are passed to, and only then are stores grouped by variable, because the
 * grouping key is the merged representative. The search reads those tables and ignores control
 * flow and store order, so it reports what may reach an addition on some path, not what does on a
 * given one.
 */
#include "spirv_contraction.h"

#include <algorithm>
#include <deque>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace {

// Opcodes and operand values from the SPIR-V specification (unified 1.6).
enum Op : uint32_t {
    OpName = 5,
    OpExtInstImport = 11,
    OpExtInst = 12,
    OpFunction = 54,
    OpFunctionParameter = 55,
    OpFunctionEnd = 56,
    OpFunctionCall = 57,
    OpVariable = 59,
    OpLoad = 61,
    OpStore = 62,
    OpAccessChain = 65,
    OpInBoundsAccessChain = 66,
    OpDecorate = 71,
    OpVectorShuffle = 79,
    OpCompositeConstruct = 80,
    OpCompositeExtract = 81,
    OpCompositeInsert = 82,
    OpCopyObject = 83,
    OpFNegate = 127,
    OpFAdd = 129,
    OpFSub = 131,
    OpFMul = 133,
    OpVectorTimesScalar = 142,
    OpMatrixTimesScalar = 143,
    OpVectorTimesMatrix = 144,
    OpMatrixTimesVector = 145,
    OpMatrixTimesMatrix = 146,
    OpOuterProduct = 147,
    OpSelect = 169,
    OpPhi = 245,
    OpReturnValue = 254,
};
constexpr uint32_t kMagic = 0x07230203;
constexpr uint32_t kNoContraction = 42;
constexpr uint32_t kPrivateStorage = 6;
constexpr uint32_t kFunctionStorage = 7;

bool isMultiply(uint32_t op) {
    // The range covers opcodes 142 to 147, the vector, matrix and outer products, which are
    // numbered consecutively.
    return op == OpFMul || (op >= OpVectorTimesScalar && op <= OpOuterProduct);
}
bool isAddition(uint32_t op) { return op == OpFAdd || op == OpFSub; }

const char* opName(uint32_t op) {
    switch (op) {
    case OpFAdd: return "OpFAdd";
    case OpFSub: return "OpFSub";
    case OpFMul: return "OpFMul";
    case OpVectorTimesScalar: return "OpVectorTimesScalar";
    case OpMatrixTimesScalar: return "OpMatrixTimesScalar";
    case OpVectorTimesMatrix: return "OpVectorTimesMatrix";
    case OpMatrixTimesVector: return "OpMatrixTimesVector";
    case OpMatrixTimesMatrix: return "OpMatrixTimesMatrix";
    // Callers pass only opcodes accepted by isMultiply or isAddition, so OpOuterProduct is the one
    // left over here.
    default: return "OpOuterProduct";
    }
}

// For an instruction with a result, operands[0] is the result type, operands[1] the result id and
// the inputs start at operands[2]. OpStore has no result, so its operands[0] is the pointer and
// operands[1] the value.
struct Instruction {
    uint32_t op = 0;
    std::vector<uint32_t> operands; // every word after the first
    uint32_t function = 0;          // result id of the enclosing function
};

// The constructor builds all the tables, and pairs() relies on them being finished.
// callsByFunction_ points into calls_, so a copied Module would still point into the original's
// calls.
class Module {
public:
    explicit Module(const std::vector<uint32_t>& words) {
        if (words.size() < 5 || words[0] != kMagic) throw std::runtime_error("not a SPIR-V module");
        uint32_t function = 0;
        // The module header takes five words; instructions follow. The high half of an
        // instruction's first word is its length including that word, the low half its opcode:
        // 0x00050081 is five words of opcode 129 (OpFAdd), leaving four operands.
        for (size_t at = 5; at < words.size();) {
            uint32_t count = words[at] >> 16;
            // A zero length would keep the loop at the same word forever, and one past the end
            // would make the copy below read beyond the vector.
            if (count == 0 || at + count > words.size()) throw std::runtime_error("truncated SPIR-V instruction");
            Instruction ins;
            ins.op = words[at] & 0xFFFF;
            ins.operands.assign(words.begin() + at + 1, words.begin() + at + count);
            at += count;
            if (ins.op == OpFunction) function = ins.operands[1];
            ins.function = function;
            add(ins);
            // Cleared after add, so OpFunctionEnd still belongs to its function while module-scope
            // instructions carry 0.
            if (ins.op == OpFunctionEnd) function = 0;
        }
        // Arguments passed by pointer share their variable with the parameter.
        for (const auto& [callee, calls] : callsByFunction_)
            for (const Instruction* call : calls) {
                const std::vector<uint32_t>& params = parameters_[callee];
                // Parameters were recorded in declaration order, and a call's operands are type,
                // result, callee, then arguments, so parameter k matches operand 3 + k.
                for (size_t k = 0; k < params.size() && 3 + k < call->operands.size(); ++k)
                    if (isPointer(call->operands[3 + k])) unite(params[k], call->operands[3 + k]);
            }
        // Must follow the joins above: a store through a pointer parameter then lands under the
        // same key as a load from the caller's variable.
        for (const auto& [pointer, value] : stores_) storedInto_[root(pointer)].push_back(value);
        // A variable joined with a parameter keeps the union's representative.
        std::unordered_set<uint32_t> joined;
        for (uint32_t v : privateVariables_) joined.insert(root(v));
        for (uint32_t p : parameterIds_) joined.insert(root(p));
        privateVariables_ = joined;
    }

    std::vector<ContractablePair> pairs() {
        std::vector<ContractablePair> out;
        for (const auto& [id, ins] : defs_) {
            if (!isAddition(ins.op)) continue;
            std::set<uint32_t> multiplies;
            std::unordered_set<uint32_t> seen;
            // Operands 2 and 3 are the two inputs of the addition. They share one set, so adding a
            // multiply to itself yields a single pair.
            for (size_t k = 2; k < 4; ++k) collectMultiplies(ins.operands[k], multiplies, seen);
            for (uint32_t m : multiplies) {
                // A pair is dropped only when both sides carry NoContraction; one undecorated side
                // is enough to report it.
                if (exact(m) && exact(id)) continue;
                const Instruction& mul = defs_.at(m);
                std::string where = functionName(ins.function) + ": " + opName(mul.op) + " %" + std::to_string(m) +
                                    (exact(m) ? " (NoContraction)" : " (none)") + " -> " + opName(ins.op) + " %" +
                                    std::to_string(id) + (exact(id) ? " (NoContraction)" : " (none)");
                out.push_back({m, id, where});
            }
        }
        // defs_ is unordered, so sorting is what gives the result a stable order.
        std::sort(out.begin(), out.end(), [](const ContractablePair& a, const ContractablePair& b) {
            return a.addition != b.addition ? a.addition < b.addition : a.multiply < b.multiply;
        });
        return out;
    }

private:
    void add(const Instruction& ins) {
        const auto& o = ins.operands;
        switch (ins.op) {
        case OpName: {
            std::string name;
            for (size_t k = 1; k < o.size(); ++k)
                for (int b = 0; b < 4; ++b) {
                    // Names are packed four characters to a word, lowest byte first, and padded
                    // with zero bytes: 0x6E69616D reads as "main".
                    char c = char((o[k] >> (8 * b)) & 0xFF);
                    if (!c) break;
                    name += c;
                }
            names_[o[0]] = name;
            return;
        }
        case OpDecorate:
            if (o.size() >= 2 && o[1] == kNoContraction) noContraction_.insert(o[0]);
            return;
        case OpStore:
            // Kept as raw pairs for now, because the pointer's representative can still change
            // until all calls have been joined.
            stores_.emplace_back(o[0], o[1]);
            return;
        case OpReturnValue:
            returns_[ins.function].push_back(o[0]);
            return;
        case OpFunctionParameter:
            parameters_[ins.function].push_back(o[1]);
            break;
        case OpFunctionCall:
            calls_.push_back(ins);
            callsByFunction_[o[2]].push_back(&calls_.back());
            break;
        default:
            break;
        }
        if (ins.op == OpVariable || ins.op == OpAccessChain || ins.op == OpInBoundsAccessChain) pointers_.insert(o[1]);
        if (ins.op == OpFunctionParameter) parameterIds_.insert(o[1]);
        if (ins.op == OpVariable && (o[2] == kFunctionStorage || o[2] == kPrivateStorage)) privateVariables_.insert(o[1]);
        // The enclosing function is stored with the definition; it later names the pair and finds
        // the callers of a parameter.
        if (hasResult(ins.op) && o.size() >= 2) defs_[o[1]] = ins;
    }

    // The ranges also take in operations the search doesn't follow, such as integer arithmetic;
    // these are recorded but end the walk in the default case of collectMultiplies.
    static bool hasResult(uint32_t op) {
        return op == OpExtInst || op == OpFunction || op == OpFunctionParameter || op == OpFunctionCall ||
               op == OpVariable || op == OpLoad || op == OpAccessChain || op == OpInBoundsAccessChain ||
               (op >= OpVectorShuffle && op <= OpCopyObject) || (op >= OpFNegate && op <= OpOuterProduct) ||
               op == OpSelect || op == OpPhi;
    }

    bool isPointer(uint32_t id) const { return pointers_.count(id) || parameterIds_.count(id); }
    bool exact(uint32_t id) const { return noContraction_.count(id) != 0; }

    // The variable (or parameter) an access chain starts from, joined across calls.
    uint32_t root(uint32_t pointer) {
        for (;;) {
            auto it = defs_.find(pointer);
            if (it == defs_.end()) break;
            if (it->second.op != OpAccessChain && it->second.op != OpInBoundsAccessChain) break;
            pointer = it->second.operands[2];
        }
        return find(pointer);
    }
    uint32_t find(uint32_t id) {
        auto it = parent_.find(id);
        if (it == parent_.end() || it->second == id) return id;
        // Path compression: each id visited is repointed straight at its representative, which
        // keeps later lookups short.
        return parent_[id] = find(it->second);
    }
    void unite(uint32_t a, uint32_t b) {
        a = root(a);
        b = root(b);
        // The first argument's set is placed under the second's, so a parameter ends up
        // represented by the root of what the caller passed.
        if (a != b) parent_[a] = b;
    }

    // Every multiply whose value can arrive in id without passing an operation
    // that rounds on its own.
    void collectMultiplies(uint32_t id, std::set<uint32_t>& out, std::unordered_set<uint32_t>& seen) {
        // Stops cycles, such as a loop phi that takes a copy of itself, and avoids repeating
        // shared subexpressions. Skipping a visited id loses nothing, since its multiplies already
        // go to the same out set.
        if (!seen.insert(id).second) return;
        auto it = defs_.find(id);
        if (it == defs_.end()) return;
        const Instruction& ins = it->second;
        const auto& o = ins.operands;
        if (isMultiply(ins.op)) {
            out.insert(id);
            // The walk ends here: the multiply's own inputs were rounded before it and can't fuse
            // with the addition.
            return;
        }
        switch (ins.op) {
        case OpCopyObject:
        case OpFNegate:
        case OpCompositeExtract:
            collectMultiplies(o[2], out, seen);
            break;
        case OpCompositeInsert:
        case OpVectorShuffle:
            collectMultiplies(o[2], out, seen);
            // Both sources are followed without checking which components survive, so a multiply
            // in a component that is overwritten or not selected is still collected.
            collectMultiplies(o[3], out, seen);
            break;
        case OpCompositeConstruct:
            for (size_t k = 2; k < o.size(); ++k) collectMultiplies(o[k], out, seen);
            break;
        case OpSelect:
            // Operand 2 is the condition and carries no value into the result.
            collectMultiplies(o[3], out, seen);
            collectMultiplies(o[4], out, seen);
            break;
        case OpPhi:
            // Phi operands alternate between a value and the block it comes from, hence the step
            // of two.
            for (size_t k = 2; k < o.size(); k += 2) collectMultiplies(o[k], out, seen);
            break;
        case OpLoad: {
            // Only invocation-private memory: what goes through a buffer or an
            // image is stored at full precision and read back as written.
            uint32_t variable = root(o[2]);
            if (!privateVariables_.count(variable)) break;
            auto stored = storedInto_.find(variable);
            // All stores to the variable are followed, whether they come before or after the load.
            if (stored != storedInto_.end())
                for (uint32_t v : stored->second) collectMultiplies(v, out, seen);
            break;
        }
        case OpFunctionCall: {
            auto r = returns_.find(o[2]);
            if (r != returns_.end())
                for (uint32_t v : r->second) collectMultiplies(v, out, seen);
            break;
        }
        case OpFunctionParameter: // passed by value: whatever the callers pass
            for (const Instruction* call : callsByFunction_[ins.function]) {
                const std::vector<uint32_t>& params = parameters_[ins.function];
                for (size_t k = 0; k < params.size(); ++k)
                    if (params[k] == id && 3 + k < call->operands.size()) collectMultiplies(call->operands[3 + k], out, seen);
            }
            break;
        default: // anything else (Fma included) rounds its own result
            break;
        }
    }

    // Functions without an OpName are shown by id, for example "%12".
    std::string functionName(uint32_t function) const {
        auto it = names_.find(function);
        return it != names_.end() ? it->second : "%" + std::to_string(function);
    }

    std::unordered_map<uint32_t, Instruction> defs_;
    std::unordered_map<uint32_t, std::string> names_;
    // Until the constructor ends, privateVariables_ holds variable ids; afterwards it holds
    // representatives, with those of the parameters added, so look it up only with the result of
    // root().
    std::unordered_set<uint32_t> noContraction_, pointers_, parameterIds_, privateVariables_;
    std::vector<std::pair<uint32_t, uint32_t>> stores_;
    std::unordered_map<uint32_t, std::vector<uint32_t>> storedInto_, returns_, parameters_;
    // A deque, because push_back leaves references to its elements valid and callsByFunction_
    // keeps pointers to them.
    std::deque<Instruction> calls_;
    std::map<uint32_t, std::vector<const Instruction*>> callsByFunction_;
    // Union-find links between variables and parameters; an id with no entry represents itself.
    std::unordered_map<uint32_t, uint32_t> parent_;
};

} // namespace

std::vector<ContractablePair> contractablePairs(const std::vector<uint32_t>& words) {
    Module module(words);
    return module.pairs();
}
