/* The embedded assets and GPU programs, as constant data. Each blob gets a start
   and an end symbol; sizes are checked against the expected ones at start-up. */
#if defined(_WIN32)
#define CONST_SECTION .section .rdata,"dr"
#else
#define CONST_SECTION .section .rodata
#endif

#define EMBED(name, file) \
    .global name; .global name##_end; .balign 64; name: .incbin file; name##_end:

    CONST_SECTION
EMBED(embeddedSoundtrack, "soundtrack.mp3")
EMBED(embeddedOverlay00, "overlay00.rgba")
EMBED(embeddedOverlay01, "overlay01.rgba")
EMBED(embeddedOverlay02, "overlay02.rgba")
EMBED(embeddedOverlay03, "overlay03.rgba")
EMBED(embeddedOverlay04, "overlay04.rgba")
EMBED(embeddedOverlay05, "overlay05.rgba")
EMBED(embeddedOverlay06, "overlay06.rgba")
EMBED(embeddedOverlay07, "overlay07.rgba")
EMBED(embeddedOverlay08, "overlay08.rgba")
EMBED(embeddedOverlay09, "overlay09.rgba")
EMBED(embeddedOverlay10, "overlay10.rgba")
EMBED(embeddedOverlay11, "overlay11.rgba")
EMBED(embeddedOverlay12, "overlay12.rgba")
EMBED(embeddedDensity, "density.r8")
EMBED(embeddedHeightmaps, "heightmaps.r8")
EMBED(spirvNoiseVolume, "noise_volume.rgen.spv")
EMBED(spirvCell, "cell.rgen.spv")
EMBED(spirvMainRender, "main_render.rgen.spv")
EMBED(spirvCellIntersection, "cell.rint.spv")
EMBED(spirvRenderAnyHit, "render.rahit.spv")
EMBED(spirvEmptyClosestHit, "empty.rchit.spv")
EMBED(spirvEmptyMiss, "empty.rmiss.spv")
EMBED(spirvVolumeTrace, "volume_trace.rgen.spv")
EMBED(spirvVolumeAnyHit, "volume_trace.rahit.spv")
EMBED(spirvFrameState, "frame_state.rgen.spv")
EMBED(spirvComposite, "composite.rgen.spv")
EMBED(spirvMediumBounds, "medium_bounds.rgen.spv")
EMBED(spirvShadowBounds, "shadow_bounds.rgen.spv")
EMBED(spirvCoarseRender, "coarse_render.rgen.spv")
EMBED(spirvResolve, "resolve.rgen.spv")

#if defined(__ELF__)
    .section .note.GNU-stack,"",%progbits
#endif
