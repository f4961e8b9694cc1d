// The one cost table behind every estimate of a frame's time on a
// ray-tracing GPU: what penumbra-capture --profile and the benchmarks print,
// and the frame probe's GPU models (tests/support/frame_probe.cpp). Plain
// constexpr data and arithmetic, no Vulkan: the probe (a layer) includes it
// alone.
//
// A pass's time is its work, counted by the counting build (WORK_* kinds),
// priced three ways and added (no overlap assumed, which errs on the slow
// side):
//   - issue: vector instructions per unit of counted work (kInstructions),
//     times the counts, over the GPU's lanes x clock;
//   - texture: trilinear 3D reads, two bilinear lookups each, at
//     kTextureEfficiency of the texture units' peak;
//   - traversal hand-offs: procedural candidates (intersection and any-hit
//     programs called from the traversal hardware), traced way only.
#pragma once

namespace gpu_costs {

// Vector (VALU) instructions a lane issues per execution of each piece of the
// programs, as RADV (Mesa 25) compiles them for NAVI22 (RX 6700 XT, wave32),
// from compiled variants of the programs (tools/cost_variants/cost_variants.py:
// the piece removed, the difference divided by the copies the compiler made
// of its place). Static counts: a branch is priced whole, as a wave pays it
// when any of its lanes takes it. Scalar instructions (SALU, a fifth to a half
// of the programs) run beside the lanes and are not priced.
struct ProgramInstructions {
    // The march of the main render and the volume trace, per sample:
    double sampleStep;     // every sample: the step, the loop, the opacity test
    double boundLookup;    // each bound lookup (brick maxima, noise floor, shadow maxima), its address and decision
    double mediumRead;     // a sample read past its bounds: the reads' addresses, the noise's erosion
    double denseSample;    // a sample with density: its attenuation, the light's reach test
    double shadowRead;     // a lit sample's light terms: the shadow read, the four lobes, two exps
    double cellMarch;      // each occupied cell a ray marches (a walked cell or an any-hit call): the set-up
    double gridStep;       // a step of the walk through the grid (nextOccupiedCell)
    double glowStep;       // a step of the light's glow that it evaluates (within reach)
    double pixel;          // the main render per pixel beyond its marches: both eyes' rays, sky, backdrop, tone
    // The cell pass, per unit the counting build counts (WORK_CELL_*):
    double voxel;            // a voxel made: its position, the waves, the base, the store, the occupancy
    double tubeTest;         // a tube tested at a voxel (WORK_CELL_TUBES): ripple, sway, distance; outside it
    double tubeInside;       // a voxel inside one tube's reach: its root and power (per tube and voxel)
    double voxelShape;       // the embedded shape: its coordinates and read (one density read)
    double frameTest;        // a square frame tested at a voxel (WORK_CELL_FRAMES): rotation, the tests
    double figureLookup;     // the heightfield figure at a voxel (WORK_CELL_FIGURE): coordinates and read
    double voxelBrickMaxima; // the brick maxima's update, in registers (frames that make the bounds)
    double cellProvenEmpty;  // a cell proven empty (WORK_CELLS_PROVEN_EMPTY): 512 stores of 0, zero maxima
    // Each exp, pow, sqrt, sin, cos counted beyond its one instruction: RDNA
    // issues transcendentals at a quarter rate (NVIDIA's special-function
    // units, 16 of an SM's 128 lanes, work beside the others: fewer).
    double specialFunctionExtra;
    // The light's glow passes over the steps beyond its reach, adding up the
    // points of those before the stretch it evaluates (WORK_GLOW_STEPS_REPLAYED):
    double glowReplayStep;  // one such addition and its loop
    // A march sample tested against its cell's settled blocks (WORK_BLOCK_CHECKS):
    // its block's bit. A sample of a settled block goes no further.
    double blockCheck;
};

inline constexpr ProgramInstructions kInstructions = {
    /*sampleStep*/ 18,   // 281 for a whole sample with its march's set-up, less density, dense part, set-up
    /*boundLookup*/ 42.7, // 128 for the three lookups and their decisions (the brick's alone 57)
    /*mediumRead*/ 17,   // 145 for the density on all paths, less the lookups
    /*denseSample*/ 5,   // 97 for a sample with medium, less its light terms
    /*shadowRead*/ 94,
    /*cellMarch*/ 22,
    /*gridStep*/ 61,     // not re-derived since: removing the walk's loop now drops its set-up with it
    /*glowStep*/ 91,     // the loop's body alone (153 was the loop removed with the set-up it feeds)
    /*pixel*/ 656,       // the eyes take turns in one loop: 70 before it, 2 x 224 in it, 32 after, and
                         // 2 x 53 for each eye's stretch of the light's reach
    // The cell pass as cut (cell.rgen: ingredients decided per cell before
    // any voxel, the brick maxima in registers): cost_variants.py --program
    // "cell pass". The removals do not add up (each also frees registers), so
    // a voxel's own count is the voxel with all of them removed at once.
    /*voxel*/ 71,        // 370 for a whole voxel with every ingredient (once each, statically)
    /*tubeTest*/ 8.7,         // six copies: the tubes' loop unrolled
    /*tubeInside*/ 16.4,
    /*voxelShape*/ 72,
    /*frameTest*/ 110,        // the frames' loop kept a loop: one copy
    /*figureLookup*/ 39,
    /*voxelBrickMaxima*/ 29,  // was 740 as a dynamically indexed array
    /*cellProvenEmpty*/ 2189, // the branch 145, then 4 a store of its loop (kept a loop) 511 times more
    /*specialFunctionExtra*/ 3,
    /*glowReplayStep*/ 4,
    /*blockCheck*/ 30,
};

// A GPU class, from published figures of one card.
struct GpuModel {
    const char* gpuClass;            // high-end, mid-range
    const char* card;
    double lanes;                    // FP32 lanes: SMs (or CUs) x lanes each
    double clockHz;                  // boost clock
    double bilinearTexelsPerSecond;  // texture units x clock
    double candidatesPerSecond;      // procedural candidates handed back from traversal
    double frameStateNs;             // the per-frame state pass (a launch: the state, the cell pass's factors)
    double compositeNsPerPixel;
    double bottomBuildNs, topBuildNs; // the traced way's builds of 262,144 boxes
};

// RTX 4090: 128 SMs x 128 lanes at 2.52 GHz (41.3 T lane-instructions a
// second), 512 texture units (1.29 T bilinear texels a second). RTX 3060: 28 SMs
// x 128 lanes at 1.777 GHz (6.37 T), 112 texture units (199 G). Candidates 10 G
// and 3 G a second, builds as a GPU's builder makes them, state and composite
// as before.
inline constexpr GpuModel kHighEnd = {"high-end", "RTX 4090", 128 * 128, 2.52e9, 512 * 2.52e9, 10e9,
                                      5'000, 0.03, 300'000, 20'000};
inline constexpr GpuModel kMidRange = {"mid-range", "RTX 3060", 28 * 128, 1.777e9, 112 * 1.777e9, 3e9,
                                       10'000, 0.1, 1'000'000, 50'000};
// Entry-level: this many times mid-range (the 5 to 10 of small RT GPUs and
// recent laptops' integrated ones).
inline constexpr double kEntryLevelFactor = 7.0;
// Incoherent rays reach this share of the texture units' peak.
inline constexpr double kTextureEfficiency = 0.6;

// One pass's work in one frame, as the counting build counts it.
struct PassWork {
    double invocations = 0;
    double candidates = 0;      // intersection calls (traced way)
    double samples = 0;         // march samples
    double mediumReads = 0;     // samples read past their bounds (WORK_READS_MEDIUM)
    double denseSamples = 0;
    double shadowReads = 0;     // lit samples' shadow reads (the glow's are priced in its steps)
    double boundLookups = 0;
    double cellMarches = 0;     // occupied cells walked, or any-hit calls
    double gridSteps = 0;
    double glowSteps = 0;
    double reads = 0;           // every trilinear 3D read
    double specialFunctions = 0;
    double pixels = 0;          // main render
    // Cell pass, as counted per lane (a wave whose lanes differ pays more):
    // voxels made, tube and square-frame tests, voxels inside a tube (its
    // roots), shape and figure evaluations, voxels updating the brick maxima,
    // cells proven empty.
    double voxels = 0, tubeTests = 0, tubeInsides = 0, voxelsShape = 0, frameTests = 0, figureLookups = 0,
           voxelsBrickMaxima = 0, cellsProvenEmpty = 0;
    double glowReplays = 0;     // glow steps passed over whose points are added up
    double blockChecks = 0; // march samples tested against their cell's settled blocks
};

constexpr double instructions(const PassWork& w, const ProgramInstructions& i = kInstructions) {
    return w.samples * i.sampleStep + w.boundLookups * i.boundLookup + w.mediumReads * i.mediumRead +
           w.denseSamples * i.denseSample + w.shadowReads * i.shadowRead + w.cellMarches * i.cellMarch +
           w.gridSteps * i.gridStep + w.glowSteps * i.glowStep + w.pixels * i.pixel + w.voxels * i.voxel +
           w.tubeTests * i.tubeTest + w.tubeInsides * i.tubeInside + w.voxelsShape * i.voxelShape +
           w.frameTests * i.frameTest + w.figureLookups * i.figureLookup + w.voxelsBrickMaxima * i.voxelBrickMaxima +
           w.cellsProvenEmpty * i.cellProvenEmpty + w.specialFunctions * i.specialFunctionExtra +
           w.glowReplays * i.glowReplayStep + w.blockChecks * i.blockCheck;
}

// The three terms of a pass's time, in milliseconds.
struct PassTime {
    double issueMs, textureMs, candidateMs;
    constexpr double totalMs() const { return issueMs + textureMs + candidateMs; }
};

constexpr PassTime passTime(const PassWork& w, const GpuModel& g) {
    return {1e3 * instructions(w) / (g.lanes * g.clockHz),
            1e3 * w.reads * 2.0 / (g.bilinearTexelsPerSecond * kTextureEfficiency),
            1e3 * w.candidates / g.candidatesPerSecond};
}

constexpr double passMs(const PassWork& w, const GpuModel& g) { return passTime(w, g).totalMs(); }

// The frame the GPU models are made from: the heaviest moment, T = 140 s, at
// 1920x1080 with the bound skips (the demo's setting on a ray-tracing GPU;
// the frame probe's models charge the same frame with and without them unless
// told otherwise), counted by the counting build of the cut passes
// (penumbra-capture --time 140 --profile --bound-skips on, and --way walk).
// The cell pass's and the volume trace's counts are the same at any picture
// size and either way; the main render's marches, like the volume trace's,
// pass over the blocks and cells the medium bounds pass settles.
inline constexpr double kReferencePixels = 1920.0 * 1080.0;
inline constexpr double kCellInvocations = 64.0 * 64.0 * 64.0;
inline constexpr double kVolumeTraceInvocations = 64.0 * 64.0 * 64.0;
// The cell pass skips the figure where its start-up flags show the cell's
// lookups read only zeros, and takes its sines and cosines from the state pass.
inline constexpr PassWork kReferenceCell = {.invocations = kCellInvocations,
                                            .boundLookups = 71'304'136,
                                            .reads = 4'471'296,
                                            .specialFunctions = 9'351'084,
                                            .voxels = 109'701'632,
                                            .tubeTests = 7'181'824,
                                            .tubeInsides = 4'675'542,
                                            .voxelsShape = 2'882'560,
                                            .frameTests = 9'553'917,
                                            .figureLookups = 1'589'760,
                                            .voxelsBrickMaxima = 109'701'632,
                                            .cellsProvenEmpty = 47'883};
// The volume trace traces 161,920 of its 262,144 texels (the others no read
// weights). The marches settle blocks of voxels before their samples (the
// medium bounds pass, whose lookups count with the cell pass's). The main
// render's glow, the same both ways, evaluates 140,674,380 of its 238,344,373
// steps, replays 22,333,355 of the others and reads the shadow volume
// 113,630,166 times: priced in its steps, so not among the shadow reads here
// (the lit samples' light terms).
inline constexpr PassWork kReferenceVolumeTraceTraced = {.invocations = kVolumeTraceInvocations,
                                                         .candidates = 4'007'200,
                                                         .samples = 14'820'634,
                                                         .mediumReads = 13'245'131,
                                                         .denseSamples = 11'711'326,
                                                         .boundLookups = 9'867'530,
                                                         .cellMarches = 4'001'064,
                                                         .reads = 38'925'442,
                                                         .specialFunctions = 161'920,
                                                         .blockChecks = 2'868'295};
inline constexpr PassWork kReferenceVolumeTraceWalk = {.invocations = kVolumeTraceInvocations,
                                                       .samples = 14'820'634,
                                                       .mediumReads = 13'245'131,
                                                       .denseSamples = 11'711'326,
                                                       .boundLookups = 9'867'530,
                                                       .cellMarches = 4'001'064,
                                                       .gridSteps = 4'653'513,
                                                       .reads = 38'925'442,
                                                       .specialFunctions = 161'920,
                                                       .blockChecks = 2'868'295};
inline constexpr PassWork kReferenceMainTraced = {.invocations = kReferencePixels,
                                                  .candidates = 235'892'093,
                                                  .samples = 937'572'465,
                                                  .mediumReads = 884'127'562,
                                                  .denseSamples = 800'783'962,
                                                  .shadowReads = 382'885'256,
                                                  .boundLookups = 240'325'122,
                                                  .cellMarches = 235'891'838,
                                                  .glowSteps = 140'674'380,
                                                  .reads = 3'113'249'129,
                                                  .specialFunctions = 3'754'278'812,
                                                  .pixels = kReferencePixels,
                                                  .glowReplays = 22'333'355,
                                                  .blockChecks = 108'672'610};
inline constexpr PassWork kReferenceMainWalk = {.invocations = kReferencePixels,
                                                .samples = 937'572'477,
                                                .mediumReads = 884'127'572,
                                                .denseSamples = 800'783'972,
                                                .shadowReads = 382'885'258,
                                                .boundLookups = 240'325'122,
                                                .cellMarches = 235'891'844,
                                                .gridSteps = 288'651'747,
                                                .glowSteps = 140'674'380,
                                                .reads = 3'113'249'161,
                                                .specialFunctions = 3'754'278'836,
                                                .pixels = kReferencePixels,
                                                .glowReplays = 22'333'355,
                                                .blockChecks = 108'672'612};

// Nanoseconds per invocation of each pass, by way, and per build, on one GPU
// model: the reference frame's passes over their invocations. What the frame
// probe's GPU models charge each launch.
struct InvocationCosts {
    double frameState, cell, volumeTraceTraced, volumeTraceWalk, mainTraced, mainWalk, composite; // ns each
    double bottomBuild, topBuild;                                                                  // ns a build
};

constexpr InvocationCosts invocationCosts(const GpuModel& g) {
    return {g.frameStateNs,
            1e6 * passMs(kReferenceCell, g) / kCellInvocations,
            1e6 * passMs(kReferenceVolumeTraceTraced, g) / kVolumeTraceInvocations,
            1e6 * passMs(kReferenceVolumeTraceWalk, g) / kVolumeTraceInvocations,
            1e6 * passMs(kReferenceMainTraced, g) / kReferencePixels,
            1e6 * passMs(kReferenceMainWalk, g) / kReferencePixels,
            g.compositeNsPerPixel,
            g.bottomBuildNs,
            g.topBuildNs};
}

constexpr InvocationCosts scaled(const InvocationCosts& c, double f) {
    return {c.frameState * f, c.cell * f, c.volumeTraceTraced * f, c.volumeTraceWalk * f, c.mainTraced * f,
            c.mainWalk * f, c.composite * f, c.bottomBuild * f, c.topBuild * f};
}

// The frame probe's classes of ray-tracing GPU (PENUMBRA_PROBE_GPU): the two
// models, entry-level at kEntryLevelFactor times mid-range, and a GPU that
// holds the exact picture at 60 Hz with room to spare (a quarter of the
// high-end's costs).
struct GpuClass {
    const char* name;
    InvocationCosts costs;
};
inline constexpr GpuClass kGpuClasses[] = {
    {"exact-capable", scaled(invocationCosts(kHighEnd), 1.0 / 4.0)},
    {"high-end", invocationCosts(kHighEnd)},
    {"mid-range", invocationCosts(kMidRange)},
    {"entry-level", scaled(invocationCosts(kMidRange), kEntryLevelFactor)},
};

// A whole frame of a picture step of that many walked pixels' cost (its pixels
// times its cost share), one way, in milliseconds: the main render scales with
// them; the composite runs over the 1920x1080 picture shown, and the rest does
// not scale either.
constexpr double frameMs(const InvocationCosts& c, double pixels, bool traced) {
    const double ns = c.frameState + kCellInvocations * c.cell +
                      kVolumeTraceInvocations * (traced ? c.volumeTraceTraced : c.volumeTraceWalk) +
                      pixels * (traced ? c.mainTraced : c.mainWalk) + kReferencePixels * c.composite +
                      (traced ? c.bottomBuild + c.topBuild : 0.0);
    return ns / 1e6;
}

} // namespace gpu_costs
