// GLSL helper semantics, UNORM8 conversions and Vulkan linear filtering.
#include "reference.h"

#include <algorithm>
#include <cfenv>
#include <cmath>

namespace reference {

// Gives a CPU model of shader arithmetic and linear texture sampling to compare results against.
// Each coordinate becomes two wrapped texel indices and a weight, and both samplers then blend
// along every axis. That happens either in float, or, when fixedPoint8 is set, in integers with a
// rounding after each axis. The picture scaler runs the 2D sampler once per output pixel and
// converts back to bytes. Nothing here keeps state between calls.
float glslMin(float x, float y) { return y < x ? y : x; }
float glslMax(float x, float y) { return x < y ? y : x; }
// A NaN x comes through unchanged, because each comparison with it is false and both helpers then
// return their first argument. Swapping the arguments would turn NaN into a bound.
float glslClamp(float x, float lo, float hi) { return glslMin(glslMax(x, lo), hi); }
// Floor gives the result the sign of y, unlike std::fmod: glslMod(-1, 3) is -1 - 3 * -1 = 2.
float glslMod(float x, float y) { return x - y * std::floor(x / y); }
float glslFract(float x) { return x - std::floor(x); }
float glslMix(float a, float b, float k) { return a + (b - a) * k; }
vec3 glslMix(vec3 a, vec3 b, float k) {
    return {glslMix(a.x, b.x, k), glslMix(a.y, b.y, k), glslMix(a.z, b.z, k)};
}
float dot(vec3 a, vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float length(vec3 a) { return std::sqrt(dot(a, a)); }
vec3 normalize(vec3 a) { return a / length(a); }
vec3 cross(vec3 a, vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
vec3 fma(vec3 a, vec3 b, vec3 c) {
    return {std::fma(a.x, b.x, c.x), std::fma(a.y, b.y, c.y), std::fma(a.z, b.z, c.z)};
}
vec3 fma(vec3 a, float b, vec3 c) { return fma(a, vec3(b), c); }
vec3 fma(vec3 a, float b, float c) { return fma(a, vec3(b), vec3(c)); }

// The early returns keep the cast in range, since converting an out-of-range float to uint8_t is
// undefined. 0.5 gives 127.5, which rounds to the even 128.
uint8_t unormByte(float v) {
    if (!(v > 0.0f)) return 0; // also NaN
    if (v >= 1.0f) return 255;
    // nearbyint honours the default rounding mode: nearest, ties to even.
    return static_cast<uint8_t>(std::nearbyint(v * 255.0f));
}

float unormFloat(uint8_t b) { return static_cast<float>(b) / 255.0f; }

// With 8 bits, 0.3 scales to 76.8 and becomes 77/256 under Nearest, 76/256 otherwise. Nearest can
// also return exactly 1, which puts the full weight on the second texel.
float filterWeight(float fraction, const FilterOptions& filter) {
    if (filter.weightFractionBits <= 0) return fraction;
    const float scale = std::ldexp(1.0f, filter.weightFractionBits);
    const float q = filter.rounding == WeightRounding::Nearest ? std::nearbyint(fraction * scale)
                                                               : std::floor(fraction * scale);
    return q / scale;
}

namespace {

// Splits one normalised coordinate into the two texel indices and the weight of
// the second, as Vulkan's linear filter does: x = u * size - 0.5.
struct Taps {
    int i0, i1;
    float a;
};

int wrapIndex(int i, int size, Address address) {
    if (address == Address::ClampToEdge) return std::clamp(i, 0, size - 1);
    int m = i % size;
    // The remainder of a negative index is negative in C++, so -1 with size 4 gives -1 and is
    // moved to 3.
    return m < 0 ? m + size : m;
}

// For u = 0 and size 4, x is -0.5, so the floor is -1 and the weight 0.5. Repeat then blends
// texels 3 and 0, while ClampToEdge takes texel 0 twice.
Taps taps(float u, int size, Address address, const FilterOptions& filter) {
    if (std::isnan(u)) u = 0.0f;
    float x = u * static_cast<float>(size) - 0.5f;
    float fl = std::floor(x);
    float a = x - fl;
    // Reduce the integer part before converting so that far-away coordinates
    // cannot overflow an int; fmod is exact, and the wrap below gives the same
    // indices.
    if (address == Address::Repeat) {
        fl = std::fmod(fl, static_cast<float>(size));
        // An infinite x makes both the fmod and x - fl NaN, so both are replaced before the int
        // conversion.
        if (std::isinf(x)) { fl = 0.0f; a = 0.0f; }
    } else {
        // These limits don't change the result: -2 and -1 both clamp to texel 0, and size + 1 and
        // size + 2 both clamp to the last.
        fl = std::clamp(fl, -2.0f, static_cast<float>(size) + 1.0f);
        if (std::isinf(x)) a = 0.0f;
    }
    const int i0 = static_cast<int>(fl);
    return {wrapIndex(i0, size, address), wrapIndex(i0 + 1, size, address),
            filterWeight(a, filter)};
}

// Fixed-point taps: the texel coordinate rounded to 8 fraction bits.
struct FixedTaps {
    int i0, i1;
    int w; // 0..255
};

FixedTaps fixedTaps(float u, int size, Address address) {
    if (std::isnan(u)) u = 0.0f;
    float x = u * static_cast<float>(size) - 0.5f;
    // Rounding before the split lets a weight of 256 carry into the index: x = 1.999 gives 512, so
    // texel 2 with weight 0.
    double scaled = std::nearbyint(static_cast<double>(x) * 256.0);
    scaled = std::clamp(scaled, -1e9, 1e9);
    long long fixed = static_cast<long long>(scaled);
    // Division truncates towards zero, so negatives need this form to get a floor and keep w in
    // 0..255: -128 gives index -1 and w 128.
    long long i0 = fixed >= 0 ? fixed / 256 : -((-fixed + 255) / 256);
    int w = static_cast<int>(fixed - i0 * 256);
    if (address == Address::Repeat) i0 %= size;
    else i0 = std::clamp<long long>(i0, -2, size + 1);
    return {wrapIndex(static_cast<int>(i0), size, address), wrapIndex(static_cast<int>(i0) + 1, size, address), w};
}

// For 0 to 255 at w 128, a rounding of 128 gives 128 and a rounding of 0 gives 127. With rounding
// in 0..255 the result stays between a and b, so callers can narrow it to a byte.
int fixedLerp(int a, int b, int w, int rounding) { return a + (((b - a) * w + rounding) >> 8); }

} // namespace

float sampleLinear(const Volume8& vol, vec3 u, Address address, const FilterOptions& filter) {
    if (filter.fixedPoint8) {
        const FixedTaps tx = fixedTaps(u.x, vol.w, address);
        const FixedTaps ty = fixedTaps(u.y, vol.h, address);
        const FixedTaps tz = fixedTaps(u.z, vol.d, address);
        const int r = filter.lerpRounding;
        // Blending runs x, then y, then z, and each step drops its fraction, so another order
        // could change the last bit. This path doesn't read weightFractionBits or the weight
        // rounding mode.
        auto row = [&](int y, int z) { return fixedLerp(vol.at(tx.i0, y, z), vol.at(tx.i1, y, z), tx.w, r); };
        int z0 = fixedLerp(row(ty.i0, tz.i0), row(ty.i1, tz.i0), ty.w, r);
        int z1 = fixedLerp(row(ty.i0, tz.i1), row(ty.i1, tz.i1), ty.w, r);
        return unormFloat(static_cast<uint8_t>(fixedLerp(z0, z1, tz.w, r)));
    }
    const Taps tx = taps(u.x, vol.w, address, filter);
    const Taps ty = taps(u.y, vol.h, address, filter);
    const Taps tz = taps(u.z, vol.d, address, filter);
    const float ax = tx.a, ay = ty.a, az = tz.a;
    const float bx = 1.0f - ax, by = 1.0f - ay, bz = 1.0f - az;
    auto t = [&](int x, int y, int z) { return unormFloat(vol.at(x, y, z)); };
    return bx * by * bz * t(tx.i0, ty.i0, tz.i0) + ax * by * bz * t(tx.i1, ty.i0, tz.i0) +
           bx * ay * bz * t(tx.i0, ty.i1, tz.i0) + ax * ay * bz * t(tx.i1, ty.i1, tz.i0) +
           bx * by * az * t(tx.i0, ty.i0, tz.i1) + ax * by * az * t(tx.i1, ty.i0, tz.i1) +
           bx * ay * az * t(tx.i0, ty.i1, tz.i1) + ax * ay * az * t(tx.i1, ty.i1, tz.i1);
}

std::array<float, 4> sampleLinear(const Image2D& img, float u, float v, Address address,
                                  const FilterOptions& filter) {
    if (filter.fixedPoint8) {
        const FixedTaps tx = fixedTaps(u, img.w, address);
        const FixedTaps ty = fixedTaps(v, img.h, address);
        const int r = filter.lerpRounding;
        // Widening y first makes the whole offset size_t arithmetic, so a large image can't
        // overflow int.
        auto texel = [&](int x, int y, int c) { return int(img.rgba[(size_t(y) * img.w + x) * 4 + c]); };
        std::array<float, 4> out{};
        for (int c = 0; c < 4; ++c) {
            int top = fixedLerp(texel(tx.i0, ty.i0, c), texel(tx.i1, ty.i0, c), tx.w, r);
            int bottom = fixedLerp(texel(tx.i0, ty.i1, c), texel(tx.i1, ty.i1, c), tx.w, r);
            out[c] = unormFloat(static_cast<uint8_t>(fixedLerp(top, bottom, ty.w, r)));
        }
        return out;
    }
    const Taps tx = taps(u, img.w, address, filter);
    const Taps ty = taps(v, img.h, address, filter);
    const float ax = tx.a, ay = ty.a, bx = 1.0f - ax, by = 1.0f - ay;
    auto t = [&](int x, int y, int c) {
        return unormFloat(img.rgba[(size_t(y) * img.w + x) * 4 + c]);
    };
    std::array<float, 4> out{};
    for (int c = 0; c < 4; ++c) {
        out[c] = bx * by * t(tx.i0, ty.i0, c) + ax * by * t(tx.i1, ty.i0, c) +
                 bx * ay * t(tx.i0, ty.i1, c) + ax * ay * t(tx.i1, ty.i1, c);
    }
    return out;
}

std::vector<uint8_t> scaledPicture(const Image2D& picture, int width, int height, const FilterOptions& filter) {
    std::vector<uint8_t> out(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Sampling at pixel centres keeps the two grids aligned: going from 4 to 2 pixels
            // wide, pixel 0 has u = 0.25, so x = 0.5 and texels 0 and 1 are averaged.
            const float u = (float(x) + 0.5f) / float(width), v = (float(y) + 0.5f) / float(height);
            const std::array<float, 4> texel = sampleLinear(picture, u, v, Address::ClampToEdge, filter);
            for (int c = 0; c < 4; ++c) out[(size_t(y) * width + x) * 4 + c] = unormByte(texel[c]);
        }
    return out;
}

int linearFilterTolerance(int subTexelPrecisionBits) {
    // A weight error of one step, 2^-bits, moves a full-range blend by 255 / 2^bits byte levels,
    // and two such steps are allowed. For 8 bits this is floor(1.99 + 1.5) = 3, for 4 bits
    // floor(31.875 + 1.5) = 33.
    return int(std::floor(2.0 * 255.0 / std::ldexp(1.0, subTexelPrecisionBits) + 1.5));
}

} // namespace reference
