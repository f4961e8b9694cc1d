// The embedded density volume: a woven sculpture of six helical strands (three
// turning each way) running the whole width of the volume, held by three
// elliptical hoops. Seen from the revealing face its strands cross and part like
// a braid. Built by stamping soft spheres along the curves: only the voxels near
// a curve are ever touched.
#include <algorithm>
#include <cmath>

#include "assetgen.h"

namespace assetgen {
namespace {

constexpr float kCentre = 255.5f;
constexpr float kReachY = 100.0f;   // strand amplitude in y at the widest point
constexpr float kReachZ = 205.0f;   // and in z
constexpr float kTubeRadius = 3.2f;
constexpr float kTau = 6.2831853f;

struct Volume {
    Bytes& v;
    // Soft sphere: 32 at the rim rising to `peak` at the centre; overlaps keep the maximum.
    void stamp(float cx, float cy, float cz, float radius, float peak) {
        const int x0 = std::max(0, int(std::floor(cx - radius))), x1 = std::min(kVolumeSize - 1, int(std::ceil(cx + radius)));
        const int y0 = std::max(0, int(std::floor(cy - radius))), y1 = std::min(kVolumeSize - 1, int(std::ceil(cy + radius)));
        const int z0 = std::max(0, int(std::floor(cz - radius))), z1 = std::min(kVolumeSize - 1, int(std::ceil(cz + radius)));
        for (int z = z0; z <= z1; ++z)
            for (int y = y0; y <= y1; ++y)
                for (int x = x0; x <= x1; ++x) {
                    const float dx = float(x) - cx, dy = float(y) - cy, dz = float(z) - cz;
                    const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
                    if (d >= radius) continue;
                    const float value = 32.0f + (peak - 32.0f) * std::pow(1.0f - d / radius, 0.7f);
                    auto& voxel = v[std::size_t(x) + 512u * std::size_t(y) + 262144u * std::size_t(z)];
                    voxel = std::max(voxel, std::uint8_t(std::lround(value)));
                }
    }
};

// Width of the braid along x: narrow at both ends, widest in the middle.
float envelope(float x) { return 0.3f + 0.7f * std::pow(std::sin(3.14159265f * x / 511.0f), 0.8f); }

}  // namespace

Bytes makeDensityVolume() {
    Bytes bytes(kDensityBytes, 0);
    Volume vol{bytes};

    // Strands: x runs over the whole volume; the angle turns twice over its width.
    const int steps = 511 * 20;  // x advances 0.05 voxel per stamp; the strands ~0.4 at most
    for (int j = 0; j < 6; ++j) {
        const float dir = j < 3 ? 1.0f : -1.0f;
        const float phase = kTau * float(j % 3) / 3.0f + (dir < 0.0f ? kTau / 6.0f : 0.0f);
        for (int i = 0; i <= steps; ++i) {
            const float x = 511.0f * float(i) / float(steps);
            const float e = envelope(x);
            const float angle = phase + dir * 2.0f * kTau * x / 511.0f;
            const float y = kCentre + kReachY * e * std::sin(angle);
            const float z = kCentre + kReachZ * e * std::cos(angle);
            // Brightness pulses along each strand.
            const float peak = 200.0f + 55.0f * std::cos(angle * 1.5f + float(j));
            vol.stamp(x, y, z, kTubeRadius, peak);
        }
    }
    // Hoops around the braid, a little outside the strands.
    for (float hx : {128.0f, 256.0f, 384.0f}) {
        const float e = envelope(hx);
        const float ry = kReachY * e + 6.0f, rz = kReachZ * e + 6.0f;
        const int samples = int(kTau * std::max(ry, rz) / 0.3f);
        for (int i = 0; i < samples; ++i) {
            const float a = kTau * float(i) / float(samples);
            vol.stamp(hx, kCentre + ry * std::sin(a), kCentre + rz * std::cos(a), kTubeRadius, 255.0f);
        }
    }
    return bytes;
}

}  // namespace assetgen
