// The strict-device layer's launch-hazard check (tests/support/strict_device.cpp
// loads it): no validation layer tracks what one vkCmdTraceRaysKHR writes and
// the next one reads. This one does, per command buffer:
//  - from each shader module's SPIR-V it knows which descriptor bindings the
//    program loads from and stores to (spirv_bindings.h);
//  - a launch runs the ray-generation group whose handle the raygen region's
//    first record holds (read from the shader binding table's memory when the
//    launch is recorded), and, if that program traces rays, the groups whose
//    handles the miss and hit regions hold;
//  - the resources behind the bound descriptor sets' bindings (buffers,
//    images, structures), and those of transfers (fill, update, copies, blits,
//    clears) and structure builds (their destination, their geometry's and
//    instances' buffers), are accesses with stages and access types;
//  - every write-then-read, write-then-write and read-then-write between two
//    such commands needs a pipeline barrier between them whose stages cover
//    both (chained barriers count) and, after a write, whose access types make
//    the write available (and visible, to a later read); atomic operations
//    on both sides do not race;
//  - a vkCmdWaitEvents is such a barrier for the accesses that the first scope
//    of its events' vkCmdSetEvent held, earlier in the command buffer (an event
//    set by the host or by another command buffer orders nothing recorded
//    here); a reset forgets the set.
// Commands it cannot read are refused, never passed unchecked: the barriers
// and events of synchronization2 (vkCmdPipelineBarrier2, vkCmdSetEvent2,
// vkCmdWaitEvents2, vkCmdResetEvent2) and indirect launches.
// The first launch whose program is known is logged ("launch hazards checked
// from trace rays N (ray generation group G)"), once: the check is on.
// A command buffer with a hazard is refused at submission: the layer logs one
// line per hazard ("launch hazard: ..."), prints it as a validation error, and
// vkQueueSubmit returns VK_ERROR_VALIDATION_FAILED_EXT without running it.
//
// A planted fault for tests, read at each vkBeginCommandBuffer:
//   PENUMBRA_STRICT_DROP_BARRIER_AFTER_LAUNCH=N[:K]  the Kth pipeline barrier (1 if not given)
//                                        recorded after the Nth launch of each command buffer
//                                        (N = 0: from its start) is dropped, neither recorded nor
//                                        counted; logged as "barrier dropped after launch N"
//   PENUMBRA_STRICT_DROPPED_BARRIER_AS=KIND  that barrier is recorded another way instead,
//                                        logged as "barrier replaced after launch N":
//                                        event: vkCmdSetEvent at its source stages and at once
//                                          vkCmdWaitEvents with its stages and barriers (the same order);
//                                        event-of-transfers: the same at the transfer stage alone;
//                                        synchronization2: vkCmdPipelineBarrier2, the same barrier
#pragma once

#include <string>
#include <vector>

#include <vulkan/vulkan.h>

namespace launch_hazards {

// Appends the line to the file PENUMBRA_STRICT_LOG names, if it names one.
void logLine(const std::string& line);

// Loads the next layer's entry points for the device.
void loadDeviceCalls(VkDevice device, PFN_vkGetDeviceProcAddr next);

// This check's stand-in for a device command, or null.
PFN_vkVoidFunction deviceEntry(const char* name);

// The hazards recorded in the submissions' command buffers, one line each.
std::vector<std::string> hazardsIn(uint32_t count, const VkSubmitInfo* submits);

} // namespace launch_hazards
