// Noise volume: four octaves of periodic gradient noise over the 128^3 texels.
#include "reference.h"

#include <cmath>

namespace reference {

// Fills a cube of bytes with noise that tiles. buildNoiseVolume asks for each voxel's byte, which
// is noiseField at index / 128, clamped and rounded. noiseField sums four calls of gradientNoise,
// and each blends the gradients hashed from the eight lattice points around the position. Lattice
// points are wrapped before hashing, which is what makes opposite faces of the volume join.
uint32_t noiseLatticeHash(uint32_t mx, uint32_t my, uint32_t mz) {
    return (mx * kNoiseHash[0]) ^ (my * kNoiseHash[1]) ^ (mz * kNoiseHash[2]);
}

vec3 noiseGradient(uint32_t mx, uint32_t my, uint32_t mz) {
    const uint32_t n = noiseLatticeHash(mx, my, mz);
    const float twoToMinus32 = 2.3283064365386963e-10f;
    auto component = [&](uint32_t k) {
        const uint32_t g = n * k;
        // Spreads the wrapped product over [-1, 1]: 0 gives -1 and 2^31 gives 0. Lattice point (0,
        // 0, 0) hashes to 0, so its gradient is (-1, -1, -1).
        return -1.0f + (static_cast<float>(g) * 2.0f) * twoToMinus32;
    };
    return {component(kNoiseHash[0]), component(kNoiseHash[1]), component(kNoiseHash[2])};
}

// Runs from 0 to 1 through 0.5 at the middle, with zero slope at both ends, so neighbouring
// lattice cells join without creases.
float noiseFade(float f) {
    return (f * f * f) * std::fma(f, 6.0f * f - 15.0f, 10.0f);
}

float gradientNoise(vec3 p, float frequency) {
    const vec3 q = p * frequency;
    const vec3 c{std::floor(q.x), std::floor(q.y), std::floor(q.z)};
    const vec3 f = q - c;
    const vec3 w{noiseFade(f.x), noiseFade(f.y), noiseFade(f.z)};

    float corner[8];
    for (int idx = 0; idx < 8; ++idx) {
        // Bits 0, 1 and 2 of idx choose the x, y and z side: idx 5 is corner (1, 0, 1).
        const vec3 o{float(idx & 1), float((idx >> 1) & 1), float((idx >> 2) & 1)};
        // At frequency 4, the corner after lattice index 3 wraps to 0. The frequency must be a
        // whole number for this to tile.
        const vec3 m{glslMod(c.x + o.x, frequency), glslMod(c.y + o.y, frequency),
                     glslMod(c.z + o.z, frequency)};
        const vec3 g = noiseGradient(static_cast<uint32_t>(static_cast<int32_t>(m.x)),
                                     static_cast<uint32_t>(static_cast<int32_t>(m.y)),
                                     static_cast<uint32_t>(static_cast<int32_t>(m.z)));
        // The offset is measured from the corner, so the noise is zero on every lattice point.
        corner[idx] = dot(g, f - o);
    }
    const float a = corner[0], b = corner[1], c2 = corner[2], d = corner[3];
    const float e = corner[4], f2 = corner[5], g2 = corner[6], h2 = corner[7];

    // Trilinear blend written as a polynomial in the weights. At w = (1, 1, 0) the terms collapse
    // to d. Regrouping them would change the rounding.
    float v = std::fma(w.x, b - a, a);
    v = std::fma(w.y, c2 - a, v);
    v = std::fma(w.z, e - a, v);
    v = std::fma(w.x * w.y, ((a - b) - c2) + d, v);
    v = std::fma(w.y * w.z, ((a - c2) - e) + g2, v);
    v = std::fma(w.z * w.x, ((a - b) - e) + f2, v);
    v = std::fma((w.x * w.y) * w.z, ((((((-a + b) + c2) - d) + e) - f2) - g2) + h2, v);
    return v;
}

float noiseField(vec3 p) {
    float frequency = 4.0f, amplitude = 1.0f, sum = 0.0f;
    for (int octave = 0; octave < 4; ++octave) {
        // Frequencies 4, 8, 16 and 32 with weights 1, 0.5, 0.25 and 0.125; each frequency is
        // whole, so the sum repeats every unit of p.
        sum = std::fma(amplitude, gradientNoise(p, frequency), sum);
        frequency = frequency * 2.0f;
        amplitude = amplitude * 0.5f;
    }
    return sum;
}

float noiseVolumeValue(int x, int y, int z) {
    const vec3 p = vec3(float(x), float(y), float(z)) * 0.0078125f;
    return noiseField(p);
}

// Negative noise is stored as 0, so only the positive part of the field survives.
uint8_t noiseVolumeByte(int x, int y, int z) { return unormByte(noiseVolumeValue(x, y, z)); }

std::vector<uint8_t> buildNoiseVolume() {
    std::vector<uint8_t> out(size_t(NOISE_SIZE) * NOISE_SIZE * NOISE_SIZE);
    size_t i = 0;
    for (int z = 0; z < NOISE_SIZE; ++z)
        for (int y = 0; y < NOISE_SIZE; ++y)
            for (int x = 0; x < NOISE_SIZE; ++x) out[i++] = noiseVolumeByte(x, y, z);
    return out;
}

} // namespace reference
