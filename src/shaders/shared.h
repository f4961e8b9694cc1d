// Everything the host and the GPU programs exchange: binding numbers, image slots,
// buffer layouts, payloads and hit attributes. Included by C++ and by GLSL; the
// C++ side pins every size and offset with static_assert.
#ifndef PENUMBRA_SHARED_H
#define PENUMBRA_SHARED_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
namespace gpu_shared {
struct Vec3 { float x, y, z; };
struct Mat3 { Vec3 col[3]; }; // three columns, 12-byte column stride (scalar layout)
using uint = uint32_t;
#define SHARED_VEC3 Vec3
#define SHARED_MAT3 Mat3
#define SHARED_UINT uint
#else
#define SHARED_VEC3 vec3
#define SHARED_MAT3 mat3
#define SHARED_UINT uint
#endif

// Descriptor set 0.
#define BINDING_TLAS 0
#define BINDING_FRAME_UNIFORMS 1
#define BINDING_CELL_AABBS 2
#define BINDING_VOLUME_IMAGES 3
#define BINDING_VOLUME_SAMPLERS 4
#define BINDING_SCENE_STATE 5
#define BINDING_FINAL_IMAGE 6
#define BINDING_OVERLAY_IMAGES 7
#define BINDING_OVERLAY_SAMPLERS 8
#define BINDING_DENSITY_IMAGE 9
#define BINDING_DENSITY_SAMPLER 10
#define BINDING_RENDER_TARGET 11
#define BINDING_DENSITY_FREE_CELLS 12
#define BINDING_NOISE_FLOORS 13
#define BINDING_BRICK_FACE_MAXIMA 14
#define BINDING_BRICK_MEDIUM_BOUNDS 15
#define BINDING_SHADOW_BRICK_MAXIMA 16
#define BINDING_COARSE_SAMPLES 17
#define BINDING_CELL_TERMS 18
#define BINDING_COUNT 19

// Flags per cell in the buffer of binding 12, made once at start-up from the
// embedded density volume: no voxel of the cell reads a non-zero density texel
// (so the cell pass need not read it); and so whatever the voxel's height.
#define CELL_DENSITY_FREE 1u
#define CELL_DENSITY_FREE_ANY_Y 2u
#define CELL_DENSITY_FREE_WOBBLE 4u // free wherever the wobble (up to 0.2 of the cube in y) moves the reads
// Bits CELL_FIGURE_FREE_FIRST + f of the same words, made at start-up from the
// heightfield volumes: no figure lookup of the cell's voxels in pose f (the
// central figure's or a copy's) can read a non-zero texel.
#define CELL_FIGURE_FREE_FIRST 8

// Bounds that let a medium sample skip reads whose density can only be 0.
// The medium volume is cut into bricks of 4^3 voxels (8 per cell). Each frame
// the cell pass writes, per brick, the largest stored value of its voxels and
// of each of its six faces (BrickFaceMaxima, binding 14: two words per brick,
// bytes in BRICK_* order); the medium bounds pass then writes, per brick, the
// brick's own largest value, per face the largest value a linear read from
// inside the brick can weight beyond that face, and the largest it can weight
// beyond any face, edge or corner (BrickMediumBounds, binding 15: two words per
// brick, the same byte order, then BRICK_AROUND). NoiseFloors (binding 13,
// made at start-up) holds, per stretch of half a texel of noise texel
// coordinates, a value no linear read there falls below: a byte per entry,
// four to a word, x fastest (medium_bounds.h).
#define BRICK_VOXELS 4
#define BRICK_GRID 128 // bricks per axis of the medium volume
#define BRICK_OWN 0
#define BRICK_FACE_NEG_X 1
#define BRICK_FACE_POS_X 2
#define BRICK_FACE_NEG_Y 3
#define BRICK_FACE_POS_Y 4
#define BRICK_FACE_NEG_Z 5
#define BRICK_FACE_POS_Z 6
#define BRICK_AROUND 7 // BrickMediumBounds only: the largest value beyond any face, edge or corner
#define BRICK_FACE_WORDS 2 // words per brick in BrickFaceMaxima
// How far, in texels, a linear read's coordinate may lie from where a bound's
// lookup takes it to be: a driver may move it by 1/16 (Vulkan's least
// subTexelPrecisionBits is 4), and the lookup's own rounding adds under 1/64.
#define BOUND_FOOTPRINT_MARGIN (5.0 / 64.0)
// ShadowBrickMaxima (binding 16), rewritten every frame after the volume
// trace: two tables of a byte per shadow-volume texel k (x fastest, four to a
// word): the largest stored value of texels k - 1 to k + 1 on each axis, then
// of texels k and k + 1 (the shadow bounds pass).
#define NOISE_FLOOR_PER_TEXEL 2
#define NOISE_FLOOR_GRID 256 // NOISE_SIZE x NOISE_FLOOR_PER_TEXEL entries per axis
// Blocks of 2^3 voxels (4 per cell edge) settled before their samples are
// marched. After its floors, NoiseFloors holds two tables of the least floor
// over a window of entries, for a block's coarse and fine noise reads: entry
// j (NOISE_FLOOR_GRID per axis, x fastest, a byte each, four to a word) is the
// least floor of entries j to j + window - 1 (wrapping) on each axis. Then,
// per cell, the medium bounds pass writes into BrickMediumBounds after the
// bricks' records CELL_SETTLE_WORDS words (CELL_SETTLE_WORDS_FIRST on, cells x
// fastest): bit x + 4y + 16(z - 2w) of word w set where block (x, y, z) of
// the cell may hold density, then a word of flags: CELL_SAMPLE_LOOKUPS where
// the samples of its live blocks look their own bounds up. Words of all ones
// (the bounds of no frame) settle nothing whole.
#define SETTLE_BLOCK_VOXELS 2
#define SETTLE_BLOCKS_PER_CELL 4 // per axis
#define SETTLE_BLOCK_GRID 256    // per axis of the medium volume
#define NOISE_WINDOW_COARSE 3 // entries of a block's coarse reads, margins and all
#define NOISE_WINDOW_FINE 6   // entries of a block's fine reads
#define NOISE_WINDOW_COARSE_FIRST (NOISE_FLOOR_GRID * NOISE_FLOOR_GRID * NOISE_FLOOR_GRID) // bytes
#define NOISE_WINDOW_FINE_FIRST (2 * NOISE_WINDOW_COARSE_FIRST)
#define NOISE_FLOOR_BYTES (3 * NOISE_WINDOW_COARSE_FIRST)
#define CELL_SETTLE_WORDS_FIRST (BRICK_GRID * BRICK_GRID * BRICK_GRID * BRICK_FACE_WORDS)
#define CELL_SETTLE_WORDS 3
#define CELL_SAMPLE_LOOKUPS 1u

// VolumeSet slots (bindings 3 and 4).
#define SLOT_MEDIUM 0
#define SLOT_NOISE 1
#define SLOT_SHADOW 2
#define SLOT_HEIGHTFIELD_FIRST 3
#define HEIGHTFIELD_COUNT 16
#define VOLUME_SLOT_COUNT 19
#define OVERLAY_COUNT 13

// Grid and volume sizes.
#define CELL_GRID 64         // cells per axis of the world cube
#define VOXELS_PER_CELL 8    // voxels per cell edge in the medium volume
#define MEDIUM_SIZE 512
#define NOISE_SIZE 128
#define SHADOW_SIZE 64
#define HEIGHTFIELD_SIZE 72

// CellTerms (binding 18), rewritten every frame by the per-frame state pass
// (one invocation per voxel coordinate) and read by the cell pass: the
// medium's factors that depend on one coordinate of a voxel, CELL_AXIS_TERMS
// floats per coordinate v = 0 .. MEDIUM_SIZE - 1 (CELL_TERM_* in order, then
// the six tubes' sways), then CELL_FRAME_TERMS floats that are the same for
// every voxel (the tubes' centres, x and z; the square frames' slices, as
// whole floats, cosines, sines and brightnesses).
#define CELL_TERM_WAVE_X 0
#define CELL_TERM_WAVE_Z 1
#define CELL_TERM_WAVE_Y 2
#define CELL_TERM_FINE_X 3
#define CELL_TERM_FINE_Z 4
#define CELL_TERM_FINE_Y 5
#define CELL_TERM_WOBBLE_X 6
#define CELL_TERM_WOBBLE_Z 7
#define CELL_TERM_TUBE_RIPPLE 8
#define CELL_TERM_TUBE_SWAY_FIRST 9
#define CELL_AXIS_TERMS 15
#define CELL_FRAME_TUBE_CENTRE_FIRST 0      // 2 per tube
#define CELL_FRAME_SQUARE_SLICE_FIRST 12    // 1 per square frame, and so on
#define CELL_FRAME_SQUARE_COS_FIRST 18
#define CELL_FRAME_SQUARE_SIN_FIRST 24
#define CELL_FRAME_SQUARE_BRIGHTNESS_FIRST 30
#define CELL_FRAME_TERMS 36
#define CELL_TERM_FLOATS (MEDIUM_SIZE * CELL_AXIS_TERMS + CELL_FRAME_TERMS)
#define SCREEN_WIDTH 1920
#define SCREEN_HEIGHT 1080

// How the main render and the volume trace visit the medium's cells
// (FrameUniforms::cellWay): a trace call through the acceleration structures,
// or a walk of the cell grid, for which no structure is built.
#define CELL_WAY_TRACED 0
#define CELL_WAY_WALK 1

// The resolved picture: the main render marches the medium on a grid coarser by
// FrameUniforms::coarseFactor per axis (CoarseSamples, binding 17: a
// CoarseSample per coarse pixel, rows of pictureWidth / factor), then every
// pixel of the picture takes the medium from its four nearest coarse samples,
// or traces its own where their pictures differ by more than
// RESOLVE_THRESHOLD in any channel (tone-mapped, 0 to 1). A picture resolved
// by factor f has a width and a height that f divides.
#define COARSE_FACTOR_NONE 0u // every pixel traced: the exact main render
#define COARSE_FACTOR_MAX 3u
#define RESOLVE_THRESHOLD (16.0 / 255.0)
// CoarseSample::reflected[e].transmittance where the eye's coarse ray misses the floor.
#define NO_REFLECTION (-1.0)
// RenderTarget's alpha says how the medium of a pixel was had: 1 where its own
// rays were traced (every pixel of the exact main render, a resolve's
// re-traced ones), this where it came from the coarse samples. The composite
// reads the colour alone.
#define RESOLVED_PIXEL_ALPHA 0.0

// Host-filled every frame; the GPU programs read demoTime, cellWay, boundSkips,
// coarseFactor, uncutPasses and the picture's size.
struct FrameUniforms {
    float demoTime;
    float deltaTime;
    SHARED_UINT frameIndex;
    SHARED_UINT cellWay;      // CELL_WAY_TRACED or CELL_WAY_WALK
    SHARED_UINT boundSkips;   // 1: the medium samples and the glow skip the reads their bounds show idle
    SHARED_UINT coarseFactor; // COARSE_FACTOR_NONE, or 2 to COARSE_FACTOR_MAX: the picture is resolved
    SHARED_UINT uncutPasses;  // 1: the cell pass and the volume trace skip none of the work their
                              // cuts would (0 in the demo; the same bytes where read, as the tests check)
    // The main render's picture, the top-left part of RenderTarget (filled by
    // the frame's recording): the composite, over all of FinalImage, reads it
    // scaled to FinalImage's size when it is smaller.
    SHARED_UINT pictureWidth;
    SHARED_UINT pictureHeight;
};

// Written once per frame by the per-frame state pass (scalar layout, 112 bytes).
struct SceneState {
    SHARED_VEC3 cameraPosition;
    float spare;
    SHARED_MAT3 cameraBasis; // columns: right, up, forward
    SHARED_VEC3 lightPosition;
    float focalLength;
    float volumeAmbient;
    float backgroundLevel;
    float volumeLighting;
    float exposure;
    SHARED_VEC3 fixedVectorA;
    SHARED_VEC3 fixedVectorB;
    float lightIntensity;
};

// One box per cell, in the layout the bottom-level build reads.
struct CellAabb {
    SHARED_VEC3 minCorner;
    SHARED_VEC3 maxCorner;
};

struct RadiancePayload {
    float inScattered;
    float transmittance;
};

// What the medium gives one coarse pixel's rays, per eye (0 the left one): along
// the eye's ray, and along its mirrored ray from the floor.
struct CoarseSample {
    RadiancePayload primary[2];
    RadiancePayload reflected[2];
};

struct OpticalDepthPayload {
    float opticalDepth;
};

struct CellHitAttributes {
    float tEnter;
    float tExit;
};

#ifdef __cplusplus
static_assert(CELL_TERM_TUBE_SWAY_FIRST + 6 == CELL_AXIS_TERMS, "six tubes' sways end a coordinate's terms");
static_assert(CELL_FRAME_SQUARE_SLICE_FIRST == 2 * 6 && CELL_FRAME_SQUARE_BRIGHTNESS_FIRST + 6 == CELL_FRAME_TERMS,
              "six tubes' centres, then four terms of six square frames");
static_assert(sizeof(FrameUniforms) == 36);
static_assert(offsetof(FrameUniforms, demoTime) == 0);
static_assert(offsetof(FrameUniforms, deltaTime) == 4);
static_assert(offsetof(FrameUniforms, frameIndex) == 8);
static_assert(offsetof(FrameUniforms, cellWay) == 12);
static_assert(offsetof(FrameUniforms, boundSkips) == 16);
static_assert(offsetof(FrameUniforms, coarseFactor) == 20);
static_assert(offsetof(FrameUniforms, uncutPasses) == 24);
static_assert(offsetof(FrameUniforms, pictureWidth) == 28);
static_assert(offsetof(FrameUniforms, pictureHeight) == 32);

static_assert(sizeof(Mat3) == 36);
static_assert(sizeof(SceneState) == 112);
static_assert(offsetof(SceneState, cameraPosition) == 0);
static_assert(offsetof(SceneState, spare) == 12);
static_assert(offsetof(SceneState, cameraBasis) == 16);
static_assert(offsetof(SceneState, lightPosition) == 52);
static_assert(offsetof(SceneState, focalLength) == 64);
static_assert(offsetof(SceneState, volumeAmbient) == 68);
static_assert(offsetof(SceneState, backgroundLevel) == 72);
static_assert(offsetof(SceneState, volumeLighting) == 76);
static_assert(offsetof(SceneState, exposure) == 80);
static_assert(offsetof(SceneState, fixedVectorA) == 84);
static_assert(offsetof(SceneState, fixedVectorB) == 96);
static_assert(offsetof(SceneState, lightIntensity) == 108);

static_assert(sizeof(CellAabb) == 24);
static_assert(offsetof(CellAabb, maxCorner) == 12);
static_assert(sizeof(RadiancePayload) == 8);
static_assert(sizeof(CoarseSample) == 32);
static_assert(offsetof(CoarseSample, reflected) == 16);
static_assert(sizeof(OpticalDepthPayload) == 4);
static_assert(sizeof(CellHitAttributes) == 8);
} // namespace gpu_shared
#endif

#endif
