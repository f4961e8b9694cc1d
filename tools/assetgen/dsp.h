// Small signal-processing building blocks shared by the synthesiser and the
// mastering chain. Everything is single-precision and free of global state.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace assetgen::dsp {

constexpr float kPi = 3.14159265358979f;
constexpr float kFs = 44100.0f;

// xorshift32: a fixed, portable noise source (std distributions are not
// guaranteed to give the same numbers everywhere).
struct Rng {
    std::uint32_t state;
    explicit Rng(std::uint32_t seed) : state(seed * 2654435761u + 0x9e3779b9u) {
        if (state == 0) state = 1;
    }
    std::uint32_t nextU32() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // Uniform in [-1, 1).
    float noise() { return float(std::int32_t(nextU32())) * (1.0f / 2147483648.0f); }
    // Uniform in [0, 1).
    float unit() { return float(nextU32() >> 8) * (1.0f / 16777216.0f); }
};

inline float midiHz(float note) { return 440.0f * std::exp2((note - 69.0f) / 12.0f); }
inline float dbGain(float db) { return std::pow(10.0f, db / 20.0f); }
inline float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Band-limited sawtooth (polyBLEP): much less aliasing than a naive ramp.
struct Saw {
    float phase = 0.0f;
    float step(float inc) {
        float t = phase;
        phase += inc;
        if (phase >= 1.0f) phase -= 1.0f;
        float v = 2.0f * t - 1.0f;
        if (t < inc) {
            float x = t / inc;
            v -= x + x - x * x - 1.0f;
        } else if (t > 1.0f - inc) {
            float x = (t - 1.0f) / inc;
            v -= x * x + x + x + 1.0f;
        }
        return v;
    }
};

// Trapezoidal state-variable filter: stable under fast cutoff modulation.
struct Svf {
    float ic1 = 0.0f, ic2 = 0.0f;
    float a1 = 0.0f, a2 = 0.0f, a3 = 0.0f, k = 1.0f;
    float lp = 0.0f, bp = 0.0f, hp = 0.0f;
    void set(float cutoff, float q) {
        float fc = clampf(cutoff, 10.0f, 0.45f * kFs);
        float g = std::tan(kPi * fc / kFs);
        k = 1.0f / q;
        a1 = 1.0f / (1.0f + g * (g + k));
        a2 = g * a1;
        a3 = g * a2;
    }
    void tick(float v0) {
        float v3 = v0 - ic2;
        float v1 = a1 * ic1 + a2 * v3;
        float v2 = ic2 + a2 * ic1 + a3 * v3;
        ic1 = 2.0f * v1 - ic1;
        ic2 = 2.0f * v2 - ic2;
        lp = v2;
        bp = v1;
        hp = v0 - k * v1 - v2;
    }
};

// Equal-power pan, p in [-1, 1].
inline void panGains(float p, float& l, float& r) {
    float a = (p + 1.0f) * 0.25f * kPi;
    l = std::cos(a);
    r = std::sin(a);
}

struct Stereo {
    std::vector<float> l, r;
    explicit Stereo(std::size_t n = 0) : l(n, 0.0f), r(n, 0.0f) {}
    std::size_t size() const { return l.size(); }
};

// Integrated loudness (ITU-R BS.1770-4, gated) of a stereo signal, in LUFS.
double integratedLoudness(const Stereo& s);
// Highest 4x-oversampled absolute sample value over both channels.
float truePeak(const Stereo& s);

}  // namespace assetgen::dsp
