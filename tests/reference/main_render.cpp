// Main render pass: sky, floor, backdrop, medium colour, glow, anaglyph and tone curve.
#include "reference.h"

#include <algorithm>
#include <cstdint>

#include <cmath>

namespace reference {

// Far root of the quadratic for a sphere of radius 60000 (3.6e9 squared) centred at (0, -50, 0).
// From inside it c is negative, so the roots have opposite signs and this one lies ahead. A ray
// that misses takes the root of a negative number and gets NaN, which the callers' "> 0" test
// rejects as well.
float skyDomeDistance(vec3 o, vec3 d) {
    const vec3 oc = o - vec3(0.0f, -50.0f, 0.0f);
    const float a = dot(d, d);
    const float b = 2.0f * dot(d, oc);
    const float c = dot(oc, oc) - 3.6e9f;
    return (std::sqrt(b * b - (4.0f * a) * c) - b) / (2.0f * a);
}

float skyCloud(vec3 P, float t, const Volume8& noise, const FilterOptions& filter) {
    const vec3 Q = P + vec3(0.0f, 10.0f * t, 0.0f);
    const float c1 = sampleLinear(noise, Q * 1e-6f + vec3(0.0f, -0.03f * t, 0.04f * t),
                                  Address::Repeat, filter);
    const float c2 =
        sampleLinear(noise, Q * 2e-5f + vec3(0.0f, -0.06f * t, 0.0f), Address::Repeat, filter);
    return c1 + 0.5f * c2;
}

// With volumeLighting 0 the shade is the flat ambient level; with 1 it is the in-scattered light,
// never below that level. For volumeAmbient 1 and inScattered 0.3 that is 0.1 and 0.6.
float mediumShade(const gpu_shared::RadiancePayload& payload, float volumeAmbient,
                  float volumeLighting) {
    const float floorLevel = 0.05f * volumeAmbient;
    return 2.0f * glslMix(floorLevel, glslMax(payload.inScattered, floorLevel), volumeLighting);
}

// The light itself lands on 0.5 along each axis, so the volume travels with the light.
vec3 shadowCoordinate(vec3 p, vec3 lightPosition) {
    return ((p - lightPosition) * kC140) * 0.5f + 0.5f;
}

float lightGlow(vec3 o, vec3 d, float tScene, vec3 lightPosition, const Volume8& shadow,
                const FilterOptions& filter) {
    const BoxInterval box = rayBoxInterval(o, d, lightPosition - 140.0f, lightPosition + 140.0f);
    if (!box.hit) return 0.0f;
    const float tEntry = box.entry;
    const float tEnd = glslMin(box.exit, tScene);
    const float len = tEnd - tEntry;
    // About one step per 3.06 units: a stretch of 100 units gives 32 steps of 3.125. Past about
    // 392 units the count stays at 128 and the steps grow instead.
    const float scaled = len * 0.3265306f;
    // The trunc-to-int of the GPU; lengths past 128 steps clamp anyway.
    const int n = scaled >= 128.0f ? 128 : (scaled > 0.0f ? static_cast<int>(std::trunc(scaled)) : 0);
    // A surface in front of the box makes len negative and ends here too; it also keeps dt from
    // dividing by zero.
    if (n <= 0) return 0.0f;
    const float dt = len / static_cast<float>(n);
    // Samples sit in the middle of their steps.
    vec3 P = (o + d * tEntry) + (d * dt) * 0.5f;
    const vec3 step = d * dt;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float v = sampleLinear(shadow, shadowCoordinate(P, lightPosition), Address::ClampToEdge,
                                     filter);
        // Values up to 0.4 add no glow; the rest is stretched back to 0..1, so 0.7 becomes 0.5.
        const float density = glslMax((v - 0.4f) * 1.6666666f, 0.0f);
        const float r = length(lightPosition - P) * kC140;
        const float falloff = 1.0f - glslMin(r * r, 1.0f);
        // Each step adds its own share, undimmed by the steps before it.
        sum = sum + (1.0f - std::exp(-density * dt)) * falloff;
        P = P + step;
    }
    return 0.012f * sum;
}

// 0 stays 0 and 1 gives about 0.80. The fraction tends to 2.51 / 2.43, just above 1, hence the
// clamp.
float filmicCurve(float x) {
    return glslClamp((x * (2.51f * x + 0.03f)) / (x * (2.43f * x + 0.59f) + 0.14f), 0.0f, 1.0f);
}

// The result indexes the overlays; -1 means no backdrop, as between 95.92 and 99.
int backdropSlot(float t) {
    if (85.8f <= t && t < 95.92f) return 5;
    if (99.0f <= t && t <= 107.8f) return 6;
    if (t >= 169.84f) return 7;
    return -1;
}

// The factors of slots 5 and 6 reach 1 as their intervals end (10.12 and 8.8 long), slot 6 running
// from overlay to background. Slot 7 reaches 1 at 199.84 and goes on to 1.5, extrapolating past
// the overlay's colour.
vec3 backdropColour(float t, vec3 B, vec3 O) {
    switch (backdropSlot(t)) {
    case 5: return glslMix(B, O, glslMin((t - 85.8f) * 0.09881423f, 1.5f));
    case 6: return glslMix(O, B, glslMin((t - 99.0f) * 0.11363636f, 1.5f));
    case 7: return glslMix(B, O, glslMin((t - 169.84f) * 0.033333335f, 1.5f));
    default: return B;
    }
}

EyeRay eyeRay(int px, int py, int eye, const gpu_shared::SceneState& state, int width, int height) {
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    const float uvx = (static_cast<float>(px) + 0.5f) / W;
    const float uvy = (static_cast<float>(py) + 0.5f) / H;
    const float ndcx = 2.0f * uvx - 1.0f;
    const float ndcy = 2.0f * uvy - 1.0f;
    // -0.5 for eye 0 and +0.5 for eye 1, which puts the origins 1.35 units either side of the
    // camera for a unit C0.
    const float s = static_cast<float>(eye) - 0.5f;

    const vec3 C0 = state.cameraBasis.col[0];
    const vec3 C1 = state.cameraBasis.col[1];
    const vec3 C2 = state.cameraBasis.col[2];
    const vec3 o = vec3(state.cameraPosition) + ((C0 * s) * 0.015f) * 180.0f;
    // The shift in x works against the eye's offset, so both eyes' rays for a pixel converge. H /
    // W keeps pixels square.
    const vec3 q{ndcx - s * 0.0162f, (ndcy * H) / W, state.focalLength};
    const vec3 d = normalize((C0 * q.x + C1 * q.y) + C2 * q.z);
    return {o, d};
}

// Anaglyph: red comes from eye 0, green and blue from eye 1. Exposure applies before the curve.
vec3 toneMap(vec3 eye0, vec3 eye1, float exposure) {
    const vec3 A{eye0.x, 0.9f * eye1.y, eye1.z};
    const vec3 X = A * exposure;
    return {filmicCurve(X.x), filmicCurve(X.y), filmicCurve(X.z)};
}

// At 1080 rows the share is exactly 1 or 0 by the row's parity; at 720 it runs 2/3, 2/3, 1/3, 1/3;
// at 540 it is always 1/2. Integer counting keeps the 0 and 1 exact, which renderEye's comparisons
// rely on.
float evenRowShare(int py, int height) {
    // Counted row by row: the 1080p rows [r, r + 1) against the pixel's
    // [py, py + 1) * SCREEN_HEIGHT / height, in units of 1 / height of a row.
    const int64_t top = int64_t(py) * SCREEN_HEIGHT, bottom = top + SCREEN_HEIGHT;
    int64_t even = 0;
    for (int64_t r = top / height; r * height < bottom; ++r) {
        const int64_t from = std::max(top, r * height), to = std::min(bottom, (r + 1) * height);
        if (r % 2 == 0 && to > from) even += to - from;
    }
    return static_cast<float>(even) / static_cast<float>(SCREEN_HEIGHT);
}

EyeDetail renderEye(int px, int py, int eye, float t, const gpu_shared::SceneState& state,
                    const Volumes& vols, const Image2D overlays[OVERLAY_COUNT],
                    const TraceFn& trace, int width, int height) {
    const EyeRay ray = eyeRay(px, py, eye, state, width, height);
    const vec3 o = ray.o, d = ray.d;

    const float tDome = skyDomeDistance(o, d);
    const float sky = tDome > 0.0f ? 0.14f * skyCloud(o + d * tDome, t, vols.noise, vols.filter)
                                   : 0.0f;
    float tScene = tDome > 0.0f ? tDome : 10000.0f;

    vec3 background(sky);
    // From above the floor plane y = -70, a ray pointing up gives a negative distance and keeps
    // the sky.
    const float tFloor = (-70.0f - o.y) / d.y;
    if (tFloor > 0.0f) {
        const vec3 F = o + d * tFloor;
        tScene = tFloor;
        // The share of the 1080p picture's even rows among the rows the pixel covers.
        const float share = evenRowShare(py, height);
        // Pixels covering odd rows alone keep the sky and skip the second trace.
        if (share > 0.0f) {
            const vec3 r{d.x, -d.y, d.z};
            const float tR = skyDomeDistance(F, r);
            const float skyR =
                tR > 0.0f ? 0.14f * skyCloud(F + r * tR, t, vols.noise, vols.filter) : 0.0f;
            const gpu_shared::RadiancePayload p = trace(F, r, 10000.0f);
            const float shade = 2.0f * mediumShade(p, state.volumeAmbient, state.volumeLighting);
            const vec3 reflection =
                glslMix(vec3(shade), vec3(skyR), p.transmittance) * vec3(0.4f, 0.5f, 0.4f);
            // The mirror fades with distance from the world's axis: a quarter sky at 50 units, sky
            // alone from 200.
            const float w = glslMin(std::sqrt(F.x * F.x + F.z * F.z) * 0.005f, 1.0f);
            const vec3 mirrored = glslMix(reflection, vec3(sky), w);
            // A full share bypasses the mix, so no rounding enters at 1080 rows.
            background = share == 1.0f ? mirrored : glslMix(background, mirrored, share);
        }
    }

    const vec3 B = background * state.backgroundLevel;
    vec3 O{};
    const int slot = backdropSlot(t);
    if (slot >= 0) {
        const float u = (static_cast<float>(px) + 0.5f) / static_cast<float>(width);
        const float v = (static_cast<float>(py) + 0.5f) / static_cast<float>(height);
        const auto s = sampleLinear(overlays[slot], u, v, overlayAddress(slot), vols.filter);
        O = vec3(s[0], s[1], s[2]);
    }
    const vec3 backdrop = backdropColour(t, B, O);

    // tScene bounds both this trace and the glow, so medium behind the floor adds nothing.
    const gpu_shared::RadiancePayload p = trace(o, d, tScene);
    const float shade = mediumShade(p, state.volumeAmbient, state.volumeLighting);
    const vec3 medium = glslMix(vec3(shade), backdrop, p.transmittance);
    const float glow = lightGlow(o, d, tScene, state.lightPosition, vols.shadow, vols.filter);

    EyeDetail out;
    // The glow is added after the mix, so transmittance does not dim it.
    out.colour = medium + glow;
    // Stored before backgroundLevel is applied, unlike backdrop.
    out.background = background;
    out.backdrop = backdrop;
    out.tScene = tScene;
    out.glow = glow;
    return out;
}

vec3 renderPixel(int px, int py, float t, const gpu_shared::SceneState& state,
                 const Volumes& vols, const Image2D overlays[OVERLAY_COUNT],
                 const TraceFn& trace, int width, int height) {
    const vec3 eye0 = renderEye(px, py, 0, t, state, vols, overlays, trace, width, height).colour;
    const vec3 eye1 = renderEye(px, py, 1, t, state, vols, overlays, trace, width, height).colour;
    return toneMap(eye0, eye1, state.exposure);
}

// Full transmittance lets the backdrop through unchanged, whatever the ambient level.
TraceFn emptyMediumTrace() {
    return [](vec3, vec3, float) { return gpu_shared::RadiancePayload{0.0f, 1.0f}; };
}

TraceFn boxListTrace(const std::vector<gpu_shared::CellAabb>& boxes, float T, vec3 lightPosition,
                     float lightIntensity, const Volumes& vols) {
    // The boxes are captured by value and may go away after the call; the volumes' texel data is
    // only pointed to and must outlive the returned function.
    return [boxes, T, lightPosition, lightIntensity, vols](vec3 o, vec3 d, float tMax) {
        return traceRadiance(o, d, 0.0f, tMax, boxes, T, lightPosition, lightIntensity, vols);
    };
}

} // namespace reference
