// CPU references of the GPU passes. Each function computes the same formula as
// the GPU program it mirrors, in 32-bit float, with std::fma exactly where the GPU
// program fuses a multiply-add and plain operations elsewhere (this library is
// built with -ffp-contract=off so the compiler cannot fuse on its own).
//
// Transcendentals (sin, cos, exp, pow, sqrt) come from the C library, which is
// more accurate than GPU implementations; comparisons against GPU output need a
// tolerance wherever those feed the result.
#ifndef PENUMBRA_REFERENCE_H
#define PENUMBRA_REFERENCE_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "shaders/shared.h"

namespace reference {

// ---------------------------------------------------------------------------
// Small float vector with the GLSL-style operations the passes use.
// ---------------------------------------------------------------------------
struct vec3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    constexpr vec3() = default;
    constexpr vec3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
    constexpr explicit vec3(float s) : x(s), y(s), z(s) {}
    constexpr vec3(const gpu_shared::Vec3& v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator gpu_shared::Vec3() const { return {x, y, z}; }
};

inline vec3 operator+(vec3 a, vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline vec3 operator-(vec3 a, vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline vec3 operator*(vec3 a, vec3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
inline vec3 operator/(vec3 a, vec3 b) { return {a.x / b.x, a.y / b.y, a.z / b.z}; }
inline vec3 operator+(vec3 a, float s) { return {a.x + s, a.y + s, a.z + s}; }
inline vec3 operator-(vec3 a, float s) { return {a.x - s, a.y - s, a.z - s}; }
inline vec3 operator*(vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline vec3 operator/(vec3 a, float s) { return {a.x / s, a.y / s, a.z / s}; }
inline vec3 operator-(vec3 a) { return {-a.x, -a.y, -a.z}; }

// GLSL definitions (NaN handling follows them: min(x, y) = y < x ? y : x).
float glslMin(float x, float y);
float glslMax(float x, float y);
float glslClamp(float x, float lo, float hi);
float glslMod(float x, float y); // x - y * floor(x / y), plain float operations
float glslFract(float x);        // x - floor(x)
float glslMix(float a, float b, float k); // a + (b - a) * k
vec3 glslMix(vec3 a, vec3 b, float k);
float dot(vec3 a, vec3 b);       // (x*x' + y*y') + z*z', no fusing
float length(vec3 a);            // sqrt(dot(a, a))
vec3 normalize(vec3 a);          // a / length(a)
vec3 cross(vec3 a, vec3 b);
vec3 fma(vec3 a, vec3 b, vec3 c); // per component std::fma
vec3 fma(vec3 a, float b, vec3 c);
vec3 fma(vec3 a, float b, float c);

// Float to 8-bit unsigned normalised as an image store does: clamp to [0, 1],
// scale by 255 and round to nearest, ties to even. NaN stores 0.
uint8_t unormByte(float v);
// Texel byte to float as an image load or sample of a UNORM8 texel does.
float unormFloat(uint8_t b);

// ---------------------------------------------------------------------------
// Texture sampling: Vulkan linear filtering at level of detail 0 with
// normalised coordinates.
// ---------------------------------------------------------------------------
enum class Address { ClampToEdge, Repeat };
enum class WeightRounding { Nearest, Truncate };

// Real GPUs carry the filter weights with a limited number of fraction bits
// (Vulkan's subTexelPrecisionBits, 8 on lavapipe). 0 keeps them exact in float.
// lavapipeFilter() gives the form measured on lavapipe.
struct FilterOptions {
    int weightFractionBits = 0;
    WeightRounding rounding = WeightRounding::Nearest;
    // lavapipe filters 8-bit textures in 8-bit fixed point: the texel coordinate
    // rounded to 8 fraction bits, one integer lerp per axis (x, then y, then z),
    // each rounded to 8 bits: a + ((b - a) * w + lerpRounding) >> 8.
    bool fixedPoint8 = false;
    int lerpRounding = 128;
};

inline FilterOptions lavapipeFilter() {
    FilterOptions f;
    f.fixedPoint8 = true;
    f.lerpRounding = 128;
    return f;
}

// Single-channel 8-bit volume, x fastest, then y, then z.
struct Volume8 {
    int w = 0, h = 0, d = 0;
    const uint8_t* data = nullptr;
    uint8_t at(int x, int y, int z) const { return data[(size_t(z) * h + y) * w + x]; }
};

// 2D RGBA8 image, row 0 first, 4 bytes per texel in red, green, blue, alpha order.
struct Image2D {
    int w = 0, h = 0;
    const uint8_t* rgba = nullptr;
};

// An owned volume, for fixtures.
struct OwnedVolume {
    int w = 0, h = 0, d = 0;
    std::vector<uint8_t> data;
    OwnedVolume() = default;
    OwnedVolume(int w_, int h_, int d_, uint8_t fill = 0)
        : w(w_), h(h_), d(d_), data(size_t(w_) * h_ * d_, fill) {}
    uint8_t& at(int x, int y, int z) { return data[(size_t(z) * h + y) * w + x]; }
    Volume8 view() const { return {w, h, d, data.data()}; }
};

// The weight actually used for a fraction, after the optional quantisation.
float filterWeight(float fraction, const FilterOptions& filter);

float sampleLinear(const Volume8& vol, vec3 u, Address address, const FilterOptions& filter = {});
std::array<float, 4> sampleLinear(const Image2D& img, float u, float v, Address address,
                                  const FilterOptions& filter = {});

// A picture scaled to width x height as a blit with linear filtering makes it:
// pixel (x, y) samples it at ((x + 0.5) / width, (y + 0.5) / height), clamped
// to its edges, and is stored as an 8-bit UNORM texel. RGBA bytes, row 0 first.
std::vector<uint8_t> scaledPicture(const Image2D& picture, int width, int height, const FilterOptions& filter = {});

// How far a driver's linear filtering may stray from scaledPicture's exact one,
// in 8-bit steps. Vulkan lets it carry each axis' weight with
// subTexelPrecisionBits fraction bits (an error below 2^-bits), which moves a
// value by less than 2^-bits of the step between its two texels, at most 255,
// once per axis; it may round the stored result either way (below 1), and the
// exact reference rounds to nearest (up to 0.5). So the difference is below
// 2 * 255 / 2^bits + 1.5: 3 steps with lavapipe's 8 bits.
int linearFilterTolerance(int subTexelPrecisionBits);

// ---------------------------------------------------------------------------
// Noise volume (128^3, four octaves of periodic gradient noise).
// ---------------------------------------------------------------------------
inline constexpr uint32_t kNoiseHash[3] = {1597334673u, 3812015801u, 2798796415u};

// n = (m.x*K.x) ^ (m.y*K.y) ^ (m.z*K.z), wrapping 32-bit products.
uint32_t noiseLatticeHash(uint32_t mx, uint32_t my, uint32_t mz);
// Gradient of a wrapped lattice point, each component in [-1, 1].
vec3 noiseGradient(uint32_t mx, uint32_t my, uint32_t mz);
// Quintic fade weight of one fraction.
float noiseFade(float f);
// One octave N(p, F).
float gradientNoise(vec3 p, float frequency);
// The four-octave sum S at any normalised position p (not only voxel positions).
float noiseField(vec3 p);
// S at voxel (x, y, z): p = index / 128. Unclamped.
float noiseVolumeValue(int x, int y, int z);
// The stored texel.
uint8_t noiseVolumeByte(int x, int y, int z);
// All 128^3 texels, x fastest.
std::vector<uint8_t> buildNoiseVolume();

// ---------------------------------------------------------------------------
// Per-frame state.
// ---------------------------------------------------------------------------
// n beats of 0.44 s, as the 32-bit product float(n) * 0.44f.
float beats(int n);
// mod(T - 0.22, 0.44): rises from 0 to 0.44 once per beat.
float beatPhase(float T);

float sceneTime(float T);
float cutRate(float T);
float pathTime(float T);
vec3 orbitA(float phi);
vec3 orbitB(float phi);
enum class CameraChoice { OrbitA, Fixed, OrbitB };
CameraChoice cameraChoice(float T);
inline constexpr vec3 kFixedCameraPosition{8.0f, -50.0f, -200.0f};

float shakeValueNoise(float px, float py); // V(P)
float shakeNoise(float t);
float lightIntensityAt(float T);

// Every field of SceneState except spare (left 0).
gpu_shared::SceneState frameStateAt(float T);

// ---------------------------------------------------------------------------
// Cell pass.
// ---------------------------------------------------------------------------
inline constexpr float kCellSize = 5.46875f;  // 350 / 64
inline constexpr float kOccupiedThreshold = 0.001f;

// Heightfield pose index before the repeat rule: trunc(T * 8) mod 16.
int heightfieldFrame(float T);

struct CellInputs {
    Volume8 density;          // 512^3 embedded volume (any size works: sampled normalised)
    const Volume8* heightfields = nullptr; // 16 volumes
    FilterOptions filter{};
};

// The unquantised value d of medium voxel v (each component 0..511) at time T.
float cellVoxelValue(int vx, int vy, int vz, float T, const CellInputs& in);

// An occupied cell's own box.
gpu_shared::CellAabb cellGridBox(int i, int j, int k);
// An empty cell's box: zero size, both corners at the cell's centre.
gpu_shared::CellAabb emptyCellBox(int i, int j, int k);

struct CellResult {
    uint8_t voxels[512];  // x fastest, then y, then z within the cell
    float values[512];    // the unquantised d of each voxel, same order
    bool occupied;
    gpu_shared::CellAabb box;
};
CellResult cellAt(int i, int j, int k, float T, const CellInputs& in);

// ---------------------------------------------------------------------------
// Shared march functions, cell intersection, any-hit programs.
// ---------------------------------------------------------------------------
inline constexpr float kC350 = 0.0028571428f; // nearest float to 1/350
inline constexpr float kC140 = 0.007142857f;  // nearest float to 1/140

struct BoxInterval {
    bool hit = false;
    float entry = -1.0f; // 0 when the origin is inside the box
    float exit = 0.0f;   // tFar
};
BoxInterval rayBoxInterval(vec3 o, vec3 d, vec3 boxMin, vec3 boxMax);

int marchStepCount(float tEnter, float tExit);

struct MarchSetup {
    int n;
    float s;      // signed step length
    vec3 delta;   // world step d * s
    vec3 u0;      // first sample, MediumVolume coordinates
};
MarchSetup marchSetup(float tEnter, float tExit, vec3 o, vec3 d);
// The next sample: fma(delta, c350, u).
vec3 marchAdvance(const MarchSetup& m, vec3 u);

// The volumes that the any-hit programs and the main render pass sample.
struct Volumes {
    Volume8 medium; // slot 0, clamp to edge
    Volume8 noise;  // slot 1, repeat
    Volume8 shadow; // slot 2, clamp to edge
    FilterOptions filter{};
};

float mediumDensity(vec3 u, float T, const Volume8& medium, const Volume8& noise,
                    const FilterOptions& filter = {});

// The cell intersection program: the attributes reported for a box, or nothing
// when the box is missed or tEnter falls outside [tMin, tMax].
std::optional<gpu_shared::CellHitAttributes> cellIntersection(vec3 o, vec3 d,
                                                              const gpu_shared::CellAabb& box,
                                                              float tMin, float tMax);

float henyeyGreenstein(float g, float mu);
float phasePair(float a, float mu);

// Render any-hit (radianceCellMarch). Updates the payload; true when it accepts the hit.
bool renderAnyHit(gpu_shared::RadiancePayload& payload, const gpu_shared::CellHitAttributes& hit,
                  vec3 o, vec3 d, float T, vec3 lightPosition, float lightIntensity,
                  const Volumes& vols);

// Volume any-hit. Updates the payload; true when it accepts the hit (depth >= 32).
bool volumeAnyHit(gpu_shared::OpticalDepthPayload& payload,
                  const gpu_shared::CellHitAttributes& hit, vec3 o, vec3 d, float T,
                  const Volumes& vols);

// A whole traversal over a list of boxes: every box is tested against the ray's
// current t-range, in order of increasing tEnter (ties in list order), and an
// accepted hit shrinks t-max to its tEnter for the boxes that follow. The GPU's
// traversal order is its own; the result agrees with it whenever no hit is
// accepted (up to float summation order) and otherwise depends on the order.
gpu_shared::RadiancePayload traceRadiance(vec3 o, vec3 d, float tMin, float tMax,
                                          const std::vector<gpu_shared::CellAabb>& boxes,
                                          float T, vec3 lightPosition, float lightIntensity,
                                          const Volumes& vols);
float traceOpticalDepth(vec3 o, vec3 d, float tMin, float tMax,
                        const std::vector<gpu_shared::CellAabb>& boxes, float T,
                        const Volumes& vols);

// The cells a traversal reports for a ray with t-min 0 and this t-max over the
// whole grid's boxes (64^3, in cell-index order; empty cells in either empty
// form), with the attributes the intersection program gives them, front to
// back by tEnter (ties in index order). No hit is accepted: every candidate.
// The grid walk must report exactly these, in this order.
struct ReportedCell {
    uint32_t cell;
    gpu_shared::CellHitAttributes hit;
};
std::vector<ReportedCell> reportedCells(vec3 o, vec3 d, float tMax, const std::vector<gpu_shared::CellAabb>& grid);

// Volume trace ray generation for launch index (i, j, k).
struct ShadowRay {
    vec3 o, d;
    float tMax;
};
ShadowRay shadowRay(int i, int j, int k, vec3 lightPosition);
// Whether the volume trace traces texel (i, j, k): within the light's reach
// (32 texels from the centre, and 1 %) of a read's footprint (1 texel and the
// footprint margin of 5/64); it stores 0 in the others.
bool shadowTexelTraced(int i, int j, int k);
// opticalDepth * 0.03125 as stored (before the store's clamp) for texel (i, j, k).
float shadowTexelValue(int i, int j, int k, vec3 lightPosition,
                       const std::vector<gpu_shared::CellAabb>& boxes, float T,
                       const Volumes& vols);

// ---------------------------------------------------------------------------
// Main render pass.
// ---------------------------------------------------------------------------
float skyDomeDistance(vec3 o, vec3 d);
float skyCloud(vec3 P, float t, const Volume8& noise, const FilterOptions& filter = {});
float mediumShade(const gpu_shared::RadiancePayload& payload, float volumeAmbient,
                  float volumeLighting);
float lightGlow(vec3 o, vec3 d, float tScene, vec3 lightPosition, const Volume8& shadow,
                const FilterOptions& filter = {});
float filmicCurve(float x);
// The ShadowVolume coordinate of a world point.
vec3 shadowCoordinate(vec3 p, vec3 lightPosition);

// Backdrop overlay slot for time t (5, 6 or 7), or -1 when none applies.
int backdropSlot(float t);
// The backdrop from the background B and the overlay colour O at the pixel.
vec3 backdropColour(float t, vec3 B, vec3 O);

struct EyeRay {
    vec3 o, d;
};
// Camera ray of one eye (0 left/red, 1 right/cyan) for pixel (px, py).
EyeRay eyeRay(int px, int py, int eye, const gpu_shared::SceneState& state,
              int width = SCREEN_WIDTH, int height = SCREEN_HEIGHT);
// Anaglyph merge, exposure and filmic curve: the colour stored in RenderTarget.
vec3 toneMap(vec3 eye0, vec3 eye1, float exposure);

// Traces a ray with tmin 0 through the medium cells; returns the payload the
// render any-hit program leaves. Returning (0, 1) models a ray meeting no cell.
using TraceFn = std::function<gpu_shared::RadiancePayload(vec3 o, vec3 d, float tMax)>;

struct EyeDetail {
    vec3 colour;         // eye colour after the glow
    vec3 background;     // before backgroundLevel
    vec3 backdrop;
    float tScene;
    float glow;
};
// One eye of one pixel; the main render's steps 2.1 to 2.9.
// The share of pixel row py's height (of a picture of `height` rows) that lies
// on even rows of the 1080-row picture: 1 or 0 at 1080 rows, 1/2 at 540.
float evenRowShare(int py, int height);
EyeDetail renderEye(int px, int py, int eye, float t, const gpu_shared::SceneState& state,
                    const Volumes& vols, const Image2D overlays[OVERLAY_COUNT],
                    const TraceFn& trace, int width = SCREEN_WIDTH,
                    int height = SCREEN_HEIGHT);
// The RenderTarget colour of pixel (px, py), before the 8-bit store.
vec3 renderPixel(int px, int py, float t, const gpu_shared::SceneState& state,
                 const Volumes& vols, const Image2D overlays[OVERLAY_COUNT],
                 const TraceFn& trace, int width = SCREEN_WIDTH, int height = SCREEN_HEIGHT);
// A TraceFn for rays that meet no occupied cell.
TraceFn emptyMediumTrace();
// A TraceFn over a list of boxes (see traceRadiance).
TraceFn boxListTrace(const std::vector<gpu_shared::CellAabb>& boxes, float T,
                     vec3 lightPosition, float lightIntensity, const Volumes& vols);

// ---------------------------------------------------------------------------
// Composite pass.
// ---------------------------------------------------------------------------
int flickerBit(float t);
// Which timeline row applies at t, in table order: 0 flicker overlay (1.32 to 8.8),
// 1 overlay 3, 2 flicker overlay (11 to 14.08), 3 overlays 4 and 12, 4 overlay 0,
// 5 overlay 5, 6 overlay 6, 7 overlay 8, 8 overlay 10, 9 overlay 11, 10 overlay 9
// (from 186.22); -1 when no row applies.
int compositeRow(float t);
Address overlayAddress(int slot); // slot 1 repeats, all others clamp

struct OverlayRead {
    vec3 colour;
    float weight;
};
OverlayRead plainOverlay(const Image2D overlays[OVERLAY_COUNT], int slot, float u, float v,
                         const FilterOptions& filter = {});
OverlayRead splitOverlay(const Image2D overlays[OVERLAY_COUNT], int slot, float u, float v,
                         float delta, float g, const FilterOptions& filter = {});
OverlayRead splitMask(const Image2D overlays[OVERLAY_COUNT], int slot, float u, float v,
                      float delta, const FilterOptions& filter = {});

// The composite colour c of pixel (x, y) before the store (unclamped).
vec3 compositeColour(int x, int y, float t, const uint8_t renderTargetRGBA[4],
                     const Image2D overlays[OVERLAY_COUNT], const FilterOptions& filter = {},
                     int width = SCREEN_WIDTH, int height = SCREEN_HEIGHT);
// The bytes stored in FinalImage: blue, green, red, 255.
std::array<uint8_t, 4> compositePixel(int x, int y, float t, const uint8_t renderTargetRGBA[4],
                                      const Image2D overlays[OVERLAY_COUNT],
                                      const FilterOptions& filter = {},
                                      int width = SCREEN_WIDTH, int height = SCREEN_HEIGHT);

} // namespace reference

#endif
