/*
 * Gives access to the SPIR-V modules of the counting build, which are linked into the executable
 * as bytes between a start and an end symbol.
 */
#include "counting_programs.h"

// C linkage keeps the symbol names unmangled, as the linked data spells them.
#define DECLARE_BLOB(name) extern "C" const unsigned char name[], name##_end[];
DECLARE_BLOB(countingNoiseVolume)
DECLARE_BLOB(countingCell)
DECLARE_BLOB(countingMainRender)
DECLARE_BLOB(countingCellIntersection)
DECLARE_BLOB(countingRenderAnyHit)
DECLARE_BLOB(countingEmptyClosestHit)
DECLARE_BLOB(countingEmptyMiss)
DECLARE_BLOB(countingVolumeTrace)
DECLARE_BLOB(countingVolumeAnyHit)
DECLARE_BLOB(countingFrameState)
DECLARE_BLOB(countingComposite)
DECLARE_BLOB(countingMediumBounds)
DECLARE_BLOB(countingShadowBounds)
DECLARE_BLOB(countingCoarseRender)
DECLARE_BLOB(countingResolve)
DECLARE_BLOB(countingVolumeIntersection)
#undef DECLARE_BLOB

const CountingPrograms& countingPrograms() {
// The end symbol minus the start symbol is the module's size in bytes, not in 32-bit words.
#define MODULE(name) SpirvModule{reinterpret_cast<const uint32_t*>(name), static_cast<size_t>(name##_end - name)}
    // Filled once, on the first call. The entries are positional, so their order must follow
    // CountingPrograms.
    static const CountingPrograms modules = {
        MODULE(countingNoiseVolume),      MODULE(countingCell),          MODULE(countingMainRender),
        MODULE(countingCellIntersection), MODULE(countingRenderAnyHit),  MODULE(countingEmptyClosestHit),
        MODULE(countingEmptyMiss),        MODULE(countingVolumeTrace),   MODULE(countingVolumeAnyHit),
        MODULE(countingFrameState),       MODULE(countingComposite),     MODULE(countingMediumBounds),
        MODULE(countingShadowBounds),     MODULE(countingCoarseRender),  MODULE(countingResolve),
        MODULE(countingVolumeIntersection),
    };
#undef MODULE
    return modules;
}
