// The interval march through one cell: the work both ways of visiting the cells
// share (the any-hit programs, called by traversal, and the grid walk). A
// program includes common.glsl with the USES_* names the march reads first.
#ifndef PENUMBRA_MEDIUM_MARCH_GLSL
#define PENUMBRA_MEDIUM_MARCH_GLSL

#if defined(USES_FRAME_UNIFORMS) && defined(USES_VOLUME_SAMPLERS)

// Beyond this optical depth the shadow volume stores 1.0 anyway: a shadow ray
// may stop there.
const float SATURATED_DEPTH = 32.0;

// What the medium bounds pass settled of one cell for this frame: which of its
// 64 blocks of 2^3 voxels may hold density (none: every sample of the cell is
// 0). Without the bound skips nothing is settled.
struct CellSettling {
    uvec2 liveBlocks; // bit x + 4y + 16(z & 1) of word z / 2: block (x, y, z) may hold density
    uint cellWord;    // the cell's index, with SAMPLE_LOOKUPS_BIT where the samples of live
                      // blocks look up their own bounds
};

const uint ALL_LIVE = 0xffffffffu;

// Both facts a sample needs besides the blocks ride in one word, kept across
// the cell's march in place of the cell's first block and a lane mask (the
// main render's VGPR peak and, on wave64 families, the resolve's SGPR peak
// lie inside the march); each sample makes them again from it. The index has
// 18 bits (CELL_GRID^3 cells).
const uint SAMPLE_LOOKUPS_BIT = 0x80000000u;

CellSettling cellSettling(uint cellIndex) {
    CellSettling c;
    c.liveBlocks = uvec2(ALL_LIVE);
    c.cellWord = cellIndex;
    if (frame.boundSkips != 0u) {
        uvec3 words = cellSettleWords(cellIndex);
        c.liveBlocks = words.xy;
        if ((words.z & CELL_SAMPLE_LOOKUPS) != 0u) c.cellWord |= SAMPLE_LOOKUPS_BIT;
    }
    return c;
}

bool sampleLookups(CellSettling c) {
    return (c.cellWord & SAMPLE_LOOKUPS_BIT) != 0u;
}

// The first block of the cell: its index's three 6-bit coordinates, times
// the blocks per cell (the lookups bit lies above them).
ivec3 firstBlockOfCell(CellSettling c) {
    ivec3 cell = ivec3(c.cellWord, c.cellWord / uint(CELL_GRID), c.cellWord / uint(CELL_GRID * CELL_GRID)) &
                 (CELL_GRID - 1);
    return cell * SETTLE_BLOCKS_PER_CELL;
}

bool settledWhole(CellSettling c) {
    return c.liveBlocks == uvec2(0u);
}

// The density at a sample of the cell: 0 without a read in a settled block.
// The sample lies in the cell's box, give or take its rounding, and so in the
// block its coordinates fall in (multiplying by a power of two is exact), or
// a block at the cell's side for one that strays out of the box: the bounds
// pass settled each block for every sample within a sixteenth of a texel of
// it. Samples of live blocks look up their own bounds where the pass says so.
float settledDensity(CellSettling c, vec3 u, float T) {
    // The block's bit is made for every sample (integers, no read) and tested
    // in one branch with whether the cell has settled blocks at all: one
    // level of branching fewer inside the march, whose lane masks cost
    // registers on wave64 families.
    bool checked = c.liveBlocks != uvec2(ALL_LIVE);
    COUNT_WORK_IF(checked, WORK_BLOCK_CHECKS, 1);
    ivec3 block = ivec3(floor(u * float(SETTLE_BLOCK_GRID)));
    ivec3 s = clamp(block - firstBlockOfCell(c), ivec3(0), ivec3(SETTLE_BLOCKS_PER_CELL - 1));
    uint word = s.z < 2 ? c.liveBlocks.x : c.liveBlocks.y;
    if (checked && ((word >> uint(s.x + 4 * s.y + 16 * (s.z & 1))) & 1u) == 0u) {
        COUNT_WORK_ITEMS(WORK_SAMPLES_UNREAD, 1);
        return 0.0;
    }
    return mediumDensityWithin(u, T, sampleLookups(c));
}

// Adds the optical depth of the medium along [tEnter, tExit] of cell cellIndex
// to A: a shadow ray of the volume trace. A cell settled whole adds 0.
float opticalDepthCellMarch(float tEnter, float tExit, vec3 o, vec3 d, uint cellIndex, float A) {
    float T = frame.demoTime;
    CellSettling settling = cellSettling(cellIndex);
    if (settledWhole(settling)) {
        COUNT_WORK_ITEMS(WORK_CELLS_SETTLED, 1);
        return A;
    }
    IntervalMarch march = beginIntervalMarch(tEnter, tExit, o, d);
    for (int i = 0; i < march.n; ++i) {
        COUNT_WORK_ITEMS(WORK_MARCH_SAMPLES, 1);
        A = fma(settledDensity(settling, march.u, T), march.s, A);
        advanceIntervalMarch(march);
    }
    return A;
}

#ifdef USES_SCENE_STATE
const float SCATTERING_WEIGHT = 1.2;      // in-scattered light per unit of density x length
const float EXTINCTION_WEIGHT = 0.02;     // absorption exponent per unit of density x length
const float OPAQUE_TRANSMITTANCE = 0.005; // at or below this the ray is treated as blocked
const float LIGHT_DISTANCE_BIAS = 0.001;  // keeps the light direction finite at the light
const float SHADOW_DEPTH_SCALE = 32.0;    // shadow volume value -> optical depth to the light
const float FOUR_PI = 12.566371;
const float FORWARD_LOBE = 0.7;
const float BACKWARD_LOBE = -0.3;

// Henyey-Greenstein phase function. The max() only guards the square root; m is
// never negative for |g| < 1.
precise float henyeyGreenstein(float g, float mu) {
    precise float m = 1.0 + g * g - 2.0 * g * mu;
    return (1.0 - g * g) / (FOUR_PI * m * sqrt(max(m, 0.0)));
}

// A forward and a backward lobe, both scaled by the octave factor; added, not averaged.
precise float phasePair(float a, float mu) {
    return henyeyGreenstein(FORWARD_LOBE * a, mu) + henyeyGreenstein(BACKWARD_LOBE * a, mu);
}

// x^4 as the square of the square.
precise float pow4(float x) {
    precise float x2 = x * x;
    return x2 * x2;
}

// Light that reaches a sample and is scattered along the ray: two octaves, each
// with its factor a applied to the lobes, the shadow attenuation and its weight.
precise float lightArriving(float mu, float shadow, float intensity) {
    precise float light = 0.0;
    precise float a = 1.0;
    for (int octave = 0; octave < 2; ++octave) {
        light += phasePair(a, mu) * exp(-SHADOW_DEPTH_SCALE * shadow * a) * a * intensity;
        a *= 0.75;
    }
    return light;
}

// Marches [tEnter, tExit] of one cell for a camera or reflection ray and
// updates x (in-scattered light, a plain sum) and y (transmittance, a plain
// product). Returns true when the transmittance has
// fallen to the opaque threshold; the remaining samples are then skipped.
// Neither quantity is weighted by the other, so the result does not depend on
// the order in which traversal reports the cells.
//
// A cell settled whole changes neither; like a march of its samples, all 0, it
// reports the ray opaque only where it already was (a traced ray's later
// cells after an accepted hit).
bool radianceCellMarch(float tEnter, float tExit, vec3 o, vec3 d, uint cellIndex, inout precise float x,
                       inout precise float y) {
    float T = frame.demoTime;
    vec3 Lp = scene.lightPosition;
    float intensity = scene.lightIntensity;

    // Both cases end at one test, so that no answer of either is a lane mask
    // kept through the samples (wave64 families are short of SGPRs there): a
    // march of at least two samples that stops once the ray is opaque ends
    // with the ray translucent, and the test then says false.
    CellSettling settling = cellSettling(cellIndex);
    if (settledWhole(settling)) {
        COUNT_WORK_ITEMS(WORK_CELLS_SETTLED, 1);
    } else {
        IntervalMarch march = beginIntervalMarch(tEnter, tExit, o, d);
        for (int i = 0; i < march.n; ++i) {
            COUNT_WORK_ITEMS(WORK_MARCH_SAMPLES, 1);
            float rho = settledDensity(settling, march.u, T);
            // A sample without medium changes nothing: its attenuation is exp(0) = 1
            // and its light term is multiplied by 0. Skipped, reads and all.
            if (rho != 0.0) {
                precise float sigma = rho * march.s;
                y = y * exp(-EXTINCTION_WEIGHT * sigma);

                // Back from medium coordinates to the world, for the light terms.
                precise vec3 q = (march.u - 0.5) * 350.0;
                precise vec3 w = Lp - q;
                // No light arrives from farther than 140 units (the shadow volume's
                // reach): there the light term is multiplied by 0 and is skipped,
                // well beyond it without even the distance.
                if (!beyondLightReach(w)) {
                    precise float r = length(w) + LIGHT_DISTANCE_BIAS;
                    precise float falloff = 1.0 - min(pow4(r * C140), 1.0);
                    if (falloff != 0.0) {
                        COUNT_WORK_ITEMS(WORK_READS_SHADOW, 1);
                        COUNT_WORK_IF(scene.volumeLighting == 0.0, WORK_IDLE_READS_UNLIT, 1);
                        float h = textureLod(volumeSamplers[SLOT_SHADOW], shadowVolumeCoord(q, Lp), 0.0).r;
                        precise vec3 l = w / r;
                        float mu = dot(d, l);
                        x = x + (lightArriving(mu, h, intensity) * falloff) * (sigma * SCATTERING_WEIGHT);
                    }
                }
            }

            if (y <= OPAQUE_TRANSMITTANCE) {
                return true;
            }
            advanceIntervalMarch(march);
        }
    }
    return y <= OPAQUE_TRANSMITTANCE;
}
#endif // USES_SCENE_STATE
#endif // USES_FRAME_UNIFORMS && USES_VOLUME_SAMPLERS
#endif
