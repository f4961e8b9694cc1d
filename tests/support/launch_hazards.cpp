/*
 * Stands between a program and the Vulkan device, forwarding calls through next while keeping a
 * model of what each command buffer's launches, transfers and structure builds touch. Creation,
 * binding and descriptor wrappers record what handles and addresses refer to; command wrappers
 * turn each command into accesses per resource. recordAccesses compares these with earlier
 * accesses in the same command buffer, and applyDependency credits those with what barriers and
 * events did for them. loadDeviceCalls must run before a wrapper is used; deviceEntry then hands
 * the wrappers out, and hazardsIn collects the findings for a submission. The model is global,
 * guarded by one mutex.
 */
#include "launch_hazards.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>

#include "spirv_bindings.h"

namespace launch_hazards {

// Does nothing when the variable is unset or empty, and ignores a file that cannot be opened. The
// file is opened for appending and closed again on each call, so a line has left the process's
// buffers before the next Vulkan call is made.
void logLine(const std::string& line) {
    const char* path = std::getenv("PENUMBRA_STRICT_LOG");
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

namespace {

// 24 characters hold the longest result: two for 0x, sixteen digits and the terminating zero make
// 19.
std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The device's own entry points, filled by loadDeviceCalls. The wrappers below forward through
// these pointers; calling the public name instead could lead back into the wrapper. Pointers start
// out null, and those for synchronization2 and indirect launches are tested before use because a
// device may not offer them.
struct Calls {
    PFN_vkCreateShaderModule createShaderModule;
    PFN_vkCreateRayTracingPipelinesKHR createRayTracingPipelines;
    PFN_vkGetRayTracingShaderGroupHandlesKHR getShaderGroupHandles;
    PFN_vkUpdateDescriptorSets updateDescriptorSets;
    PFN_vkCreateImageView createImageView;
    PFN_vkCreateBuffer createBuffer;
    PFN_vkBindBufferMemory bindBufferMemory;
    PFN_vkBindBufferMemory2 bindBufferMemory2;
    PFN_vkGetBufferDeviceAddress getBufferDeviceAddress;
    PFN_vkMapMemory mapMemory;
    PFN_vkUnmapMemory unmapMemory;
    PFN_vkBeginCommandBuffer beginCommandBuffer;
    PFN_vkCmdBindPipeline bindPipeline;
    PFN_vkCmdBindDescriptorSets bindDescriptorSets;
    PFN_vkCmdTraceRaysKHR traceRays;
    PFN_vkCmdPipelineBarrier pipelineBarrier;
    PFN_vkCmdFillBuffer fillBuffer;
    PFN_vkCmdUpdateBuffer updateBuffer;
    PFN_vkCmdCopyBuffer copyBuffer;
    PFN_vkCmdCopyImageToBuffer copyImageToBuffer;
    PFN_vkCmdCopyBufferToImage copyBufferToImage;
    PFN_vkCmdCopyImage copyImage;
    PFN_vkCmdBlitImage blitImage;
    PFN_vkCmdClearColorImage clearColorImage;
    PFN_vkCmdBuildAccelerationStructuresKHR buildAccelerationStructures;
    PFN_vkCmdSetEvent setEvent;
    PFN_vkCmdResetEvent resetEvent;
    PFN_vkCmdWaitEvents waitEvents;
    PFN_vkCmdPipelineBarrier2 pipelineBarrier2;
    PFN_vkCmdSetEvent2 setEvent2;
    PFN_vkCmdResetEvent2 resetEvent2;
    PFN_vkCmdWaitEvents2 waitEvents2;
    PFN_vkCmdTraceRaysIndirectKHR traceRaysIndirect;
    PFN_vkCmdTraceRaysIndirect2KHR traceRaysIndirect2;
    PFN_vkCreateEvent createEvent;
} next{};
// Kept for work started while recording commands, where the Vulkan call passes a command buffer
// and no device: reading a binding table and making the planted event.
VkDevice theDevice = VK_NULL_HANDLE;
// Not recursive. Helpers such as bufferAt, shaderRecordHandle, regionGroups, recordAccesses and
// applyDependency expect the caller to hold it, while transfer, refuseUnread and the wrappers take
// it themselves and would deadlock if called with it held.
std::mutex lock; // everything below

// ---- what the device holds ----------------------------------------------

enum class Kind { Buffer, Image, Structure };
using Resource = std::pair<Kind, uint64_t>;

// Vulkan declares non-dispatchable handles as pointers on 64-bit targets and as plain 64-bit
// integers on others, so the conversion is picked at compile time to build on both.
template <typename Handle>
uint64_t handleValue(Handle handle) {
    if constexpr (std::is_pointer_v<Handle>) return reinterpret_cast<uint64_t>(handle);
    else return static_cast<uint64_t>(handle);
}

// What each module's code loads, stores and updates atomically, entered by createShaderModule when
// the parse succeeds and read by traceRays for the groups that may run.
std::map<VkShaderModule, spirv_bindings::ProgramAccesses> programs;
// Both vectors are indexed by group number, so a handle found at position g in handles leads
// straight to the modules at groups[g].
struct Pipeline {
    std::vector<std::vector<VkShaderModule>> groups; // each group's modules
    std::vector<std::vector<uint8_t>> handles;       // each group's handle, once the program asked for it
};
std::map<VkPipeline, Pipeline> pipelines;
// Where a buffer lives, so that shaderRecordHandle can turn an offset in the buffer into an offset
// in its memory.
struct BoundMemory {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
};
// The size bounds the address lookup in bufferAt; without it an address past the end of one buffer
// would be taken for part of it.
std::map<VkBuffer, VkDeviceSize> bufferSizes;
std::map<VkBuffer, BoundMemory> bufferMemory;
// Ordered by address, which bufferAt relies on for its search. A buffer appears here once the
// program has asked for its address.
std::map<VkDeviceAddress, VkBuffer> bufferAddresses; // each buffer's first address
// Hazards are tracked per image and not per view, so two views of one image must resolve to the
// same resource.
std::map<VkImageView, VkImage> viewImages;
// The type is kept beside the resources because it decides which access type a shader's read
// counts as in traceRays.
struct Descriptor {
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_MAX_ENUM;
    std::vector<Resource> resources; // by array element; empty handles where unwritten
};
std::map<VkDescriptorSet, std::map<uint32_t, Descriptor>> descriptorSets;
std::map<VkDeviceAddress, std::vector<uint8_t>> shaderRecords; // handles read from binding tables, by address

// The buffer holding [address, address + size), if one is known.
std::optional<std::pair<VkBuffer, VkDeviceSize>> bufferAt(VkDeviceAddress address, VkDeviceSize size = 1) {
    // upper_bound gives the first buffer that starts beyond the address, so the one before it is
    // the only candidate. With buffers at 0x1000 and 0x2000, address 0x1800 finds 0x2000, steps
    // back to 0x1000 and yields offset 0x800.
    auto found = bufferAddresses.upper_bound(address);
    if (found == bufferAddresses.begin()) return std::nullopt;
    --found;
    const VkDeviceSize offset = address - found->first;
    // The whole range must fit, not just its first byte. A buffer whose size was never recorded
    // gets size 0 from the map and so is not matched.
    if (offset + size > bufferSizes[found->second]) return std::nullopt;
    return std::make_pair(found->second, offset);
}

// A shader record's handle, read from the table's memory (host-visible in
// every program that writes its table from the host); remembered, so that a
// table the program holds mapped at that moment is still known.
const std::vector<uint8_t>* shaderRecordHandle(VkDeviceAddress address, size_t handleSize) {
    // A remembered record counts only if its length matches the handle size asked for; otherwise
    // the bytes are read again and replace the entry.
    auto known = shaderRecords.find(address);
    if (known != shaderRecords.end() && known->second.size() == handleSize) return &known->second;
    auto buffer = bufferAt(address, handleSize);
    if (!buffer) return nullptr;
    // The buffer's offset in its memory and the record's offset in the buffer add up: a buffer
    // bound at 4096 with the record at 128 is mapped from 4224.
    const BoundMemory bound = bufferMemory[buffer->first];
    void* mapped = nullptr;
    // Memory that is not host-visible, or is mapped already, cannot be mapped here. The null
    // result tells regionGroups to assume that any group may run.
    if (next.mapMemory(theDevice, bound.memory, bound.offset + buffer->second, handleSize, 0, &mapped) != VK_SUCCESS)
        return nullptr;
    std::vector<uint8_t> bytes(handleSize);
    // The bytes are copied before the unmap because the mapped pointer is invalid afterwards.
    std::memcpy(bytes.data(), mapped, handleSize);
    next.unmapMemory(theDevice, bound.memory);
    // The pointer refers to the entry in shaderRecords. Entries of a std::map do not move when
    // others are added, so it outlives the lookups of further records.
    return &(shaderRecords[address] = std::move(bytes));
}

// ---- command buffers ----------------------------------------------------

bool inSourceScope(VkPipelineStageFlags mask, VkPipelineStageFlags stages) {
    // As a source, ALL_COMMANDS and BOTTOM_OF_PIPE wait for all earlier work, so either one
    // matches whatever stages are passed. Otherwise one shared stage bit is enough. Note that
    // stages may be 0, as for a write not yet visible anywhere; callers then depend on a second
    // test of the access types.
    return (mask & (VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT)) || (mask & stages);
}
bool inDestinationScope(VkPipelineStageFlags mask, VkPipelineStageFlags stage) {
    // The mirror image of the source test: as a destination, TOP_OF_PIPE holds back all stages of
    // later work. A mask of 0, meaning no barrier so far, matches nothing.
    return (mask & (VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT)) || (mask & stage);
}
bool accessesCovered(VkAccessFlags mask, VkAccessFlags read, VkAccessFlags write) {
    // All requested bits must be present, not just one: a use that reads as SHADER_READ and
    // UNIFORM_READ is not covered by a mask holding SHADER_READ alone. A request of 0 passes
    // trivially, which lets recordAccesses ask about reads only by passing 0 for the writes.
    const bool reads = (mask & VK_ACCESS_MEMORY_READ_BIT) || (mask & read) == read;
    const bool writes = (mask & VK_ACCESS_MEMORY_WRITE_BIT) || (mask & write) == write;
    return reads && writes;
}

// One command's use of one resource, and what barriers since have done for it.
struct Access {
    // The stages in which the command makes the access; a barrier must name one of them, or a
    // stage chained to them, to cover it.
    VkPipelineStageFlags stage = 0;
    VkAccessFlags read = 0;
    VkAccessFlags write = 0;
    bool atomic = false; // only through atomic operations, which do not race with each other
    std::string command;
    // Collects the destination stages of the barriers that covered this access. It grows even
    // without a memory barrier, since ordering alone settles a write after a read.
    VkPipelineStageFlags orderedBefore = 0; // later work in these stages waits for it
    VkPipelineStageFlags visibleStages = 0; // its write is visible there ...
    VkAccessFlags visibleAccess = 0;        // ... to these access types
    std::set<uint64_t> signals;             // the vkCmdSetEvent records whose first scope holds it
};

// A vkCmdSetEvent recorded in this command buffer, until a reset.
struct EventSet {
    // Each set gets its own id, so when an event is set twice a wait matches the accesses tagged
    // by the latest set and not those tagged only by an earlier one.
    uint64_t id = 0;
    VkPipelineStageFlags stages = 0;
};

// How the planted fault records the barrier it picks, instead of not at all.
enum class Replacement {
    None,             // dropped
    Event,            // vkCmdSetEvent with its source stages, vkCmdWaitEvents with the barrier: the same order
    EventOfTransfers, // the same with the event set and waited for at the transfer stage alone
    Synchronization2, // vkCmdPipelineBarrier2 with the same stages, access types and barriers
};

// The model of one recording, replaced by a fresh one in beginCommandBuffer. Nothing is carried
// from one command buffer to another, so accesses in different command buffers are not compared.
struct CommandBuffer {
    VkPipeline pipeline = VK_NULL_HANDLE;
    std::map<uint32_t, VkDescriptorSet> sets;
    // For each resource, its last write, if there was one, followed by the reads since.
    // recordAccesses maintains this shape.
    std::map<Resource, std::vector<Access>> pending;
    std::map<Resource, std::string> names; // as the launches bind them
    // Counts vkCmdTraceRaysKHR calls. Names in the messages start at 1, and the planted fault is
    // placed by the same count.
    long launches = 0;
    // A negative value leaves the fault switched off; 0 makes it count barriers from the start of
    // the recording, before any launch.
    long dropAfterLaunch = -1; // the planted fault: which barrier to drop
    long dropIndex = 1;
    long barriersAfter = 0;    // barriers recorded after that launch so far
    Replacement replacement = Replacement::None;
    std::map<VkEvent, EventSet> events;
    std::vector<std::string> hazards;
};
// Incremented before use, so the first id is 1, and shared by all command buffers, so that an id
// is not handed out twice.
uint64_t eventSets = 0; // ids of vkCmdSetEvent records
// One event serves all command buffers; recordAsEvent resets it after each wait so that it can be
// set again.
VkEvent plantedEvent = VK_NULL_HANDLE; // the planted fault's event, made at its first use
std::map<VkCommandBuffer, CommandBuffer> commandBuffers;

// Names a resource by the set and binding through which a launch last used it, which a reader can
// find in the shader. A resource that no launch has touched yet falls back to its kind and handle.
std::string resourceName(const CommandBuffer& c, const Resource& r) {
    auto named = c.names.find(r);
    if (named != c.names.end()) return named->second;
    const char* kind = r.first == Kind::Buffer ? "buffer " : r.first == Kind::Image ? "image " : "structure ";
    return kind + hex(r.second);
}

// The accesses of one command (merged per resource) against those before it.
void recordAccesses(CommandBuffer& c, const std::map<Resource, Access>& accesses) {
    // Compares first and stores afterwards, one resource at a time, so a command is not held
    // against itself. Each command must pass its merged accesses here once; splitting them over
    // two calls would report the command as racing with itself.
    for (const auto& [resource, b] : accesses) {
        std::vector<Access>& before = c.pending[resource];
        for (const Access& a : before) {
            // Stays empty when the pair is in order. Say a fill wrote the buffer and a launch
            // reads it as SHADER_READ. After a barrier to the ray tracing stage with SHADER_READ
            // the masks cover the read and nothing is reported; if its destination access was
            // UNIFORM_READ alone, accessesCovered fails and this becomes a read after write.
            std::string kind;
            if (a.atomic && b.atomic) continue;
            // After a write, a later read needs the write made visible to it; a
            // later write only needs it made available and ordered before.
            if (a.write && !(inDestinationScope(a.visibleStages, b.stage) && accessesCovered(a.visibleAccess, b.read, 0)))
                kind = b.read ? "read after write" : "write after write";
            else if (!a.write && a.read && b.write && !inDestinationScope(a.orderedBefore, b.stage))
                kind = "write after read";
            // Two reads also end up here, as neither branch applies to them.
            if (kind.empty()) continue;
            const std::string line = "launch hazard: " + kind + " of " + resourceName(c, resource) + " between " +
                                     a.command + " and " + b.command + ": no barrier " +
                                     (a.write ? "makes the write visible" : "orders them");
            // Identical messages are stored once. Launch names carry their number, so the same
            // conflict between two other launches still gets a line of its own.
            if (std::find(c.hazards.begin(), c.hazards.end(), line) == c.hazards.end()) c.hazards.push_back(line);
        }
        // A write starts the history afresh: later commands are compared with it and with the
        // reads that follow it. Reads pile up instead, because a later write has to wait for each
        // of them.
        if (b.write) before.clear();
        before.push_back(b);
    }
}

void addAccess(std::map<Resource, Access>& accesses, const Resource& r, VkPipelineStageFlags stage, VkAccessFlags read,
               VkAccessFlags write, const std::string& command, bool atomic = false) {
    // Null handles come from unwritten descriptors and unused parameters. Tracking them would make
    // unrelated commands appear to share a resource.
    if (!r.second) return;
    // Must be asked before the next line, which creates the entry.
    const bool first = !accesses.count(r);
    Access& a = accesses[r];
    // The merged access stays atomic only while every part of it is. A launch that loads a buffer
    // and also updates it atomically ends up with false in whichever order the two are added, so
    // it is compared with other atomic users as usual.
    a.atomic = (first || a.atomic) && atomic;
    a.stage |= stage;
    a.read |= read;
    a.write |= write;
    a.command = command;
}

void transfer(VkCommandBuffer cb, std::initializer_list<Resource> reads, std::initializer_list<Resource> writes,
              const char* command) {
    // Taken here, so the wrappers call this without holding the lock, after forwarding the
    // command.
    std::lock_guard<std::mutex> guard(lock);
    CommandBuffer& c = commandBuffers[cb];
    // A copy whose source and destination are the same resource merges into a single access that
    // reads and writes, so the two sides of one command are not set against each other.
    std::map<Resource, Access> accesses;
    for (const Resource& r : reads)
        addAccess(accesses, r, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT, 0, command);
    for (const Resource& r : writes)
        addAccess(accesses, r, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_ACCESS_TRANSFER_WRITE_BIT, command);
    recordAccesses(c, accesses);
}

// The kind is part of the key because Vulkan does not promise that handles of different types have
// different values.
Resource buffer(VkBuffer b) { return {Kind::Buffer, handleValue(b)}; }
Resource image(VkImage i) { return {Kind::Image, handleValue(i)}; }
Resource structure(VkAccelerationStructureKHR s) { return {Kind::Structure, handleValue(s)}; }

// The groups whose handles a region's records hold (at most 64 records).
std::set<uint32_t> regionGroups(const Pipeline& p, const VkStridedDeviceAddressRegionKHR* region) {
    std::set<uint32_t> groups;
    // Without an address there is no table to read, and without handles there is nothing to
    // compare its records with, so no group is reported.
    if (!region || !region->deviceAddress || p.handles.empty()) return groups;
    const size_t handleSize = p.handles.front().size();
    // With a stride of 0 the whole region is taken as one record.
    const VkDeviceSize stride = region->stride ? region->stride : region->size;
    // A region of 256 bytes with stride 64 has 4 records; one of 8192 bytes would have 128 and is
    // cut to 64. The loop below raises a count of 0, as for 32 bytes with stride 64, to 1 so that
    // the first record is still looked at.
    const VkDeviceSize records = stride ? std::min<VkDeviceSize>(region->size / stride, 64) : 1;
    for (VkDeviceSize k = 0; k < std::max<VkDeviceSize>(records, 1); ++k) {
        const std::vector<uint8_t>* handle = shaderRecordHandle(region->deviceAddress + k * stride, handleSize);
        if (!handle) {
            // Unreadable: every group may run.
            for (uint32_t g = 0; g < p.groups.size(); ++g) groups.insert(g);
            return groups;
        }
        // There is no break because several groups may share the same handle; each of them is then
        // a group that may run. A record matching no handle adds nothing.
        for (uint32_t g = 0; g < p.handles.size(); ++g)
            if (p.handles[g] == *handle) groups.insert(g);
    }
    return groups;
}

// ---- the stand-ins --------------------------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL createShaderModule(VkDevice d, const VkShaderModuleCreateInfo* info,
                                                  const VkAllocationCallbacks* allocator, VkShaderModule* module) {
    VkResult result = next.createShaderModule(d, info, allocator, module);
    // The handle is meaningful only after success, so a failure goes back to the program without
    // touching the model.
    if (result != VK_SUCCESS) return result;
    spirv_bindings::ProgramAccesses accesses;
    // codeSize is in bytes while SPIR-V is counted in 32-bit words: 1024 bytes are 256 words. The
    // parse works on a local result, so the lock is needed only to store it. Storing overwrites
    // whatever an earlier module with the same handle value left behind.
    if (spirv_bindings::programAccesses(info->pCode, info->codeSize / 4, accesses)) {
        std::lock_guard<std::mutex> guard(lock);
        programs[*module] = accesses;
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL createRayTracingPipelines(VkDevice d, VkDeferredOperationKHR deferred,
                                                         VkPipelineCache cache, uint32_t count,
                                                         const VkRayTracingPipelineCreateInfoKHR* infos,
                                                         const VkAllocationCallbacks* allocator, VkPipeline* made) {
    VkResult result = next.createRayTracingPipelines(d, deferred, cache, count, infos, allocator, made);
    if (result != VK_SUCCESS) return result;
    std::lock_guard<std::mutex> guard(lock);
    for (uint32_t i = 0; i < count; ++i) {
        Pipeline& p = pipelines[made[i]];
        // The driver may reuse the value of a destroyed pipeline. Clearing the entry drops that
        // pipeline's groups and handles before the new groups are appended.
        p = {};
        for (uint32_t g = 0; g < infos[i].groupCount; ++g) {
            const VkRayTracingShaderGroupCreateInfoKHR& group = infos[i].pGroups[g];
            std::vector<VkShaderModule> modules;
            // A general group fills the first index and a hit group the other three; the rest hold
            // VK_SHADER_UNUSED_KHR. The bound on stageCount also keeps the lookup in pStages
            // within its array.
            for (uint32_t stage : {group.generalShader, group.closestHitShader, group.anyHitShader,
                                   group.intersectionShader})
                if (stage != VK_SHADER_UNUSED_KHR && stage < infos[i].stageCount)
                    modules.push_back(infos[i].pStages[stage].module);
            // Added even when no module was found, because the position in this vector is the
            // group number.
            p.groups.push_back(modules);
        }
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL getShaderGroupHandles(VkDevice d, VkPipeline pipeline, uint32_t first, uint32_t count,
                                                     size_t size, void* data) {
    VkResult result = next.getShaderGroupHandles(d, pipeline, first, count, size, data);
    // A count of 0 has to leave here, since the handle size is found by dividing by it.
    if (result != VK_SUCCESS || count == 0) return result;
    std::lock_guard<std::mutex> guard(lock);
    Pipeline& p = pipelines[pipeline];
    // The program's buffer is taken as tightly packed: 96 bytes for 3 groups make 32 bytes per
    // handle.
    const size_t handleSize = size / count;
    // Sized for all groups at once, so a program may ask for handles in several calls and each
    // call fills its own slots.
    if (p.handles.size() < p.groups.size()) p.handles.resize(p.groups.size());
    // The second condition drops group numbers beyond those recorded. For a pipeline that was not
    // recorded the vector is empty and the loop does not run.
    for (uint32_t k = 0; k < count && first + k < p.handles.size(); ++k) {
        const uint8_t* bytes = static_cast<const uint8_t*>(data) + k * handleSize;
        p.handles[first + k].assign(bytes, bytes + handleSize);
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL updateDescriptorSets(VkDevice d, uint32_t writeCount, const VkWriteDescriptorSet* writes,
                                                uint32_t copyCount, const VkCopyDescriptorSet* copies) {
    next.updateDescriptorSets(d, writeCount, writes, copyCount, copies);
    std::lock_guard<std::mutex> guard(lock);
    for (uint32_t w = 0; w < writeCount; ++w) {
        const VkWriteDescriptorSet& write = writes[w];
        Descriptor& descriptor = descriptorSets[write.dstSet][write.dstBinding];
        descriptor.type = write.descriptorType;
        // Grows the array and never shrinks it: writing 3 descriptors from element 2 makes it 5
        // long, with elements 0 and 1 keeping what they had or a null handle that traceRays skips.
        if (descriptor.resources.size() < write.dstArrayElement + write.descriptorCount)
            descriptor.resources.resize(write.dstArrayElement + write.descriptorCount);
        const VkWriteDescriptorSetAccelerationStructureKHR* structures = nullptr;
        // Acceleration structures are not fields of the write itself but of a structure chained to
        // it, so the chain is searched by type.
        for (auto* s = static_cast<const VkBaseInStructure*>(write.pNext); s; s = s->pNext)
            if (s->sType == VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR)
                structures = reinterpret_cast<const VkWriteDescriptorSetAccelerationStructureKHR*>(s);
        for (uint32_t k = 0; k < write.descriptorCount; ++k) {
            Resource& r = descriptor.resources[write.dstArrayElement + k];
            switch (write.descriptorType) {
            case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
            case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
            case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC:
            case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC:
                // Offset and range are not kept. A buffer is tracked as a whole, so uses of
                // separate parts of it count as uses of the same resource.
                if (write.pBufferInfo) r = buffer(write.pBufferInfo[k].buffer);
                break;
            case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
            case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
            case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
                // The view is resolved now, at the time of the write. A view that was not recorded
                // gives a null image, which later counts as nothing bound.
                if (write.pImageInfo) r = image(viewImages[write.pImageInfo[k].imageView]);
                break;
            case VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR:
                if (structures && k < structures->accelerationStructureCount)
                    r = structure(structures->pAccelerationStructures[k]);
                break;
            default:
                break;
            }
        }
    }
}

VKAPI_ATTR VkResult VKAPI_CALL createImageView(VkDevice d, const VkImageViewCreateInfo* info,
                                               const VkAllocationCallbacks* allocator, VkImageView* view) {
    VkResult result = next.createImageView(d, info, allocator, view);
    if (result == VK_SUCCESS) {
        std::lock_guard<std::mutex> guard(lock);
        viewImages[*view] = info->image;
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL createBuffer(VkDevice d, const VkBufferCreateInfo* info,
                                            const VkAllocationCallbacks* allocator, VkBuffer* made) {
    VkResult result = next.createBuffer(d, info, allocator, made);
    if (result == VK_SUCCESS) {
        std::lock_guard<std::mutex> guard(lock);
        // The created size, not the memory requirement, is what device addresses of this buffer
        // may span.
        bufferSizes[*made] = info->size;
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL bindBufferMemory(VkDevice d, VkBuffer b, VkDeviceMemory memory, VkDeviceSize offset) {
    VkResult result = next.bindBufferMemory(d, b, memory, offset);
    if (result == VK_SUCCESS) {
        std::lock_guard<std::mutex> guard(lock);
        // Memory and offset are both needed later to read a binding table held in this buffer.
        bufferMemory[b] = {memory, offset};
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL bindBufferMemory2(VkDevice d, uint32_t count, const VkBindBufferMemoryInfo* infos) {
    VkResult result = next.bindBufferMemory2(d, count, infos);
    // The call reports one result for all the bindings, so they are recorded together or not at
    // all.
    if (result == VK_SUCCESS) {
        std::lock_guard<std::mutex> guard(lock);
        for (uint32_t i = 0; i < count; ++i) bufferMemory[infos[i].buffer] = {infos[i].memory, infos[i].memoryOffset};
    }
    return result;
}

VKAPI_ATTR VkDeviceAddress VKAPI_CALL getBufferDeviceAddress(VkDevice d, const VkBufferDeviceAddressInfo* info) {
    VkDeviceAddress address = next.getBufferDeviceAddress(d, info);
    std::lock_guard<std::mutex> guard(lock);
    // An address of 0 is kept out, since the structure build inputs use 0 for absent data and must
    // not match a buffer.
    if (address) bufferAddresses[address] = info->buffer;
    return address;
}

VKAPI_ATTR VkResult VKAPI_CALL beginCommandBuffer(VkCommandBuffer cb, const VkCommandBufferBeginInfo* info) {
    VkResult result = next.beginCommandBuffer(cb, info);
    std::lock_guard<std::mutex> guard(lock);
    // Beginning a command buffer discards its earlier recording, so bindings, launch count,
    // pending accesses, event sets and found hazards all start over.
    CommandBuffer& c = commandBuffers[cb] = CommandBuffer{};
    // Read at each begin, so the fault applies to every command buffer recorded while the variable
    // is set, with its own counters each time.
    if (const char* drop = std::getenv("PENUMBRA_STRICT_DROP_BARRIER_AFTER_LAUNCH"); drop && *drop) {
        char* end = nullptr;
        // The form is N or N:K. "2:3" picks the third barrier recorded once two launches have been
        // made; "2" alone keeps the default index and picks the first.
        c.dropAfterLaunch = std::strtol(drop, &end, 10);
        if (end && *end == ':') c.dropIndex = std::strtol(end + 1, nullptr, 10);
        const char* as = std::getenv("PENUMBRA_STRICT_DROPPED_BARRIER_AS");
        const std::string kind = as ? as : "";
        // An unset or unrecognised kind falls through to None, which drops the barrier altogether.
        c.replacement = kind == "event"               ? Replacement::Event
                        : kind == "event-of-transfers" ? Replacement::EventOfTransfers
                        : kind == "synchronization2"   ? Replacement::Synchronization2
                                                       : Replacement::None;
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL bindPipeline(VkCommandBuffer cb, VkPipelineBindPoint point, VkPipeline pipeline) {
    next.bindPipeline(cb, point, pipeline);
    // Vulkan keeps separate bindings for each bind point, so a compute or graphics pipeline must
    // not replace the one that launches use.
    if (point != VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR) return;
    std::lock_guard<std::mutex> guard(lock);
    commandBuffers[cb].pipeline = pipeline;
}

VKAPI_ATTR void VKAPI_CALL bindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint point, VkPipelineLayout layout,
                                              uint32_t firstSet, uint32_t count, const VkDescriptorSet* sets,
                                              uint32_t dynamicCount, const uint32_t* dynamicOffsets) {
    next.bindDescriptorSets(cb, point, layout, firstSet, count, sets, dynamicCount, dynamicOffsets);
    if (point != VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR) return;
    std::lock_guard<std::mutex> guard(lock);
    CommandBuffer& c = commandBuffers[cb];
    // Only the named slots change, as with firstSet 1 and count 2, which replace sets 1 and 2 and
    // leave set 0 bound. The dynamic offsets are not needed because buffers are tracked whole.
    for (uint32_t i = 0; i < count; ++i) c.sets[firstSet + i] = sets[i];
}

VKAPI_ATTR void VKAPI_CALL traceRays(VkCommandBuffer cb, const VkStridedDeviceAddressRegionKHR* raygen,
                                     const VkStridedDeviceAddressRegionKHR* miss,
                                     const VkStridedDeviceAddressRegionKHR* hit,
                                     const VkStridedDeviceAddressRegionKHR* callable, uint32_t width, uint32_t height,
                                     uint32_t depth) {
    next.traceRays(cb, raygen, miss, hit, callable, width, height, depth);
    std::lock_guard<std::mutex> guard(lock);
    CommandBuffer& c = commandBuffers[cb];
    // Counted before the pipeline is looked up, so the numbering follows the program's calls even
    // when a launch cannot be examined.
    ++c.launches;
    auto found = pipelines.find(c.pipeline);
    if (found == pipelines.end()) return;
    const Pipeline& p = found->second;
    // A missing region becomes an empty one, for which regionGroups returns no groups.
    VkStridedDeviceAddressRegionKHR first = raygen ? *raygen : VkStridedDeviceAddressRegionKHR{};
    // Works on a copy, so the program's region is left alone. With size 192 and stride 64 the
    // copy's size becomes 64, which makes regionGroups look at the first record only.
    first.size = first.stride ? first.stride : first.size; // one ray-generation record runs
    const std::set<uint32_t> raygenGroups = regionGroups(p, &first);
    std::set<uint32_t> groups = raygenGroups;
    std::string name = "trace rays " + std::to_string(c.launches) + " (ray generation group";
    for (uint32_t g : raygenGroups) name += " " + std::to_string(g);
    name += ")";
    // The groups in the other tables are added only if a ray-generation module traces rays;
    // otherwise their bindings would be charged to a launch that does not reach them.
    bool traces = false;
    for (uint32_t g : raygenGroups)
        for (VkShaderModule m : p.groups[g]) traces |= programs[m].tracesRays;
    if (traces)
        for (const VkStridedDeviceAddressRegionKHR* region : {miss, hit, callable})
            for (uint32_t g : regionGroups(p, region)) groups.insert(g);

    // Shared by all command buffers and protected by the lock held here. It logs one line per
    // process, at the first launch whose ray-generation record was matched to a group, which shows
    // that the table could be read.
    static bool checking = false;
    if (!checking && !raygenGroups.empty()) {
        checking = true;
        logLine("launch hazards checked from " + name);
    }

    // The accesses of all groups are merged per resource, so shaders of the same launch are not
    // compared with each other, only the launch with earlier commands.
    std::map<Resource, Access> accesses;
    for (uint32_t g : groups)
        for (VkShaderModule m : p.groups[g]) {
            const spirv_bindings::ProgramAccesses& program = programs[m];
            for (const auto* list : {&program.loads, &program.stores, &program.atomics}) {
                // The address of the list tells which of the three is being walked: loads count as
                // reads, stores as writes, and atomics as both.
                const bool stores = list == &program.stores;
                const bool atomics = list == &program.atomics;
                for (const spirv_bindings::Binding& b : *list) {
                    auto set = c.sets.find(b.set);
                    // A binding the shader uses but the program has not bound or written gives no
                    // resource to track, so it is passed over here and below.
                    if (set == c.sets.end()) continue;
                    auto descriptor = descriptorSets[set->second].find(b.binding);
                    if (descriptor == descriptorSets[set->second].end()) continue;
                    const VkDescriptorType type = descriptor->second.type;
                    // A barrier has to name the access type that fits the descriptor. One that
                    // makes a write visible to SHADER_READ alone does not cover a uniform buffer,
                    // which is read as UNIFORM_READ.
                    const VkAccessFlags read = type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER ||
                                                       type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC
                                                   ? VK_ACCESS_UNIFORM_READ_BIT
                                               : type == VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR
                                                   ? VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR
                                                   : VK_ACCESS_SHADER_READ_BIT;
                    const std::vector<Resource>& resources = descriptor->second.resources;
                    for (uint32_t e = 0; e < resources.size(); ++e) {
                        const Resource& r = resources[e];
                        // When the shader's index into the array is known, just that element is
                        // charged; kAllElements charges each element that holds a resource.
                        if (!r.second || (b.element != spirv_bindings::kAllElements && b.element != e)) continue;
                        // Overwritten at each launch, so a message names the latest binding, such
                        // as "set 0 binding 3 element 2". The element is left out where the
                        // binding holds a single one.
                        c.names[r] = "set " + std::to_string(b.set) + " binding " + std::to_string(b.binding) +
                                     (resources.size() > 1 ? " element " + std::to_string(e) : "");
                        addAccess(accesses, r, VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR, stores ? 0 : read,
                                  stores || atomics ? VK_ACCESS_SHADER_WRITE_BIT : 0, name, atomics);
                    }
                }
            }
        }
    recordAccesses(c, accesses);
}

// A dependency from src to dst with these memory barriers, of a pipeline
// barrier (every access before it in its first scope) or of a wait for an
// event (only the accesses that the vkCmdSetEvent's first scope held: signal).
void applyDependency(CommandBuffer& c, VkPipelineStageFlags src, VkPipelineStageFlags dst, uint32_t memoryCount,
                     const VkMemoryBarrier* memoryBarriers, uint32_t bufferCount,
                     const VkBufferMemoryBarrier* bufferBarriers, uint32_t imageCount,
                     const VkImageMemoryBarrier* imageBarriers, std::optional<uint64_t> signal = std::nullopt) {
    // Changes the accesses already pending and nothing else. A command recorded afterwards starts
    // with empty masks, so the order of calls to this function and recordAccesses must follow the
    // order of recording.
    for (auto& [resource, accesses] : c.pending) {
        // The access types this barrier makes available for this resource.
        std::vector<std::pair<VkAccessFlags, VkAccessFlags>> scopes;
        // Global memory barriers hold for every resource, while the buffer and image barriers
        // below are added only for the resource they name. Ranges, layouts and queue families are
        // not looked at.
        for (uint32_t i = 0; i < memoryCount; ++i)
            scopes.push_back({memoryBarriers[i].srcAccessMask, memoryBarriers[i].dstAccessMask});
        for (uint32_t i = 0; i < bufferCount; ++i)
            if (buffer(bufferBarriers[i].buffer) == resource)
                scopes.push_back({bufferBarriers[i].srcAccessMask, bufferBarriers[i].dstAccessMask});
        for (uint32_t i = 0; i < imageCount; ++i)
            if (image(imageBarriers[i].image) == resource)
                scopes.push_back({imageBarriers[i].srcAccessMask, imageBarriers[i].dstAccessMask});
        for (Access& a : accesses) {
            if (signal) {
                // Accesses recorded after the event was set do not carry its id, so the wait does
                // nothing for them even though they come before it in the command buffer.
                if (!a.signals.count(*signal)) continue;
            } else if (!inSourceScope(src, a.stage | a.orderedBefore)) {
                continue; // neither its own stage nor a barrier's destination it already waits for (a chain)
            }
            // Execution order is granted before the access types are considered. That is enough
            // for a read followed by a write, so a barrier without any memory barrier still
            // settles this case.
            a.orderedBefore |= dst;
            // A read has nothing to make visible.
            if (!a.write) continue;
            // A write counts if the barrier names its access type, or if an earlier barrier
            // already made it visible to what this one has as its source. Example: a transfer
            // write is made visible to compute SHADER_READ; a second barrier from compute
            // SHADER_READ to the ray tracing stage does not name TRANSFER_WRITE, but the second
            // test passes and the ray tracing stage is added.
            for (const auto& [srcAccess, dstAccess] : scopes)
                if ((srcAccess & (a.write | VK_ACCESS_MEMORY_WRITE_BIT)) ||
                    (inSourceScope(src, a.visibleStages) && (a.visibleAccess & srcAccess))) {
                    a.visibleStages |= dst;
                    a.visibleAccess |= dstAccess;
                }
        }
    }
}

// A command this check cannot read: it may order or access what the check
// tracks, so the command buffer is refused rather than passed unchecked.
void refuseUnread(VkCommandBuffer cb, const std::string& command, const std::string& why) {
    // The refusal is stored among the hazards, so hazardsIn returns it like any other finding.
    std::lock_guard<std::mutex> guard(lock);
    CommandBuffer& c = commandBuffers[cb];
    // Names the last counted launch as the place, because the refused command has no number of its
    // own.
    const std::string line = "launch hazard: " + command + " after trace rays " + std::to_string(c.launches) +
                             " is not read by this check (" + why + "); refused rather than passed unchecked";
    if (std::find(c.hazards.begin(), c.hazards.end(), line) == c.hazards.end()) c.hazards.push_back(line);
}

VKAPI_ATTR void VKAPI_CALL setEvent(VkCommandBuffer cb, VkEvent event, VkPipelineStageFlags stages) {
    next.setEvent(cb, event, stages);
    std::lock_guard<std::mutex> guard(lock);
    CommandBuffer& c = commandBuffers[cb];
    const EventSet set{++eventSets, stages};
    // Setting an event again replaces its entry, so a later wait goes by the newest id and stages.
    c.events[event] = set;
    // Takes a snapshot: the accesses recorded so far that fall in these stages, directly or
    // through an earlier barrier's destination, get the id. waitEvents later goes by these marks.
    for (auto& [resource, accesses] : c.pending)
        for (Access& a : accesses)
            if (inSourceScope(stages, a.stage | a.orderedBefore)) a.signals.insert(set.id);
}

VKAPI_ATTR void VKAPI_CALL resetEvent(VkCommandBuffer cb, VkEvent event, VkPipelineStageFlags stages) {
    next.resetEvent(cb, event, stages);
    std::lock_guard<std::mutex> guard(lock);
    // With the entry gone, a later wait for this event orders nothing. Ids left on the accesses do
    // not matter, as no new set is given the same one.
    commandBuffers[cb].events.erase(event);
}

// Each event set earlier in this command buffer orders what its set's first
// scope held before the wait's second scope. An event set by the host or by
// another command buffer orders nothing recorded here.
VKAPI_ATTR void VKAPI_CALL waitEvents(VkCommandBuffer cb, uint32_t eventCount, const VkEvent* events,
                                      VkPipelineStageFlags src, VkPipelineStageFlags dst, uint32_t memoryCount,
                                      const VkMemoryBarrier* memoryBarriers, uint32_t bufferCount,
                                      const VkBufferMemoryBarrier* bufferBarriers, uint32_t imageCount,
                                      const VkImageMemoryBarrier* imageBarriers) {
    next.waitEvents(cb, eventCount, events, src, dst, memoryCount, memoryBarriers, bufferCount, bufferBarriers,
                    imageCount, imageBarriers);
    std::lock_guard<std::mutex> guard(lock);
    CommandBuffer& c = commandBuffers[cb];
    for (uint32_t e = 0; e < eventCount; ++e) {
        auto set = c.events.find(events[e]);
        // Skips an event with no set recorded here, and carries on with the others in the list.
        if (set == c.events.end()) continue;
        // The id selects the accesses, so the source stages serve only the visibility chain in
        // applyDependency. They are cut to those both the set and the wait name.
        applyDependency(c, src & set->second.stages, dst, memoryCount, memoryBarriers, bufferCount, bufferBarriers,
                        imageCount, imageBarriers, set->second.id);
    }
}

// The planted fault's barrier as an event: set at src and waited for at once
// (or both at the transfer stage alone), then reset for the next submission.
void recordAsEvent(VkCommandBuffer cb, bool transfersOnly, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                   uint32_t memoryCount, const VkMemoryBarrier* memoryBarriers, uint32_t bufferCount,
                   const VkBufferMemoryBarrier* bufferBarriers, uint32_t imageCount,
                   const VkImageMemoryBarrier* imageBarriers) {
    {
        // The lock is held just while the event is made and must be released before the calls
        // below, since each wrapper takes it again.
        std::lock_guard<std::mutex> guard(lock);
        if (!plantedEvent) {
            VkEventCreateInfo info{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
            next.createEvent(theDevice, &info, nullptr, &plantedEvent);
        }
    }
    // For a barrier from the ray tracing stage the plain form sets the event at that stage and
    // covers the launch. The transfer form sets it at the transfer stage, so the launch's accesses
    // do not get the event's id unless an earlier barrier chained them to transfer.
    const VkPipelineStageFlags stages = transfersOnly ? VK_PIPELINE_STAGE_TRANSFER_BIT : src;
    // Goes through the wrappers rather than next, so the model sees the event just as if the
    // program had recorded it. The order matters: the wait needs the entry that the set creates,
    // and the reset removes it.
    setEvent(cb, plantedEvent, stages);
    waitEvents(cb, 1, &plantedEvent, stages, dst, memoryCount, memoryBarriers, bufferCount, bufferBarriers, imageCount,
               imageBarriers);
    // Reset at the stages that waited, so that the event is not cleared ahead of the wait.
    resetEvent(cb, plantedEvent, dst);
}

VKAPI_ATTR void VKAPI_CALL pipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo* dependency) {
    // No ordering is credited for the barrier: the accesses before it stay as they were, and the
    // refusal explains why. refuseUnread returns with the lock free, so the device call is made
    // without it.
    refuseUnread(cb, "vkCmdPipelineBarrier2", "synchronization2's barriers");
    // Null if the device offers the command under neither of its two names.
    if (next.pipelineBarrier2) next.pipelineBarrier2(cb, dependency);
}

// The planted fault's barrier as the same barrier of synchronization2.
void recordAsSynchronization2(VkCommandBuffer cb, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                              VkDependencyFlags flags, uint32_t memoryCount, const VkMemoryBarrier* memoryBarriers,
                              uint32_t bufferCount, const VkBufferMemoryBarrier* bufferBarriers, uint32_t imageCount,
                              const VkImageMemoryBarrier* imageBarriers) {
    // synchronization2 carries the stages in each barrier instead of once per command, so the same
    // src and dst are repeated in every element built here.
    std::vector<VkMemoryBarrier2> memory;
    for (uint32_t i = 0; i < memoryCount; ++i)
        memory.push_back({VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, src, memoryBarriers[i].srcAccessMask, dst,
                          memoryBarriers[i].dstAccessMask});
    std::vector<VkBufferMemoryBarrier2> buffers;
    for (uint32_t i = 0; i < bufferCount; ++i) {
        const VkBufferMemoryBarrier& b = bufferBarriers[i];
        buffers.push_back({VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2, nullptr, src, b.srcAccessMask, dst,
                           b.dstAccessMask, b.srcQueueFamilyIndex, b.dstQueueFamilyIndex, b.buffer, b.offset, b.size});
    }
    std::vector<VkImageMemoryBarrier2> images;
    for (uint32_t i = 0; i < imageCount; ++i) {
        const VkImageMemoryBarrier& b = imageBarriers[i];
        images.push_back({VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2, nullptr, src, b.srcAccessMask, dst,
                          b.dstAccessMask, b.oldLayout, b.newLayout, b.srcQueueFamilyIndex, b.dstQueueFamilyIndex,
                          b.image, b.subresourceRange});
    }
    // Points into the three vectors, which must stay alive and unchanged until the call below
    // returns.
    const VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO,
                                      nullptr,
                                      flags,
                                      uint32_t(memory.size()),
                                      memory.data(),
                                      uint32_t(buffers.size()),
                                      buffers.data(),
                                      uint32_t(images.size()),
                                      images.data()};
    // Calls the wrapper and not the device, so the planted barrier is refused in the same way as
    // one from the program.
    pipelineBarrier2(cb, &dependency);
}

VKAPI_ATTR void VKAPI_CALL pipelineBarrier(VkCommandBuffer cb, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                                           VkDependencyFlags flags, uint32_t memoryCount,
                                           const VkMemoryBarrier* memoryBarriers, uint32_t bufferCount,
                                           const VkBufferMemoryBarrier* bufferBarriers, uint32_t imageCount,
                                           const VkImageMemoryBarrier* imageBarriers) {
    // The choice is made under the lock and carried out after it is released, because the
    // replacements go through wrappers that lock again.
    Replacement replacement = Replacement::None;
    {
        std::lock_guard<std::mutex> guard(lock);
        CommandBuffer& c = commandBuffers[cb];
        // The order of the tests matters: barriersAfter advances only when a fault is planned and
        // enough launches are recorded. With "2:3" the barriers before the second launch are not
        // counted, the next two raise the counter to 1 and 2, and the third matches. The counter
        // goes on rising, so one barrier per recording is picked.
        if (c.dropAfterLaunch >= 0 && c.launches >= c.dropAfterLaunch && ++c.barriersAfter == c.dropIndex) {
            replacement = c.replacement;
            // The barrier reaches neither the device nor the model, so the accesses it would have
            // covered stay uncovered.
            if (replacement == Replacement::None) {
                logLine("barrier dropped after launch " + std::to_string(c.launches));
                return;
            }
            // A replaced barrier is not credited here; the event or synchronization2 wrappers that
            // record it do their own bookkeeping.
            logLine("barrier replaced after launch " + std::to_string(c.launches));
        } else {
            applyDependency(c, src, dst, memoryCount, memoryBarriers, bufferCount, bufferBarriers, imageCount,
                            imageBarriers);
        }
    }
    switch (replacement) {
    case Replacement::None:
        // The ordinary path, already credited above; a dropped barrier has returned before this
        // point.
        next.pipelineBarrier(cb, src, dst, flags, memoryCount, memoryBarriers, bufferCount, bufferBarriers,
                             imageCount, imageBarriers);
        break;
    case Replacement::Event:
    case Replacement::EventOfTransfers:
        recordAsEvent(cb, replacement == Replacement::EventOfTransfers, src, dst, memoryCount, memoryBarriers,
                      bufferCount, bufferBarriers, imageCount, imageBarriers);
        break;
    case Replacement::Synchronization2:
        recordAsSynchronization2(cb, src, dst, flags, memoryCount, memoryBarriers, bufferCount, bufferBarriers,
                                 imageCount, imageBarriers);
        break;
    }
}

VKAPI_ATTR void VKAPI_CALL setEvent2(VkCommandBuffer cb, VkEvent event, const VkDependencyInfo* dependency) {
    // The event is not entered in the command buffer's event sets, so an ordinary wait for it
    // gives no credit either.
    refuseUnread(cb, "vkCmdSetEvent2", "synchronization2's events");
    if (next.setEvent2) next.setEvent2(cb, event, dependency);
}
VKAPI_ATTR void VKAPI_CALL resetEvent2(VkCommandBuffer cb, VkEvent event, VkPipelineStageFlags2 stages) {
    refuseUnread(cb, "vkCmdResetEvent2", "synchronization2's events");
    if (next.resetEvent2) next.resetEvent2(cb, event, stages);
}
VKAPI_ATTR void VKAPI_CALL waitEvents2(VkCommandBuffer cb, uint32_t count, const VkEvent* events,
                                       const VkDependencyInfo* dependencies) {
    refuseUnread(cb, "vkCmdWaitEvents2", "synchronization2's events");
    if (next.waitEvents2) next.waitEvents2(cb, count, events, dependencies);
}
// A launch whose size and binding table are read on the device.
VKAPI_ATTR void VKAPI_CALL traceRaysIndirect(VkCommandBuffer cb, const VkStridedDeviceAddressRegionKHR* raygen,
                                             const VkStridedDeviceAddressRegionKHR* miss,
                                             const VkStridedDeviceAddressRegionKHR* hit,
                                             const VkStridedDeviceAddressRegionKHR* callable,
                                             VkDeviceAddress parameters) {
    // An indirect launch does not advance the launch count, so its message refers to the launch
    // before it, and its accesses are not recorded.
    refuseUnread(cb, "vkCmdTraceRaysIndirectKHR", "an indirect launch");
    if (next.traceRaysIndirect) next.traceRaysIndirect(cb, raygen, miss, hit, callable, parameters);
}
VKAPI_ATTR void VKAPI_CALL traceRaysIndirect2(VkCommandBuffer cb, VkDeviceAddress parameters) {
    refuseUnread(cb, "vkCmdTraceRaysIndirect2KHR", "an indirect launch");
    if (next.traceRaysIndirect2) next.traceRaysIndirect2(cb, parameters);
}

VKAPI_ATTR void VKAPI_CALL fillBuffer(VkCommandBuffer cb, VkBuffer b, VkDeviceSize offset, VkDeviceSize size,
                                      uint32_t data) {
    // Transfer wrappers forward first and then record the access. Offset and size are passed on
    // but not tracked, so a fill of part of a buffer counts as a write to all of it.
    next.fillBuffer(cb, b, offset, size, data);
    transfer(cb, {}, {buffer(b)}, "vkCmdFillBuffer");
}
VKAPI_ATTR void VKAPI_CALL updateBuffer(VkCommandBuffer cb, VkBuffer b, VkDeviceSize offset, VkDeviceSize size,
                                        const void* data) {
    next.updateBuffer(cb, b, offset, size, data);
    transfer(cb, {}, {buffer(b)}, "vkCmdUpdateBuffer");
}
VKAPI_ATTR void VKAPI_CALL copyBuffer(VkCommandBuffer cb, VkBuffer from, VkBuffer to, uint32_t count,
                                      const VkBufferCopy* regions) {
    next.copyBuffer(cb, from, to, count, regions);
    // The source is read and the destination written, both at the transfer stage, so a launch
    // using the result needs a barrier from TRANSFER_WRITE.
    transfer(cb, {buffer(from)}, {buffer(to)}, "vkCmdCopyBuffer");
}
VKAPI_ATTR void VKAPI_CALL copyImageToBuffer(VkCommandBuffer cb, VkImage from, VkImageLayout layout, VkBuffer to,
                                             uint32_t count, const VkBufferImageCopy* regions) {
    next.copyImageToBuffer(cb, from, layout, to, count, regions);
    // Images are tracked as a whole, too: mip levels, layers and layouts in the regions play no
    // part.
    transfer(cb, {image(from)}, {buffer(to)}, "vkCmdCopyImageToBuffer");
}
VKAPI_ATTR void VKAPI_CALL copyBufferToImage(VkCommandBuffer cb, VkBuffer from, VkImage to, VkImageLayout layout,
                                             uint32_t count, const VkBufferImageCopy* regions) {
    next.copyBufferToImage(cb, from, to, layout, count, regions);
    transfer(cb, {buffer(from)}, {image(to)}, "vkCmdCopyBufferToImage");
}
VKAPI_ATTR void VKAPI_CALL copyImage(VkCommandBuffer cb, VkImage from, VkImageLayout fromLayout, VkImage to,
                                     VkImageLayout toLayout, uint32_t count, const VkImageCopy* regions) {
    next.copyImage(cb, from, fromLayout, to, toLayout, count, regions);
    transfer(cb, {image(from)}, {image(to)}, "vkCmdCopyImage");
}
VKAPI_ATTR void VKAPI_CALL blitImage(VkCommandBuffer cb, VkImage from, VkImageLayout fromLayout, VkImage to,
                                     VkImageLayout toLayout, uint32_t count, const VkImageBlit* regions,
                                     VkFilter filter) {
    next.blitImage(cb, from, fromLayout, to, toLayout, count, regions, filter);
    transfer(cb, {image(from)}, {image(to)}, "vkCmdBlitImage");
}
VKAPI_ATTR void VKAPI_CALL clearColorImage(VkCommandBuffer cb, VkImage i, VkImageLayout layout,
                                           const VkClearColorValue* color, uint32_t count,
                                           const VkImageSubresourceRange* ranges) {
    next.clearColorImage(cb, i, layout, color, count, ranges);
    // A clear counts as a transfer write, so the image has no read side here.
    transfer(cb, {}, {image(i)}, "vkCmdClearColorImage");
}

VKAPI_ATTR void VKAPI_CALL buildAccelerationStructures(VkCommandBuffer cb, uint32_t count,
                                                       const VkAccelerationStructureBuildGeometryInfoKHR* infos,
                                                       const VkAccelerationStructureBuildRangeInfoKHR* const* ranges) {
    next.buildAccelerationStructures(cb, count, infos, ranges);
    std::lock_guard<std::mutex> guard(lock);
    CommandBuffer& c = commandBuffers[cb];
    constexpr VkPipelineStageFlags kBuild = VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR;
    constexpr VkAccessFlags kStructureRead = VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR;
    constexpr VkAccessFlags kStructureWrite = VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;
    // All builds of the call merge into one set of accesses. Two builds sharing a scratch buffer
    // in one call are therefore not compared, while builds in separate calls are.
    std::map<Resource, Access> accesses;
    // Charges a build input to the buffer that holds its address, as a shader read at the build
    // stage. Addresses outside the known buffers are skipped, including the 0 of an absent index
    // or transform buffer.
    auto input = [&](VkDeviceAddress address) {
        if (auto b = bufferAt(address)) addAccess(accesses, buffer(b->first), kBuild, VK_ACCESS_SHADER_READ_BIT, 0,
                                                  "structure build");
    };
    for (uint32_t i = 0; i < count; ++i) {
        const VkAccelerationStructureBuildGeometryInfoKHR& info = infos[i];
        const bool top = info.type == VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
        const std::string name = std::string(top ? "top" : "bottom") + "-level structure build";
        addAccess(accesses, structure(info.dstAccelerationStructure), kBuild, 0, kStructureWrite, name);
        // An update reads its source. If it updates in place, this merges with the write above
        // into one access that reads and writes.
        if (info.mode == VK_BUILD_ACCELERATION_STRUCTURE_MODE_UPDATE_KHR)
            addAccess(accesses, structure(info.srcAccelerationStructure), kBuild, kStructureRead, 0, name);
        // Scratch memory is both read and written during a build, under the structure access
        // types. Reusing it in the next build therefore needs a barrier with the structure write
        // as its source.
        if (auto scratch = bufferAt(info.scratchData.deviceAddress))
            addAccess(accesses, buffer(scratch->first), kBuild, kStructureRead, kStructureWrite, name);
        for (uint32_t g = 0; g < info.geometryCount; ++g) {
            // Vulkan lets the geometries be given as an array or as an array of pointers, with the
            // other field null.
            const VkAccelerationStructureGeometryKHR& geometry =
                info.pGeometries ? info.pGeometries[g] : *info.ppGeometries[g];
            if (geometry.geometryType == VK_GEOMETRY_TYPE_AABBS_KHR) input(geometry.geometry.aabbs.data.deviceAddress);
            if (geometry.geometryType == VK_GEOMETRY_TYPE_INSTANCES_KHR)
                input(geometry.geometry.instances.data.deviceAddress);
            if (geometry.geometryType == VK_GEOMETRY_TYPE_TRIANGLES_KHR) {
                input(geometry.geometry.triangles.vertexData.deviceAddress);
                input(geometry.geometry.triangles.indexData.deviceAddress);
                input(geometry.geometry.triangles.transformData.deviceAddress);
            }
        }
        // Puts the build's name in place of the general one set by the input lambda. It covers all
        // entries gathered so far, so in a call with several builds they carry the name of the
        // last.
        for (auto& [resource, access] : accesses) access.command = name;
    }
    recordAccesses(c, accesses);
}

struct Entry {
    const char* name;
    PFN_vkVoidFunction function;
};
// Stores each wrapper under the common function type; whoever looks it up must cast it back to the
// type belonging to its name before calling it.
#define ENTRY(name, function) {name, reinterpret_cast<PFN_vkVoidFunction>(&function)}
// Extension names share the wrapper of their core counterparts, so a program is tracked whichever
// name it asks for. A new wrapper needs a line here to be reached and a matching load in
// loadDeviceCalls to forward.
const Entry kEntries[] = {
    ENTRY("vkCreateShaderModule", createShaderModule),
    ENTRY("vkCreateRayTracingPipelinesKHR", createRayTracingPipelines),
    ENTRY("vkGetRayTracingShaderGroupHandlesKHR", getShaderGroupHandles),
    ENTRY("vkUpdateDescriptorSets", updateDescriptorSets),
    ENTRY("vkCreateImageView", createImageView),
    ENTRY("vkCreateBuffer", createBuffer),
    ENTRY("vkBindBufferMemory", bindBufferMemory),
    ENTRY("vkBindBufferMemory2", bindBufferMemory2),
    ENTRY("vkBindBufferMemory2KHR", bindBufferMemory2),
    ENTRY("vkGetBufferDeviceAddress", getBufferDeviceAddress),
    ENTRY("vkGetBufferDeviceAddressKHR", getBufferDeviceAddress),
    ENTRY("vkBeginCommandBuffer", beginCommandBuffer),
    ENTRY("vkCmdBindPipeline", bindPipeline),
    ENTRY("vkCmdBindDescriptorSets", bindDescriptorSets),
    ENTRY("vkCmdTraceRaysKHR", traceRays),
    ENTRY("vkCmdPipelineBarrier", pipelineBarrier),
    ENTRY("vkCmdFillBuffer", fillBuffer),
    ENTRY("vkCmdUpdateBuffer", updateBuffer),
    ENTRY("vkCmdCopyBuffer", copyBuffer),
    ENTRY("vkCmdCopyImageToBuffer", copyImageToBuffer),
    ENTRY("vkCmdCopyBufferToImage", copyBufferToImage),
    ENTRY("vkCmdCopyImage", copyImage),
    ENTRY("vkCmdBlitImage", blitImage),
    ENTRY("vkCmdClearColorImage", clearColorImage),
    ENTRY("vkCmdBuildAccelerationStructuresKHR", buildAccelerationStructures),
    ENTRY("vkCmdSetEvent", setEvent),
    ENTRY("vkCmdResetEvent", resetEvent),
    ENTRY("vkCmdWaitEvents", waitEvents),
    ENTRY("vkCmdPipelineBarrier2", pipelineBarrier2),
    ENTRY("vkCmdPipelineBarrier2KHR", pipelineBarrier2),
    ENTRY("vkCmdSetEvent2", setEvent2),
    ENTRY("vkCmdSetEvent2KHR", setEvent2),
    ENTRY("vkCmdResetEvent2", resetEvent2),
    ENTRY("vkCmdResetEvent2KHR", resetEvent2),
    ENTRY("vkCmdWaitEvents2", waitEvents2),
    ENTRY("vkCmdWaitEvents2KHR", waitEvents2),
    ENTRY("vkCmdTraceRaysIndirectKHR", traceRaysIndirect),
    ENTRY("vkCmdTraceRaysIndirect2KHR", traceRaysIndirect2),
};
#undef ENTRY

} // namespace

void loadDeviceCalls(VkDevice device, PFN_vkGetDeviceProcAddr nextProcAddr) {
    // Device and pointers are single globals, so a second call replaces those of the first and the
    // wrappers then forward to the newer device.
    theDevice = device;
    auto load = [&](auto& pointer, const char* name) {
        // The target type is deduced from the member itself, which spares a cast per line. A name
        // the device does not know leaves the pointer null.
        pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(nextProcAddr(device, name));
    };
    load(next.createShaderModule, "vkCreateShaderModule");
    load(next.createRayTracingPipelines, "vkCreateRayTracingPipelinesKHR");
    load(next.getShaderGroupHandles, "vkGetRayTracingShaderGroupHandlesKHR");
    load(next.updateDescriptorSets, "vkUpdateDescriptorSets");
    load(next.createImageView, "vkCreateImageView");
    load(next.createBuffer, "vkCreateBuffer");
    load(next.bindBufferMemory, "vkBindBufferMemory");
    load(next.bindBufferMemory2, "vkBindBufferMemory2");
    load(next.getBufferDeviceAddress, "vkGetBufferDeviceAddress");
    load(next.mapMemory, "vkMapMemory");
    load(next.unmapMemory, "vkUnmapMemory");
    load(next.beginCommandBuffer, "vkBeginCommandBuffer");
    load(next.bindPipeline, "vkCmdBindPipeline");
    load(next.bindDescriptorSets, "vkCmdBindDescriptorSets");
    load(next.traceRays, "vkCmdTraceRaysKHR");
    load(next.pipelineBarrier, "vkCmdPipelineBarrier");
    load(next.fillBuffer, "vkCmdFillBuffer");
    load(next.updateBuffer, "vkCmdUpdateBuffer");
    load(next.copyBuffer, "vkCmdCopyBuffer");
    load(next.copyImageToBuffer, "vkCmdCopyImageToBuffer");
    load(next.copyBufferToImage, "vkCmdCopyBufferToImage");
    load(next.copyImage, "vkCmdCopyImage");
    load(next.blitImage, "vkCmdBlitImage");
    load(next.clearColorImage, "vkCmdClearColorImage");
    load(next.buildAccelerationStructures, "vkCmdBuildAccelerationStructuresKHR");
    load(next.setEvent, "vkCmdSetEvent");
    load(next.resetEvent, "vkCmdResetEvent");
    load(next.waitEvents, "vkCmdWaitEvents");
    load(next.pipelineBarrier2, "vkCmdPipelineBarrier2");
    // Falls back to the extension's name for devices that offer the command only there; both names
    // have the same signature. The events below do likewise.
    if (!next.pipelineBarrier2) load(next.pipelineBarrier2, "vkCmdPipelineBarrier2KHR");
    load(next.setEvent2, "vkCmdSetEvent2");
    if (!next.setEvent2) load(next.setEvent2, "vkCmdSetEvent2KHR");
    load(next.resetEvent2, "vkCmdResetEvent2");
    if (!next.resetEvent2) load(next.resetEvent2, "vkCmdResetEvent2KHR");
    load(next.waitEvents2, "vkCmdWaitEvents2");
    if (!next.waitEvents2) load(next.waitEvents2, "vkCmdWaitEvents2KHR");
    load(next.traceRaysIndirect, "vkCmdTraceRaysIndirectKHR");
    load(next.traceRaysIndirect2, "vkCmdTraceRaysIndirect2KHR");
    // Loaded for the planted fault's event alone; the program's own vkCreateEvent is not wrapped.
    load(next.createEvent, "vkCreateEvent");
}

PFN_vkVoidFunction deviceEntry(const char* name) {
    // Compares whole names, so an extension suffix needs its own entry. Null means that there is
    // no wrapper for this name.
    for (const Entry& e : kEntries)
        if (std::strcmp(name, e.name) == 0) return e.function;
    return nullptr;
}

std::vector<std::string> hazardsIn(uint32_t count, const VkSubmitInfo* submits) {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> hazards;
    // Follows the order of submission and copies the messages. They stay with the command buffer
    // until it is begun again, so submitting it twice reports them twice.
    for (uint32_t s = 0; s < count; ++s)
        for (uint32_t k = 0; k < submits[s].commandBufferCount; ++k) {
            auto found = commandBuffers.find(submits[s].pCommandBuffers[k]);
            // A command buffer whose recording was not seen has no findings to add.
            if (found == commandBuffers.end()) continue;
            hazards.insert(hazards.end(), found->second.hazards.begin(), found->second.hazards.end());
        }
    return hazards;
}

} // namespace launch_hazards
