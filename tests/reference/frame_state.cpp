// Per-frame state: camera, light, fade levels and pulses as functions of T.
#include "reference.h"

#include <cmath>

namespace reference {

// Derives the camera, light, fade levels and exposure of a frame from T alone, so frames can be
// computed in any order. frameStateAt warps T into scene time, which drives the light, and into
// path time, which drives the camera; the remaining levels come from T directly. Most of the time
// windows are written in beats of 0.44, converted here.
float beats(int n) { return static_cast<float>(n) * 0.44f; }

float beatPhase(float T) { return glslMod(T - 0.22f, 0.44f); }

// The rate applies to the whole of T, so scene time jumps at beat 259 from about 125.4 to 148.1,
// and the light and camera jump with it.
float sceneTime(float T) { return T < beats(259) ? T * 1.1f : T * 1.3f; }

float cutRate(float T) { return (beats(300) <= T && T <= beats(402)) ? 2.0f : 1.0f; }

// The offsets move the camera to another stretch of its path. The light uses sceneTime and is not
// shifted.
float pathTime(float T) {
    const float s = sceneTime(T);
    if (beats(304) <= T && T <= beats(318)) return s + 12.0f;
    if (beats(40) <= T && T <= beats(157)) return s + 40.0f;
    return s;
}

vec3 orbitA(float phi) {
    // x stays within 100 and z within 250 of the origin, y between -60 and 20. orbitB exchanges
    // the extents of x and z and lets y reach 100.
    return {std::sin(phi * 0.105f) * 100.0f,
            std::fma(std::sin(phi * 0.015f), 40.0f, 50.0f) - 70.0f,
            std::cos(phi * 0.045f) * 250.0f};
}

vec3 orbitB(float phi) {
    return {std::cos(phi * 0.045f) * 250.0f,
            std::fma(std::sin(phi * 0.03f), 80.0f, 90.0f) - 70.0f,
            std::sin(phi * 0.105f) * 100.0f};
}

CameraChoice cameraChoice(float T) {
    const float r = cutRate(T);
    // Each 14.32 cycle gives its second half to OrbitA; a rate of 2 halves the cycle. T = 20 gives
    // 20.4 mod 14.32 = 6.08, in the first half, so the later tests decide.
    if (T <= 14.32f || glslMod((T + 0.4f) * r, 14.32f) >= 7.16f ||
        (beats(240) <= T && T < beats(300)))
        return CameraChoice::OrbitA;
    // Reached only when the OrbitA test fails, so in this window Fixed stands in for OrbitB and
    // still alternates with OrbitA.
    if (beats(322) <= T && T < beats(345)) return CameraChoice::Fixed;
    return CameraChoice::OrbitB;
}

float shakeValueNoise(float px, float py) {
    const float ix = std::floor(px), iy = std::floor(py);
    const float fx = px - ix, fy = py - iy;
    auto lattice = [](float qx, float qy) {
        // The large factor magnifies tiny differences in the sine, so a change in rounding or in
        // the order of operations can give an entirely different lattice value.
        return glslFract(std::sin(qx * 12.9898f + qy * 78.233f) * 43758.546875f);
    };
    const float a = lattice(ix, iy);
    const float b = lattice(ix + 1.0f, iy);
    const float c = lattice(ix, iy + 1.0f);
    const float d = lattice(ix + 1.0f, iy + 1.0f);
    // This weight has zero slope at 0 and 1, so the noise passes through lattice points without a
    // kink.
    const float wx = (fx * fx) * (3.0f - fx * 2.0f);
    const float wy = (fy * fy) * (3.0f - fy * 2.0f);
    float v = glslMix(a, b, wx);
    // Together with the next line this completes the bilinear blend of the four corners: the c and
    // d sides are added as differences from a and b.
    v = std::fma((c - a) * wy, 1.0f - wx, v);
    v = std::fma((d - b) * wx, wy, v);
    return v;
}

float shakeNoise(float t) {
    float px = t, py = t, amplitude = 0.5f, sum = 0.0f;
    for (int octave = 0; octave < 5; ++octave) {
        // The amplitudes run 0.5, 0.25 and so on to 0.03125, so the sum is at most 0.96875.
        sum = std::fma(amplitude, shakeValueNoise(px, py), sum);
        px = px * 2.0f;
        py = py * 2.0f;
        amplitude = amplitude * 0.5f;
    }
    return sum;
}

float lightIntensityAt(float T) {
    // Beats 150 to 163 also satisfy the next test, so this one must come first to give them the
    // faster pulse. Both ramps climb from 0.2 towards 1.96, here over 0.22 and below over 0.44.
    if ((beats(260) <= T && T < beats(363)) || (beats(150) <= T && T < beats(163)))
        return std::fma(glslMod(T - 0.22f, 0.22f), 8.0f, 0.2f);
    if ((beats(32) <= T && T < beats(90)) || (beats(97) <= T && T < beats(163)))
        return std::fma(glslMod(T - 0.22f, 0.44f), 4.0f, 0.2f);
    return 1.0f;
}

namespace {

float ramp(float T, float a, float rate) { return glslClamp((T - a) * rate, 0.0f, 1.0f); }

// Segments leave some fields unset, so the defaults are part of the timeline: volumeLighting is 0
// throughout beats 236 to 238 because nothing assigns it there.
struct Levels {
    float volumeAmbient = 0.0f;
    float backgroundLevel = 0.0f;
    float volumeLighting = 0.0f;
    float exposure = 1.2f;
};

// The timeline: exactly one segment applies, the first that matches.
Levels timeline(float T) {
    Levels l;
    if (T < beats(63)) {
        // Shared by background and exposure, so the picture settles from 8 to 1.2 exactly as the
        // background rises.
        const float k2 = ramp(T, beats(13), 0.12626262f);
        l.volumeAmbient = glslMix(0.0f, 1.0f, ramp(T, beats(6), 0.039872408f));
        l.backgroundLevel = glslMix(0.0f, 1.0f, k2);
        l.volumeLighting = glslMix(0.0f, 1.0f, ramp(T, beats(31), 2.2727294f));
        l.exposure = glslMix(8.0f, 1.2f, k2);
    } else if (T < beats(157)) {
        l.backgroundLevel = glslMix(1.0f, 0.0f, ramp(T, beats(104), 0.04288164f));
        l.volumeLighting = glslMix(1.0f, 0.0f, ramp(T, beats(145), 0.25252506f));
        l.exposure = glslMix(1.2f, 4.0f, ramp(T, beats(72), 0.027056277f));
        l.volumeAmbient = glslMix(1.0f, 0.0f, ramp(T, beats(154), 1.1363672f));
    } else if (T < beats(222)) {
        if (T < beats(163)) {
            // Held for beats 157 to 163 only; afterwards the background falls back to its default
            // of 0.
            l.backgroundLevel = 0.3f;
            l.volumeLighting = glslMix(0.0f, 1.0f, ramp(T, beats(159), 0.56818116f));
        } else {
            l.volumeLighting = 1.0f;
        }
        // Before beat 163 the clamp keeps this at 0, so ambient is 1 and exposure 4 from the
        // segment's start.
        const float k4 = ramp(T, beats(163), 0.0385208f);
        l.volumeAmbient = glslMix(1.0f, 0.0f, k4);
        l.exposure = glslMix(4.0f, 1.0f, k4);
    } else if (T < beats(236)) {
        l.volumeLighting = 1.0f;
        l.exposure = 8.0f;
        l.backgroundLevel = glslMix(0.0f, 1.0f, ramp(T, beats(234), 1.1363672f));
        l.volumeAmbient = glslMix(0.0f, 1.0f, ramp(T, beats(229), 0.4545461f));
    } else if (T < beats(238)) {
        l.exposure = 8.0f;
        l.backgroundLevel = glslMix(1.0f, 0.0f, ramp(T, beats(236), 1.1363573f));
        l.volumeAmbient = glslMix(1.0f, 0.0f, ramp(T, beats(236), 2.2727146f));
    } else if (T < beats(243)) {
        l.backgroundLevel = 1.0f;
        l.exposure = 8.0f;
        // The ramp starts at beat 235, before this segment, so lighting enters at about 0.75
        // instead of 0.
        l.volumeLighting = glslMix(0.0f, 1.0f, ramp(T, beats(235), 0.5681836f));
    } else if (T < beats(259)) {
        l.backgroundLevel = 0.0f;
        l.exposure = 8.0f;
        const float k = ramp(T, beats(247), 0.4545461f);
        l.volumeLighting = glslMix(0.0f, 1.0f, k);
        l.volumeAmbient = glslMix(0.0f, 1.0f, k);
    } else {
        l.volumeAmbient = 1.0f;
        l.backgroundLevel = glslMix(0.0f, 1.0f, ramp(T, beats(259), 0.56818116f));
        l.volumeLighting = 1.0f;
        l.exposure = glslMix(8.0f, 1.4f, ramp(T, beats(259), 0.2525253f));
    }
    return l;
}

} // namespace

gpu_shared::SceneState frameStateAt(float T) {
    gpu_shared::SceneState st{};
    const float s = sceneTime(T);
    const float phi = pathTime(T);

    vec3 camera;
    switch (cameraChoice(T)) {
    case CameraChoice::OrbitA: camera = orbitA(phi); break;
    case CameraChoice::Fixed: camera = kFixedCameraPosition; break;
    case CameraChoice::OrbitB: camera = orbitB(phi); break;
    }
    st.cameraPosition = camera;
    st.fixedVectorA = vec3(0.06f, 0.06f, 0.06f);
    st.fixedVectorB = vec3(0.04f, 0.02f, 0.01f);

    const float nZ = shakeNoise(T * 0.5f);
    const float nX = shakeNoise(T * 0.6f);
    // The camera looks at (0, -20, 0) from wherever the chosen path puts it.
    const vec3 forward = normalize(vec3(0.0f, -20.0f, 0.0f) - camera);
    // Subtracting 0.5 roughly centres the noise, so the hint sways slightly to both sides of
    // straight down in y.
    const vec3 upHint = normalize(vec3((nX - 0.5f) * 0.03f, -1.0f, (nZ - 0.5f) * 0.04f));
    const vec3 right = normalize(cross(forward, upHint));
    // Crossing right with forward yields the part of upHint perpendicular to forward, so up keeps
    // to the negative y side. Swapping operands in either cross product would flip an axis.
    const vec3 up = normalize(cross(right, forward));
    st.cameraBasis.col[0] = right;
    st.cameraBasis.col[1] = up;
    st.cameraBasis.col[2] = forward;

    st.focalLength = 1.0913085f;
    st.lightPosition = vec3(std::sin(s * 0.6f) * 120.0f, std::fma(std::cos(s * 0.8f), 40.0f, 30.0f),
                            std::cos(std::sin(s * 0.2f) * 6.0f) * 80.0f);

    const Levels l = timeline(T);
    st.volumeAmbient = l.volumeAmbient;
    st.backgroundLevel = l.backgroundLevel;
    st.volumeLighting = l.volumeLighting;
    st.exposure = l.exposure;
    // Scales the timeline's exposure, so it must follow the copy above. At beat 63 the phase is
    // 0.22, giving 1.2 * 1.444, about 1.73.
    if (beats(63) <= T && T < beats(68))
        st.exposure = st.exposure * std::fma(beatPhase(T), 0.2f, 1.4f);

    st.lightIntensity = lightIntensityAt(T);
    return st;
}

} // namespace reference
