// Height maps: a walking figure built from capsules and ellipsoids, posed sixteen
// times over one stride (a two-second loop at eight poses a second), and cast
// along the depth axis into front and back depth maps.
//
// Figure space is in map samples: x across (0..72), y up (0..72, feet at the
// bottom), z in depth (0..72, z / 72 = depth, 0 the near face). The figure faces
// the near face and steps towards it.
#include <algorithm>
#include <cmath>
#include <vector>

#include "assetgen.h"
#include "vec3.h"

namespace assetgen {
namespace {

constexpr float kPi = 3.14159265f;
constexpr float kDeg = kPi / 180.0f;
constexpr float kMidDepth = 35.5f;      // depth 0.49: the body's middle
constexpr float kDepthSquash = 0.85f;   // keeps the swing within the depth band
constexpr int kMinValue = 84;           // solid depths 0.33 .. 0.67
constexpr int kMinThickness = 5;        // in 1/255 of the depth: at least one voxel inside

// Direction of a limb hanging down and swung forward (towards smaller z) by `swing`.
V3 limb(float swing, float outward = 0.0f) {
    return {std::sin(outward), -std::cos(swing) * std::cos(outward), -std::sin(swing) * std::cos(outward)};
}

struct Part {
    enum Kind { Capsule, Ellipsoid } kind;
    V3 a, b;        // capsule ends, or ellipsoid centre (a) and radii (b)
    float ra, rb;   // capsule radii at a and b
    bool contains(V3 p) const {
        if (kind == Ellipsoid) {
            const V3 q = {(p.x - a.x) / b.x, (p.y - a.y) / b.y, (p.z - a.z) / b.z};
            return dot(q, q) <= 1.0f;
        }
        const V3 ab = b - a;
        const float t = std::clamp(dot(p - a, ab) / dot(ab, ab), 0.0f, 1.0f);
        const V3 d = p - (a + ab * t);
        const float r = ra + (rb - ra) * t;
        return dot(d, d) <= r * r;
    }
    // Bounding box of the part.
    V3 lo() const {
        if (kind == Ellipsoid) return a - b;
        const float r = std::max(ra, rb);
        return {std::min(a.x, b.x) - r, std::min(a.y, b.y) - r, std::min(a.z, b.z) - r};
    }
    V3 hi() const {
        if (kind == Ellipsoid) return a + b;
        const float r = std::max(ra, rb);
        return {std::max(a.x, b.x) + r, std::max(a.y, b.y) + r, std::max(a.z, b.z) + r};
    }
};

Part capsule(V3 a, V3 b, float ra, float rb) { return {Part::Capsule, a, b, ra, rb}; }
Part ellipsoid(V3 c, V3 r) { return {Part::Ellipsoid, c, r, 0.0f, 0.0f}; }

// Pose k of the stride: phase 0..2pi over the sixteen poses.
std::vector<Part> pose(int k) {
    const float phase = 2.0f * kPi * float(k) / float(kPoseCount);
    const float s = std::sin(phase), c = std::cos(phase);
    std::vector<Part> parts;

    // Pelvis: bobs twice per stride (lowest as each foot lands) and sways sideways.
    const V3 pelvis = {36.0f + 0.9f * s, 37.5f + 0.7f * std::cos(2.0f * phase), kMidDepth};
    parts.push_back(ellipsoid(pelvis, {6.6f, 4.4f, 4.3f}));

    // Legs: the left one swings forward as phase rises; the knee folds while the leg
    // travels forward.
    const float legSwing[2] = {17.0f * kDeg * s, -17.0f * kDeg * s};
    const float kneeFold[2] = {(6.0f + 42.0f * std::pow(std::max(0.0f, c), 2.0f)) * kDeg,
                               (6.0f + 42.0f * std::pow(std::max(0.0f, -c), 2.0f)) * kDeg};
    for (int side = 0; side < 2; ++side) {
        const float sx = side == 0 ? -1.0f : 1.0f;
        const V3 hip = pelvis + V3{sx * 3.9f, -1.5f, 0.0f};
        const V3 knee = hip + limb(legSwing[side]) * 15.0f;
        const V3 ankle = knee + limb(legSwing[side] - kneeFold[side]) * 14.5f;
        parts.push_back(capsule(hip, knee, 3.3f, 2.5f));
        parts.push_back(capsule(knee, ankle, 2.4f, 1.7f));
        // The foot points forward; the toes lift a little as the leg swings through.
        const float lift = std::max(0.0f, legSwing[side]) * 0.6f;
        parts.push_back(ellipsoid(ankle + V3{0.0f, -0.9f + lift * 2.0f, -2.3f}, {1.9f, 1.3f, 3.5f}));
    }

    // Torso, leaning slightly into the walk and counter-swaying.
    const V3 waist = pelvis + V3{-0.3f * s, 6.0f, -0.4f};
    const V3 chest = pelvis + V3{-0.5f * s, 12.5f, -0.8f};
    parts.push_back(ellipsoid(waist, {5.8f, 5.0f, 3.9f}));
    parts.push_back(ellipsoid(chest, {8.2f, 6.4f, 4.6f}));
    parts.push_back(capsule(chest + V3{0.0f, 5.5f, 0.2f}, chest + V3{0.0f, 9.0f, 0.0f}, 2.0f, 1.8f));
    const float nod = 0.4f * std::cos(2.0f * phase);
    parts.push_back(ellipsoid(chest + V3{0.0f, 12.6f + nod, -0.6f}, {3.9f, 4.6f, 4.3f}));

    // Arms swing against the legs, elbows bent more on the forward swing.
    for (int side = 0; side < 2; ++side) {
        const float sx = side == 0 ? -1.0f : 1.0f;
        const float swing = -legSwing[side] * 1.3f;
        const float elbow = (25.0f + 35.0f * std::max(0.0f, swing / (22.0f * kDeg))) * kDeg;
        const V3 shoulder = chest + V3{sx * 8.4f, 4.2f, 0.0f};
        const V3 elbowAt = shoulder + limb(swing, sx * 9.0f * kDeg) * 11.5f;
        const V3 wrist = elbowAt + limb(swing + elbow, sx * 4.0f * kDeg) * 10.0f;
        parts.push_back(capsule(shoulder, elbowAt, 2.1f, 1.7f));
        parts.push_back(capsule(elbowAt, wrist, 1.6f, 1.3f));
        parts.push_back(ellipsoid(wrist + limb(swing + elbow) * 1.8f, {1.2f, 1.9f, 1.4f}));
    }

    // Flatten the depth a little about the middle.
    for (Part& p : parts) {
        p.a.z = kMidDepth + (p.a.z - kMidDepth) * kDepthSquash;
        if (p.kind == Part::Capsule) p.b.z = kMidDepth + (p.b.z - kMidDepth) * kDepthSquash;
        else p.b.z *= kDepthSquash;
    }
    return parts;
}

// Casts one pose into its front and back maps.
void castPose(const std::vector<Part>& parts, std::uint8_t* front, std::uint8_t* back) {
    std::fill(front, front + kMapBytes, 255);
    std::fill(back, back + kMapBytes, 255);
    const float dz = 0.02f;
    for (int y = 2; y < kMapSize - 1; ++y) {
        for (int x = 1; x < kMapSize - 1; ++x) {
            const float px = float(x) + 0.5f, py = float(y) + 0.5f;
            float nearZ = 1e9f, farZ = -1e9f;
            for (const Part& part : parts) {
                const V3 lo = part.lo(), hi = part.hi();
                if (px < lo.x || px > hi.x || py < lo.y || py > hi.y) continue;
                for (float z = lo.z; z <= hi.z; z += dz) {
                    if (!part.contains({px, py, z})) continue;
                    nearZ = std::min(nearZ, z);
                    break;
                }
                for (float z = hi.z; z >= lo.z; z -= dz) {
                    if (!part.contains({px, py, z})) continue;
                    farZ = std::max(farZ, z);
                    break;
                }
            }
            if (farZ < nearZ) continue;  // outside the silhouette
            // Into the depth band, keeping at least kMinThickness between the
            // start and the end of the solid.
            const int f = std::clamp(int(std::lround(255.0f * nearZ / float(kMapSize))), kMinValue,
                                     255 - kMinValue - kMinThickness);
            const int end = std::clamp(int(std::lround(255.0f * farZ / float(kMapSize))),
                                       f + kMinThickness, 255 - kMinValue);
            const int b = 255 - end;
            front[y * kMapSize + x] = std::uint8_t(f);
            back[y * kMapSize + x] = std::uint8_t(b);
        }
    }
}

}  // namespace

Bytes makeHeightmaps() {
    Bytes out(kHeightmapBytes, 255);
    for (int k = 0; k < kPoseCount; ++k) {
        std::uint8_t* front = out.data() + std::size_t(k) * 2 * kMapBytes;
        castPose(pose(k), front, front + kMapBytes);
        // The cell pass needs a solid that starts strictly before it ends.
        for (std::size_t i = 0; i < kMapBytes; ++i) {
            const int f = front[i], b = front[kMapBytes + i];
            if ((f == 255) != (b == 255))
                throw Failure("pose " + std::to_string(k) + ": front and back silhouettes differ");
            if (f != 255 && !(float(f) / 255.0f < 1.0f - float(b) / 255.0f))
                throw Failure("pose " + std::to_string(k) + ": empty depth interval");
        }
    }
    return out;
}

}  // namespace assetgen
