/*
 * Passes vectors by value through small inline operators, with length built on dot and normalize
 * on length.
 */
#pragma once
// Small 3-vector arithmetic for the generator's offline renderers.
#include <cmath>

namespace assetgen {

struct V3 {
    float x, y, z;
};
inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline float length(V3 a) { return std::sqrt(dot(a, a)); }
// Needs a non-zero length, since it multiplies by its reciprocal.
inline V3 normalize(V3 a) { return a * (1.0f / length(a)); }

} // namespace assetgen
