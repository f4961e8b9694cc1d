/* The counting build of the GPU programs (compiled with COUNT_WORK), for the
   work counts of --profile and the benchmark. Only the tools link this. */
#if defined(_WIN32)
#define CONST_SECTION .section .rdata,"dr"
#else
#define CONST_SECTION .section .rodata
#endif

#define EMBED(name, file) \
    .global name; .global name##_end; .balign 64; name: .incbin file; name##_end:

    CONST_SECTION
EMBED(countingNoiseVolume, "noise_volume.rgen.spv")
EMBED(countingCell, "cell.rgen.spv")
EMBED(countingMainRender, "main_render.rgen.spv")
EMBED(countingCellIntersection, "cell.rint.spv")
EMBED(countingRenderAnyHit, "render.rahit.spv")
EMBED(countingEmptyClosestHit, "empty.rchit.spv")
EMBED(countingEmptyMiss, "empty.rmiss.spv")
EMBED(countingVolumeTrace, "volume_trace.rgen.spv")
EMBED(countingVolumeAnyHit, "volume_trace.rahit.spv")
EMBED(countingFrameState, "frame_state.rgen.spv")
EMBED(countingComposite, "composite.rgen.spv")
EMBED(countingMediumBounds, "medium_bounds.rgen.spv")
EMBED(countingShadowBounds, "shadow_bounds.rgen.spv")
EMBED(countingCoarseRender, "coarse_render.rgen.spv")
EMBED(countingResolve, "resolve.rgen.spv")
EMBED(countingVolumeIntersection, "cell.volume.rint.spv")

#if defined(__ELF__)
    .section .note.GNU-stack,"",%progbits
#endif
