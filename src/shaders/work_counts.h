// The work counters of the counting build of the GPU programs (compiled with
// COUNT_WORK), shared by C++ and GLSL like shared.h: set and binding of the
// counter buffer, and the pass and kind indices of its totals.
#ifndef PENUMBRA_WORK_COUNTS_H
#define PENUMBRA_WORK_COUNTS_H
// A descriptor set of its own, never part of the demo's pipeline; per pass and
// kind a 64-bit total as two words (low, high).
#define WORK_COUNTER_SET 1
#define WORK_COUNTER_BINDING 0

#define WORK_PASS_NOISE_VOLUME 0
#define WORK_PASS_FRAME_STATE 1
#define WORK_PASS_CELL 2
#define WORK_PASS_VOLUME_TRACE 3
#define WORK_PASS_MAIN_RENDER 4
#define WORK_PASS_COMPOSITE 5
#define WORK_PASS_COUNT 6

#define WORK_PRIMARY_RAYS 0
#define WORK_REFLECTION_RAYS 1
#define WORK_VOLUME_RAYS 2
#define WORK_INTERSECTION_CALLS 3
#define WORK_ANY_HIT_CALLS 4
#define WORK_MARCH_SAMPLES 5
#define WORK_READS_MEDIUM 6
#define WORK_READS_NOISE 7
#define WORK_READS_SHADOW 8
#define WORK_READS_HEIGHTFIELD 9
#define WORK_READS_DENSITY 10
#define WORK_GLOW_STEPS 11
#define WORK_EXP 12
#define WORK_POW 13
#define WORK_SQRT 14
#define WORK_SIN 15
#define WORK_COS 16
#define WORK_GRID_STEPS 17
#define WORK_OCCUPIED_CELLS 18
// Reads spent on work that contributes exactly nothing, by cause (each counted
// in the pass that spends them; a subset of the reads above):
// medium samples whose medium read is 0 (the one read spent on them);
#define WORK_IDLE_READS_EMPTY_MEDIUM 19
// medium samples whose density the noise erodes to 0: at the first noise read
// or before it (the reads they spent: two, or one where the noise's bounds
// decided after the medium read), or only after it (three, or two where the
// fine noise's bound decided);
#define WORK_IDLE_READS_ERODED 20
#define WORK_IDLE_READS_ERODED_FINE 21
// glow steps whose shadow read is at or below the glow's threshold;
#define WORK_IDLE_READS_GLOW 22
// the light terms' shadow reads while the medium's lighting level is 0, which
// discards them;
#define WORK_IDLE_READS_UNLIT 23
// cell-pass reads of the stored volumes that return 0 (they cannot raise d).
#define WORK_IDLE_READS_CELL 24
// Pixels whose rendered colour the composite multiplies by exactly 0.
#define WORK_DISCARDED_PIXELS 25
// Loads of the bounds tables (brick maxima, noise floors, shadow maxima); the
// medium samples the bounds show to be 0 before any read; the medium samples
// whose density is above 0 (their three reads all needed).
#define WORK_BOUND_LOOKUPS 26
#define WORK_SAMPLES_UNREAD 27
#define WORK_DENSE_SAMPLES 28
// Cell pass: the voxels whose value it evaluates (a cell whose cuts prove it
// empty stores its zeros and evaluates none), and per evaluated voxel the
// ingredients evaluated there: one per tube, per square frame tested, per
// figure lookup (the embedded shape counts as its density reads).
#define WORK_CELL_VOXELS 29
#define WORK_CELL_TUBES 30
#define WORK_CELL_FRAMES 31
#define WORK_CELL_FIGURE 32
#define WORK_CELLS_PROVEN_EMPTY 33
// Pixels of a resolved picture that trace their own rays (the coarse samples
// around them disagree).
#define WORK_RETRACED_PIXELS 34
// Glow steps passed over, outside the stretch of the light's reach (the
// glow steps above are those evaluated), and of them those before the
// stretch, whose points the march still adds up.
#define WORK_GLOW_STEPS_PASSED 35
#define WORK_GLOW_STEPS_REPLAYED 36
// The glow's shadow reads (a subset of the shadow reads above; the others
// are the lit medium samples' light terms).
#define WORK_READS_SHADOW_GLOW 37
// Cells a march passes over whole, their bricks all settled by the medium
// bounds pass; march samples tested against their cell's settled bricks (a
// settled one's sample is counted with WORK_SAMPLES_UNREAD).
#define WORK_CELLS_SETTLED 38
#define WORK_BLOCK_CHECKS 39
#define WORK_KIND_COUNT 40

#endif
