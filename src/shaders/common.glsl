// Definitions shared by the GPU programs. A program defines the USES_* names it
// needs before including this file, so that it declares only the bindings it uses.
//
// Rounding: every multiply whose result reaches an add or subtract is `precise`
// on both sides (NoContraction), so that no driver fuses the pair on its own and
// the programs round as their CPU references do; fused steps are written fma().
// A unit test checks the compiled modules for unprotected pairs.
#extension GL_EXT_scalar_block_layout : require

#include "shared.h"
#include "work_counts.h"

const float C350 = 0.0028571428;     // nearest float to 1/350: world units -> medium coordinates
const float C140 = 0.007142857;      // nearest float to 1/140: half-width of the light's box
const float BEAT = 0.44;             // seconds per beat of the soundtrack
const float STEPS_PER_UNIT = 1.0971428; // 384/350: one march step per 350/384 world units
const float CELL_SIZE = 5.46875;     // 350 / 64: edge of a cell of the grid, world units

#ifdef USES_FRAME_UNIFORMS
layout(set = 0, binding = BINDING_FRAME_UNIFORMS, scalar) uniform FrameUniformsBlock {
    FrameUniforms frame;
};
#endif

#ifdef USES_SCENE_STATE
#ifdef WRITES_SCENE_STATE
layout(set = 0, binding = BINDING_SCENE_STATE, scalar) buffer SceneStateBlock {
    SceneState scene;
};
#else
layout(set = 0, binding = BINDING_SCENE_STATE, scalar) readonly buffer SceneStateBlock {
    SceneState scene;
};
#endif
#endif

#ifdef USES_CELL_AABBS
layout(set = 0, binding = BINDING_CELL_AABBS, scalar) readonly buffer CellAabbBlock {
    CellAabb cellAabbs[];
};
#endif

#ifdef USES_VOLUME_IMAGES
layout(set = 0, binding = BINDING_VOLUME_IMAGES, r8) uniform writeonly image3D volumeImages[VOLUME_SLOT_COUNT];
#endif

#ifdef USES_VOLUME_SAMPLERS
layout(set = 0, binding = BINDING_VOLUME_SAMPLERS) uniform sampler3D volumeSamplers[VOLUME_SLOT_COUNT];
#endif

#ifdef USES_OVERLAY_SAMPLERS
layout(set = 0, binding = BINDING_OVERLAY_SAMPLERS) uniform sampler2D overlaySamplers[OVERLAY_COUNT];
#endif

#ifdef USES_COARSE_SAMPLES
layout(set = 0, binding = BINDING_COARSE_SAMPLES, scalar) buffer CoarseSampleBlock {
    CoarseSample coarseSamples[];
};
#endif

#ifdef USES_TLAS
layout(set = 0, binding = BINDING_TLAS) uniform accelerationStructureEXT sceneTlas;
#endif

// Work counting, in the counting build only (COUNT_WORK, with COUNTED_PASS
// naming the pass a program belongs to). An invocation tallies its work in
// private counters and adds them to the frame's totals once, when it ends;
// the transcendental functions are wrapped so that each evaluation counts.
// The plain build compiles none of this.
#ifdef COUNT_WORK
layout(set = WORK_COUNTER_SET, binding = WORK_COUNTER_BINDING, std430) buffer WorkCounterBlock {
    uint workTotals[];
};
uint workTally[WORK_KIND_COUNT] = uint[WORK_KIND_COUNT](0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u);

#define COUNT_WORK_ITEMS(kind, n) workTally[kind] += uint(n)
// Counts n items of kind where cond holds; the plain build evaluates nothing.
#define COUNT_WORK_IF(cond, kind, n) if (cond) workTally[kind] += uint(n)

// 64-bit totals from 32-bit atomics: whoever wraps the low word carries one.
void flushWorkTally() {
    for (int k = 0; k < WORK_KIND_COUNT; ++k) {
        uint n = workTally[k];
        if (n != 0u) {
            uint at = 2u * uint(COUNTED_PASS * WORK_KIND_COUNT + k);
            uint before = atomicAdd(workTotals[at], n);
            if (before + n < before) {
                atomicAdd(workTotals[at + 1u], 1u);
            }
            workTally[k] = 0u;
        }
    }
}

// Adds n items of kind to the frame's totals at once, with no private tally:
// for the cell intersection program, one kind per call. (Lavapipe returned 0
// for its tally once the tally held more than 29 kinds.)
void addWorkNow(int kind, uint n) {
    uint at = 2u * uint(COUNTED_PASS * WORK_KIND_COUNT + kind);
    uint before = atomicAdd(workTotals[at], n);
    if (before + n < before) {
        atomicAdd(workTotals[at + 1u], 1u);
    }
}
#define COUNT_WORK_NOW(kind, n) addWorkNow(kind, uint(n))

float countedExp(float x) { workTally[WORK_EXP] += 1u; return exp(x); }
float countedPow(float x, float y) { workTally[WORK_POW] += 1u; return pow(x, y); }
float countedSqrt(float x) { workTally[WORK_SQRT] += 1u; return sqrt(x); }
float countedSin(float x) { workTally[WORK_SIN] += 1u; return sin(x); }
float countedCos(float x) { workTally[WORK_COS] += 1u; return cos(x); }
float countedLength(vec2 v) { workTally[WORK_SQRT] += 1u; return length(v); }
float countedLength(vec3 v) { workTally[WORK_SQRT] += 1u; return length(v); }
#define exp countedExp
#define pow countedPow
#define sqrt countedSqrt
#define sin countedSin
#define cos countedCos
#define length countedLength
#else
#define COUNT_WORK_ITEMS(kind, n)
#define COUNT_WORK_NOW(kind, n)
#define COUNT_WORK_IF(cond, kind, n)
#define flushWorkTally()
#endif

// Small arithmetic written out so that the driver neither fuses nor reorders it:
// the programs round exactly as their host-side references do.
precise float floorMod(float x, float y) {
    return x - y * floor(x / y);
}
precise vec3 floorMod(vec3 x, vec3 y) {
    return x - y * floor(x / y);
}
// mix(a, b, k) in the form a + (b - a) k.
precise float blend(float a, float b, float k) {
    return a + (b - a) * k;
}
precise vec3 blend(vec3 a, vec3 b, float k) {
    return a + (b - a) * k;
}
// Dot product summed x, then y, then z.
precise float dot3(vec3 a, vec3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
precise vec3 normalize3(vec3 v) {
    return v / sqrt(dot3(v, v));
}

// Where in the beat we are: rises from 0 to 0.44 and restarts at T = 0.22 + 0.44 n.
precise float beatPhase(float T) {
    return floorMod(T - 0.22, BEAT);
}

// Entry and exit distance of a ray through an axis-aligned box. Returns false on
// a miss; a ray that starts inside the box enters at 0.
//
// On an axis the ray runs parallel to (a zero or denormal direction component)
// the slab test is explicit and half-open: the ray lies in the slab when
// boxMin <= o < boxMax, so a ray in a grid plane belongs to exactly one of the
// two cells sharing it (the one the walk's floor() picks), and a zero-size box
// is never hit. The plain slab arithmetic would compute inf * 0 = NaN there,
// which GPUs may assume never happens. Other axes keep their exact arithmetic.
const float PARALLEL_SLAB_FAR = 3.0e38; // stands in for an unbounded slab's distances
const float SMALLEST_NORMAL = 1.17549435e-38;

bool rayBoxInterval(vec3 o, vec3 d, vec3 boxMin, vec3 boxMax, out float entry, out float exitDistance) {
    bvec3 parallel = lessThan(abs(d), vec3(SMALLEST_NORMAL));
    precise vec3 inv = vec3(1.0) / mix(d, vec3(1.0), parallel);
    precise vec3 t1 = inv * (boxMin - o);
    precise vec3 t2 = inv * (boxMax - o);
    bvec3 aboveMin = greaterThanEqual(o, boxMin);
    bvec3 belowMax = lessThan(o, boxMax);
    bvec3 inSlab = bvec3(aboveMin.x && belowMax.x, aboveMin.y && belowMax.y, aboveMin.z && belowMax.z);
    vec3 parallelNear = mix(vec3(PARALLEL_SLAB_FAR), vec3(-PARALLEL_SLAB_FAR), inSlab);
    vec3 nearT = mix(min(t2, t1), parallelNear, parallel);
    vec3 farT = mix(max(t2, t1), -parallelNear, parallel);
    float tNear = max(nearT.x, max(nearT.y, nearT.z));
    float tFar = min(farT.x, min(farT.y, farT.z));
    bool inside = all(greaterThanEqual(o, boxMin)) && all(lessThanEqual(o, boxMax));
    entry = inside ? 0.0 : (tFar > max(tNear, 0.0) ? tNear : -1.0);
    exitDistance = tFar;
    return !(entry < 0.0 || tFar <= entry);
}

// Samples to take through [tEnter, tExit]: one per 350/384 world units, 2 to 64.
int marchStepCount(float tEnter, float tExit) {
    precise float L = tExit - tEnter;
    return clamp(int(abs(L) * STEPS_PER_UNIT), 2, 64);
}

// The interval march: n samples at the midpoints of n equal sub-intervals,
// in medium-volume coordinates.
struct IntervalMarch {
    int n;        // number of samples
    float s;      // signed step length, world units
    vec3 delta;   // world step
    vec3 u;       // current sample, medium-volume coordinates
};

IntervalMarch beginIntervalMarch(float tEnter, float tExit, vec3 o, vec3 d) {
    precise IntervalMarch m;
    m.n = marchStepCount(tEnter, tExit);
    m.s = (tExit - tEnter) / float(m.n);
    m.delta = d * m.s;
    precise vec3 firstSample = o + d * tEnter + m.delta * 0.5;
    m.u = fma(firstSample, vec3(C350), vec3(0.5));
    return m;
}

void advanceIntervalMarch(inout IntervalMarch m) {
    m.u = fma(m.delta, vec3(C350), m.u);
}

// World point -> ShadowVolume coordinates (the box of half-width 140 around the light).
precise vec3 shadowVolumeCoord(vec3 p, vec3 lightPosition) {
    return (p - lightPosition) * C140 * 0.5 + 0.5;
}

// True where an offset w from the light certainly lies beyond the light's
// 140-unit reach, where every light falloff is exactly 0. The bound, 141.4
// squared, leaves a margin of 1 %: far more than the rounding of the sum here
// and of the driver's length(), so no point that a falloff would still light is
// ever taken for one beyond reach. Lets the callers skip the square root there.
const float BEYOND_LIGHT_REACH_SQUARED = 20000.0;
bool beyondLightReach(vec3 w) {
    return dot3(w, w) >= BEYOND_LIGHT_REACH_SQUARED;
}

// The glow's steps that beyondLightReach can keep: of the n steps of a ray
// through the light's box, sampled at P_i (P_0 the first, then P_i =
// P_{i-1} + s, rounded at each addition), the stretch of indices [x, y]
// (y < x: none) outside which every P_i certainly lies beyond reach. Solved
// for the exact points P_0 + i s against a ball a margin wider than the
// reach's: the additions round each coordinate by at most 2^-24 of its size,
// which inside the box is at most |L| + 141.5 per axis, so the 127 additions
// of a march move P_i by less than 1.4e-5 (|L| + 141.5) (the length, over
// three axes); REACH_STEPS_SLACK covers the rounding of the solution here
// (relative to P_0, whose offset from L is under 250, a few thousandths at
// most) and of beyondLightReach's own sum. Steps outside the stretch add 0 to
// the glow: it skips them.
const float LIGHT_REACH_RADIUS = 141.4214;   // the square root of BEYOND_LIGHT_REACH_SQUARED, rounded up
const float REACH_STEPS_SLACK = 0.5;         // world units
const float REACH_STEPS_ROUNDING = 1.4e-5;   // of |L| + 141.5, world units
ivec2 glowReachSteps(vec3 firstPoint, vec3 s, int n, vec3 lightPosition) {
    vec3 bigL = abs(lightPosition);
    float radius = LIGHT_REACH_RADIUS + REACH_STEPS_SLACK +
                   REACH_STEPS_ROUNDING * (max(bigL.x, max(bigL.y, bigL.z)) + 141.5);
    precise vec3 w = firstPoint - lightPosition;
    precise float a = dot3(s, s);
    precise float nearest = -dot3(w, s) / a;  // index of the closest approach to L
    precise vec3 closest = w + s * nearest;
    precise float chordSquared = radius * radius - dot3(closest, closest);
    if (!(chordSquared > 0.0)) {
        return ivec2(0, -1);
    }
    precise float halfChord = sqrt(chordSquared / a);
    // The steps are at least 3 units apart and |w| < 250: both ends lie well
    // within the range of an int.
    int first = max(int(ceil(nearest - halfChord)), 0);
    int last = min(int(floor(nearest + halfChord)), n - 1);
    return ivec2(first, last);
}

// The point of step i: the first point with the step added i times, rounded
// at each addition as the march rounds it (no closed form rounds alike).
precise vec3 replayGlowSteps(vec3 firstPoint, vec3 s, int i) {
    precise vec3 P = firstPoint;
    for (int k = 0; k < i; ++k) {
        P = P + s;
    }
    return P;
}

// Byte i (0 the lowest) of a word: the bounds tables hold bytes four to a word.
uint byteOfWord(uint word, uint i) {
    return (word >> (8u * i)) & 0xffu;
}

// Index of a brick of the medium volume (BRICK_GRID per axis), x fastest.
uint brickIndexOf(ivec3 brick) {
    return uint(brick.x + BRICK_GRID * brick.y + BRICK_GRID * BRICK_GRID * brick.z);
}

// The medium march reads the bounds; a test program may read them alone.
#if defined(USES_VOLUME_SAMPLERS) && defined(USES_FRAME_UNIFORMS) && !defined(USES_MEDIUM_BOUNDS)
#define USES_MEDIUM_BOUNDS
#endif

#if defined(USES_MEDIUM_BOUNDS) || defined(USES_NOISE_FLOORS)
layout(set = 0, binding = BINDING_NOISE_FLOORS, std430) readonly buffer NoiseFloorBlock {
    uint noiseFloors[];
};

// Byte i of the floors buffer (floors, then the window minima: shared.h).
uint noiseFloorByte(uint i) {
    return byteOfWord(noiseFloors[i >> 2u], i & 3u);
}

// A value, in 255ths, that a linear read of the repeating noise volume at
// coordinate v does not fall below: the entry of its half-texel stretch of
// texel coordinates (medium_bounds.h; a sample within 1/64 texel of a
// stretch's edge may take either entry).
uint noiseFloorAt(vec3 v) {
    precise vec3 c = fract(v) * float(NOISE_SIZE) - 0.5;
    ivec3 j = ivec3(floor(c * float(NOISE_FLOOR_PER_TEXEL))) & (NOISE_FLOOR_GRID - 1);
    uint index = uint(j.x + NOISE_FLOOR_GRID * j.y + NOISE_FLOOR_GRID * NOISE_FLOOR_GRID * j.z);
    return noiseFloorByte(index);
}

// How far beyond the exact texel coordinates of a block's corner the window
// of its noise reads starts (and ends beyond its far corner): far more than
// the samples stray from the block's box by their rounding (a few thousandths
// of a texel of the fine noise) and the rounding here.
const float NOISE_WINDOW_MARGIN = 1.0 / 16.0; // texels
// The least floor of the noise reads of every sample of a block of voxels
// whose noise coordinates start at vLow (its lowest corner, drifted): from the
// window table at tableFirst (shared.h), whose windows hold the entries of a
// block's span of texel coordinates (half a texel of the coarse noise, two of
// the fine) widened by the margin on both sides, wherever it starts.
uint noiseWindowLeast(vec3 vLow, uint tableFirst) {
    precise vec3 c = fract(vLow) * float(NOISE_SIZE) - (0.5 + NOISE_WINDOW_MARGIN);
    ivec3 j = ivec3(floor(c * float(NOISE_FLOOR_PER_TEXEL))) & (NOISE_FLOOR_GRID - 1);
    uint index = uint(j.x + NOISE_FLOOR_GRID * j.y + NOISE_FLOOR_GRID * NOISE_FLOOR_GRID * j.z);
    return noiseFloorByte(tableFirst + index);
}

// A linear read of 8-bit texels is a weighted mean of them with weights that
// add up to 1, so it lies between the smallest and the largest; half a step
// of 8 bits either way allows for the filter's own rounding of the result.
const float FILTER_ROUNDING = 0.5;
float byteBoundAbove(uint b) { return (float(b) + FILTER_ROUNDING) / 255.0; }
float byteBoundBelow(uint b) { return (float(b) - FILTER_ROUNDING) / 255.0; }

// True where the density is certainly 0 for a medium value of at most aHigh
// and noise values of at least bLow (coarse) and eLow (fine): either the
// coarse noise takes all the medium, or the fine noise takes what it leaves.
// Rounding to nearest is monotonic, so the bounds hold through the subtraction
// and the fused step of mediumDensity. Where the coarse noise leaves
// cHigh = aHigh - bLow > 0, the fine noise's test alone decides.
bool fineNoiseTakesTheRest(float cHigh, float eLow) {
    return fma(-eLow, 0.8, cHigh) < 0.0;
}
bool densityZeroWithin(float aHigh, float bLow, float eLow) {
    precise float cHigh = aHigh - bLow;
    return aHigh <= bLow || fineNoiseTakesTheRest(cHigh, eLow);
}
#endif

#ifdef USES_MEDIUM_BOUNDS
layout(set = 0, binding = BINDING_BRICK_MEDIUM_BOUNDS, std430) readonly buffer BrickMediumBoundBlock {
    uint brickMediumBounds[];
};

// The medium bounds pass's words for cell cellIndex (shared.h): which of its
// blocks may hold density, and its flags.
uvec3 cellSettleWords(uint cellIndex) {
    uint first = uint(CELL_SETTLE_WORDS_FIRST) + uint(CELL_SETTLE_WORDS) * cellIndex;
    return uvec3(brickMediumBounds[first], brickMediumBounds[first + 1u], brickMediumBounds[first + 2u]);
}

// Largest stored medium value, in 255ths, that a linear read at medium
// coordinate u can weight (u inside the cube, give or take rounding). The read
// weights voxels floor(c) and floor(c) + 1 on each axis, c = 512 u - 0.5,
// after the driver has moved c by up to a sixteenth of a voxel: only within
// that (and our own rounding) of the brick's outer half voxel does it reach a
// neighbour, on that side only; near an edge or a corner, several.
const float BRICK_REACH = 0.5 + BOUND_FOOTPRINT_MARGIN; // voxels
uint mediumBoundAt(vec3 u) {
    precise vec3 p = u * float(MEDIUM_SIZE);
    ivec3 brick = clamp(ivec3(floor(p * (1.0 / float(BRICK_VOXELS)))), ivec3(0), ivec3(BRICK_GRID - 1));
    precise vec3 inBrick = p - vec3(brick * BRICK_VOXELS);
    uint first = brickIndexOf(brick) * uint(BRICK_FACE_WORDS);
    uvec2 words = uvec2(brickMediumBounds[first], brickMediumBounds[first + 1u]);
    uint bound = byteOfWord(words.x, uint(BRICK_OWN));
    int sidesReached = 0;
    for (int axis = 0; axis < 3; ++axis) {
        int low = BRICK_FACE_NEG_X + 2 * axis;
        int high = low + 1;
        if (inBrick[axis] < BRICK_REACH) {
            bound = max(bound, byteOfWord(words[low / 4], uint(low % 4)));
            ++sidesReached;
        }
        if (inBrick[axis] > float(BRICK_VOXELS) - BRICK_REACH) {
            bound = max(bound, byteOfWord(words[high / 4], uint(high % 4)));
            ++sidesReached;
        }
    }
    return sidesReached > 1 ? max(bound, byteOfWord(words.y, uint(BRICK_AROUND % 4))) : bound;
}


#ifdef USES_SHADOW_BOUNDS
// Per texel of the shadow volume, the largest values a read near it can weight
// (the shadow bounds pass, after the volume trace; layout in shared.h).
layout(set = 0, binding = BINDING_SHADOW_BRICK_MAXIMA, std430) readonly buffer ShadowBrickMaximaBlock {
    uint shadowBrickMaxima[];
};

// Largest stored value, in 255ths, that a read of the shadow volume at
// coordinate s can weight. The read weights texels floor(c) and floor(c) + 1
// on each axis, c = 64 s - 0.5, after the driver has moved c by up to a
// sixteenth of a texel: clear of whole numbers (by that and our rounding)
// those two, else one either side.
uint shadowBoundAt(vec3 s) {
    precise vec3 c = s * float(SHADOW_SIZE) - 0.5;
    vec3 f = fract(c);
    ivec3 first = ivec3(floor(c));
    bool clear = all(greaterThanEqual(f, vec3(BOUND_FOOTPRINT_MARGIN))) &&
                 all(lessThanEqual(f, vec3(1.0 - BOUND_FOOTPRINT_MARGIN))) &&
                 all(greaterThanEqual(first, ivec3(0))) && all(lessThan(first, ivec3(SHADOW_SIZE - 1)));
    ivec3 k = clear ? first : clamp(ivec3(floor(c + 0.5)), ivec3(0), ivec3(SHADOW_SIZE - 1));
    uint index = uint(k.x + SHADOW_SIZE * (k.y + SHADOW_SIZE * k.z));
    if (clear) index += uint(SHADOW_SIZE * SHADOW_SIZE * SHADOW_SIZE);
    return byteOfWord(shadowBrickMaxima[index >> 2u], index & 3u);
}

// True where no read of the shadow volume at coordinate s can exceed threshold.
bool shadowAtMostAt(vec3 s, float threshold) {
    COUNT_WORK_ITEMS(WORK_BOUND_LOOKUPS, 1);
    return byteBoundAbove(shadowBoundAt(s)) <= threshold;
}
#endif
#endif // USES_MEDIUM_BOUNDS

#if defined(USES_VOLUME_SAMPLERS) && defined(USES_FRAME_UNIFORMS)
// Past this gap between the medium read and the coarse noise's floor the fine
// noise is read first: tuned on the counts at the benchmark's moments.
const float FINE_NOISE_FIRST_GAP = 0.03;

// The noise floors of a sample without bounds: below every value read (the
// volumes are 8-bit unorm, in [0, 1]).
const float NO_FLOOR = -1.0;

// The medium value a less the coarse noise b, then less 0.8 of the fine noise e
// (a fused step), neither below 0.
precise float erodedDensity(float a, float b, float e) {
    precise float c = max(a - b, 0.0);
    return max(fma(-e, 0.8, c), 0.0);
}

// Density of the medium at medium-volume coordinate u: the cell pass's medium,
// eroded by two drifting copies of the tiling noise. The noise only ever takes
// density away, so where nothing is left to erode the result is 0 without the
// remaining reads (the callers treat any zero alike, whatever its sign). The
// bounds of the medium's brick and of the noise at the two drifted points
// decide first, before any read, and then again with each value read in
// place of its bound. Without them (bounded false) the floors stay below any
// value and nothing is settled before it is read: the same density.
float mediumDensityWithin(vec3 u, float T, bool bounded) {
    precise vec3 drift = u - vec3(0.08) * T;
    precise vec3 fineDrift = 4.0 * u - vec3(0.04, 0.04, 0.01) * T;

    // Without bounds the floors stay at NO_FLOOR, below any value: the tests
    // against them then settle nothing, and they are made without asking
    // again whether the sample is bounded (which would keep that lane mask
    // live through the reads; byteBoundBelow is never NO_FLOOR).
    float bLow = NO_FLOOR;
    float eLow = NO_FLOOR;
    if (bounded) {
        COUNT_WORK_ITEMS(WORK_BOUND_LOOKUPS, 1);
        uint mediumBound = mediumBoundAt(u);
        if (mediumBound == 0u) {
            // Every texel the read could weight is 0.
            COUNT_WORK_ITEMS(WORK_SAMPLES_UNREAD, 1);
            return 0.0;
        }
        COUNT_WORK_ITEMS(WORK_BOUND_LOOKUPS, 2);
        bLow = byteBoundBelow(noiseFloorAt(drift));
        eLow = byteBoundBelow(noiseFloorAt(fineDrift));
        if (densityZeroWithin(byteBoundAbove(mediumBound), bLow, eLow)) {
            COUNT_WORK_ITEMS(WORK_SAMPLES_UNREAD, 1);
            return 0.0;
        }
    }

    COUNT_WORK_ITEMS(WORK_READS_MEDIUM, 1);
    float a = textureLod(volumeSamplers[SLOT_MEDIUM], u, 0.0).r;
    // Each test that settles the sample is folded into one branch with the
    // one before it, where both return 0: every nested branch keeps a lane
    // mask live through the reads after it.
    COUNT_WORK_IF(a == 0.0, WORK_IDLE_READS_EMPTY_MEDIUM, 1);
    COUNT_WORK_IF(a != 0.0 && densityZeroWithin(a, bLow, eLow), WORK_IDLE_READS_ERODED, 1);
    if (a == 0.0 || densityZeroWithin(a, bLow, eLow)) {
        return 0.0;
    }
    // Which noise to read next: where the coarse noise would have to rise well
    // above its floor to take all the medium, the fine noise is the likelier
    // to settle it (either order gives the same density).
    precise float coarseGap = a - bLow;
    if (bLow != NO_FLOOR && coarseGap > FINE_NOISE_FIRST_GAP) {
        COUNT_WORK_ITEMS(WORK_READS_NOISE, 1);
        float e = textureLod(volumeSamplers[SLOT_NOISE], fineDrift, 0.0).r;
        // The gap is above 0, so a > bLow: densityZeroWithin(a, bLow, e) is
        // the fine noise's test alone (one lane mask fewer kept over the read).
        if (fineNoiseTakesTheRest(coarseGap, e)) {
            COUNT_WORK_ITEMS(WORK_IDLE_READS_ERODED_FINE, 2);
            return 0.0;
        }
        COUNT_WORK_ITEMS(WORK_READS_NOISE, 1);
        float b = textureLod(volumeSamplers[SLOT_NOISE], drift, 0.0).r;
        COUNT_WORK_IF(a <= b, WORK_IDLE_READS_ERODED, 3);
        COUNT_WORK_IF(a > b && erodedDensity(a, b, e) == 0.0, WORK_IDLE_READS_ERODED_FINE, 3);
        COUNT_WORK_IF(erodedDensity(a, b, e) != 0.0, WORK_DENSE_SAMPLES, 1);
        return erodedDensity(a, b, e);
    }
    COUNT_WORK_ITEMS(WORK_READS_NOISE, 1);
    float b = textureLod(volumeSamplers[SLOT_NOISE], drift, 0.0).r;
    // densityZeroWithin(a, b, eLow) holds where c = max(a - b, 0) is 0 (a <= b).
    precise float c = max(a - b, 0.0);
    COUNT_WORK_IF(c == 0.0, WORK_IDLE_READS_ERODED, 2);
    COUNT_WORK_IF(c != 0.0 && densityZeroWithin(a, b, eLow), WORK_IDLE_READS_ERODED_FINE, 2);
    if (densityZeroWithin(a, b, eLow)) {
        return 0.0;
    }
    COUNT_WORK_ITEMS(WORK_READS_NOISE, 1);
    float e = textureLod(volumeSamplers[SLOT_NOISE], fineDrift, 0.0).r;
    COUNT_WORK_IF(erodedDensity(a, b, e) == 0.0, WORK_IDLE_READS_ERODED_FINE, 3);
    COUNT_WORK_IF(erodedDensity(a, b, e) != 0.0, WORK_DENSE_SAMPLES, 1);
    return erodedDensity(a, b, e);
}

// The density with the bounds the frame asks for (frame.boundSkips).
float mediumDensity(vec3 u, float T) {
    return mediumDensityWithin(u, T, frame.boundSkips != 0u);
}
#endif
