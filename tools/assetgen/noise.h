// Lattice value noise from an integer hash: the same numbers on every machine.
#pragma once

#include <cmath>
#include <cstdint>

namespace assetgen::noise {

// Unsigned arithmetic wraps modulo 2^32, so negative coordinates and overflow are well defined.
// The rotations between the inputs help keep the axes from being interchangeable. Changing a
// constant changes the pictures built on this noise.
inline std::uint32_t hash(std::int32_t x, std::int32_t y, std::int32_t z, std::uint32_t seed) {
    std::uint32_t h = seed * 0x27d4eb2du;
    h ^= std::uint32_t(x) * 0x85ebca6bu;
    h = (h << 13) | (h >> 19);
    h ^= std::uint32_t(y) * 0xc2b2ae35u;
    h = (h << 17) | (h >> 15);
    h ^= std::uint32_t(z) * 0x165667b1u;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

inline float lattice(std::int32_t x, std::int32_t y, std::int32_t z, std::uint32_t seed) {
    // Dropping 8 bits leaves 24, which a float holds exactly, so the largest result is
    // 16777215/16777216 and never 1.
    return float(hash(x, y, z, seed) >> 8) * (1.0f / 16777216.0f);
}

// Slope and curvature are 0 at t = 0 and t = 1, so neighbouring cells join without a crease.
inline float smooth(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }

// Value noise in [0, 1].
inline float value3(float x, float y, float z, std::uint32_t seed) {
    // Floor, not truncation: -0.3 belongs to cell -1 with fraction 0.7.
    const float fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    const std::int32_t ix = std::int32_t(fx), iy = std::int32_t(fy), iz = std::int32_t(fz);
    const float u = smooth(x - fx), v = smooth(y - fy), w = smooth(z - fz);
    auto lerp = [](float a, float b, float t) { return a + (b - a) * t; };
    const float c00 = lerp(lattice(ix, iy, iz, seed), lattice(ix + 1, iy, iz, seed), u);
    const float c10 = lerp(lattice(ix, iy + 1, iz, seed), lattice(ix + 1, iy + 1, iz, seed), u);
    const float c01 = lerp(lattice(ix, iy, iz + 1, seed), lattice(ix + 1, iy, iz + 1, seed), u);
    const float c11 = lerp(lattice(ix, iy + 1, iz + 1, seed), lattice(ix + 1, iy + 1, iz + 1, seed), u);
    return lerp(lerp(c00, c10, v), lerp(c01, c11, v), w);
}

// Fractal sum of `octaves` octaves, normalised to [0, 1].
inline float fbm3(float x, float y, float z, int octaves, std::uint32_t seed) {
    float sum = 0.0f, amp = 1.0f, norm = 0.0f;
    for (int o = 0; o < octaves; ++o) {
        sum += amp * value3(x, y, z, seed + std::uint32_t(o) * 101u);
        norm += amp;
        amp *= 0.5f;
        x *= 2.03f;
        y *= 2.03f;
        z *= 2.03f;
    }
    // Three octaves give norm = 1 + 0.5 + 0.25 = 1.75. At least one octave is required, otherwise
    // this is 0 / 0.
    return sum / norm;
}

}  // namespace assetgen::noise
