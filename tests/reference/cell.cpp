// Cell pass: the medium value of every voxel of a cell and the cell's box.
#include "reference.h"

#include <cmath>

namespace reference {

int heightfieldFrame(float T) { return static_cast<int>(std::trunc(T * 8.0f)) % 16; }

namespace {

float waveField(float px, float py, float pz, float T, float tScaled) {
    // fma rounds once, so writing these as a separate multiply and add can change the last bits.
    const float a = std::sin(std::fma(px, 3.01f, T * 0.404f));
    const float b = std::cos(std::fma(pz, 4.01f, T * 0.2525f));
    const float c = std::sin(std::fma(tScaled, 0.1f, py));
    return glslMax(a * b * c, 0.0f);
}

float baseValue(float W, float px, float py, float pz, float T) {
    // Outside beats 140 to 159, and before beat 300, the base is the larger of 0.8 W and a finer
    // wave at half strength.
    if (T < beats(300) && !(beats(140) <= T && T < beats(159))) {
        const float a = std::cos(std::fma(px, 8.01f, T * 0.101f));
        const float b = std::sin(std::fma(pz, 10.01f, T * 0.202f));
        const float c = std::cos(std::fma(py, 20.0f, T * -0.303f));
        return glslMax(W * 0.8f, 0.5f * glslMax(a * b * c, 0.0f));
    }
    // Here the phase is subtracted instead: the medium thins out as the phase grows towards 0.44,
    // then jumps back at the next pulse.
    return glslMax(W - beatPhase(T), 0.0f);
}

float tubes(float px, float py, float pz, float T, float tScaled) {
    float tau = 0.0f;
    for (int m = 0; m < 6; ++m) {
        const float fm = static_cast<float>(m);
        const float h = fm * 0.125f + 0.1f;
        // 1.0471976 is a sixth of a turn, so the six tubes stand evenly on a circle of radius 0.25
        // about (0.5, 0.5) and rotate together.
        const float alpha = fm * 1.0471976f + T * 0.202f;
        const float cx = std::cos(alpha) * 0.25f + 0.5f;
        const float cz = std::sin(alpha) * 0.25f + 0.5f;
        if (!(py <= h)) continue;
        // Full strength up to h - 0.1, then linear to 0 at the top h. Tube 0 has h = 0.1 and tube
        // 5 has h = 0.725.
        const float fade = 1.0f - glslClamp((py - (h - 0.1f)) * 10.0f, 0.0f, 1.0f);
        // The ripple is at most 0.01 and the smallest base radius 0.03, so the division below
        // never meets zero.
        const float radius = std::sin(py * 64.0f + T * -4.04f) * 0.01f + (fm * 0.01f + 0.03f);
        const float sway = std::sin(0.5f * std::fma(py, 6.0f + std::cos(fm), tScaled * (fm + 0.2f))) *
                           (py - 0.3f) * 0.5f;
        const float qx = px - cx + sway;
        const float qz = pz - cz + sway;
        const float len = std::sqrt(qx * qx + qz * qz);
        const float falloff = glslClamp(std::pow(len / radius, 4.0f), 0.0f, 1.0f);
        tau = glslMax((1.0f - falloff) * fade, tau);
    }
    return tau;
}

float embeddedShape(vec3 p, float T, const CellInputs& in) {
    vec3 q = p;
    if (beats(97) <= T && T < beats(140)) {
        const float wobble = std::sin(std::fma(p.x, 10.0f, T)) + std::cos(std::fma(p.z, 10.0f, T * 0.6f));
        // The wobble lies within -2 to 2, so the lookup shifts by at most 0.2 in y.
        q.y = std::fma(wobble, 0.1f, p.y);
    }
    // z is mirrored, then the unit cube is shrunk to 0.8 and moved. Lookup z runs from 0.7 down to
    // -0.1, so clamping to the edge matters for voxels near p.z = 1.
    const vec3 c = (vec3(q.x, q.y, 1.0f - q.z) - 0.5f) * 0.8f + vec3(0.6f, 0.5f, 0.3f);
    const float s = sampleLinear(in.density, c, Address::ClampToEdge, in.filter);
    return glslMin(s * 2.0f, 1.0f);
}

// Square frames; d is the value so far, returned raised if a frame covers v.
float squareFrames(int vx, int vy, int vz, float tScaled, float d) {
    for (int j = 0; j < 6 && d < 1.0f; ++j) {
        const float offset = static_cast<float>((512 * j) / 6);
        // The argument runs negative as time grows; the floor-style modulo still gives 0 to 512,
        // so the frames move down in z and re-enter at the top.
        const int zj = static_cast<int>(std::trunc(glslMod(tScaled * -204.80002f + offset, 512.0f)));
        const float theta = std::fma(tScaled, 1.5600001f, static_cast<float>(2 * j));
        const float X = (static_cast<float>(vx) - 256.0f) * 1.33f;
        const float Y = static_cast<float>(vy) - 256.0f;
        const float ct = std::cos(theta), st = std::sin(theta);
        // The voxel is rotated into the frame's own axes, where the frame is an upright square
        // from 128 to 384 with a border 16 voxels wide.
        const int rx = static_cast<int>(std::trunc(std::fma(X, ct, -(Y * st)) + 256.0f));
        const int ry = static_cast<int>(std::trunc(std::fma(Y, ct, X * st) + 256.0f));
        const bool inside = 128 <= rx && rx <= 384 && 128 <= ry && ry <= 384 && zj - 8 <= vz &&
                            vz <= zj + 8;
        const bool border = rx <= 144 || rx >= 368 || ry <= 144 || ry >= 368;
        if (inside && border) {
            // depth equals zj / 512, so a frame is strongest at low z: zj = 256 gives 1 - 1/256,
            // zj = 448 about 0.66. The first frame covering the voxel ends the search.
            const float depth = static_cast<float>(zj - 256) * 0.001953125f + 0.5f;
            return glslMax(d, 1.0f - std::pow(depth, 8.0f));
        }
    }
    return d;
}

float heightfieldFigure(vec3 p, float T, const CellInputs& in) {
    int f = heightfieldFrame(T);
    // The scale 5.5555553 makes the figure 0.18 of the volume wide, so x and z from 0.41 to 0.59
    // map to 0 to 1.
    vec3 hc = fma(p - 0.5f, 5.5555553f, 0.5f) + vec3(0.0f, 0.464f, 0.0f);
    if (T > beats(318) && (hc.x < 0.0f || hc.x > 1.0f || hc.z < 0.0f || hc.z > 1.0f)) {
        hc.y = hc.y + 0.01f;
        if (0.0f <= hc.y && hc.y <= 1.0f) {
            // Past beat 318 the figure repeats across x and z. fabs mirrors the copies on the
            // negative side.
            hc = vec3(glslMod(std::fabs(hc.x), 1.0f), glslMod(std::fabs(hc.y), 1.0f),
                      glslMod(std::fabs(hc.z), 1.0f));
            // hc.x is already wrapped below 1, so it can push the frame on by one at most: 8T =
            // 1120.5 with hc.x = 0.7 gives 1121, frame 1 instead of 0.
            f = static_cast<int>(std::trunc(std::fma(T, 8.0f, std::fabs(hc.x)))) % 16;
        }
    }
    const bool inside = 0.0f <= hc.x && hc.x <= 1.0f && 0.0f <= hc.y && hc.y <= 1.0f &&
                        0.0f <= hc.z && hc.z <= 1.0f;
    if (!inside) return 0.0f;
    return sampleLinear(in.heightfields[f], hc, Address::ClampToEdge, in.filter);
}

} // namespace

float cellVoxelValue(int vx, int vy, int vz, float T, const CellInputs& in) {
    const vec3 p = vec3(float(vx), float(vy), float(vz)) * 0.001953125f;
    const float tScaled = T * 1.01f;

    const float W = waveField(p.x, p.y, p.z, T, tScaled);
    float d = baseValue(W, p.x, p.y, p.z, T);

    // Halving comes before the other shapes are merged, so it weakens the base alone.
    if (beats(72) <= T && T < beats(140)) d = d * 0.5f;

    if (T < beats(140) || T >= beats(300) || (beats(204) <= T && T < beats(225)))
        d = glslMax(d, tubes(p.x, p.y, p.z, T, tScaled));

    // A front moving along z: at T = 32 voxels with p.z below 0.5 have the shape, from T = 37 the
    // whole volume.
    if ((T - 27.0f) * 0.1f > p.z) d = glslMax(d, embeddedShape(p, T, in));

    // squareFrames takes d and returns it unchanged or raised, so plain assignment loses nothing.
    if (beats(250) < T && T < beats(386)) d = squareFrames(vx, vy, vz, tScaled, d);

    if (T > beats(90)) d = glslMax(d, heightfieldFigure(p, T, in));

    return d;
}

gpu_shared::CellAabb cellGridBox(int i, int j, int k) {
    const vec3 lo = vec3(float(i), float(j), float(k)) * kCellSize - 175.0f;
    // The far corner uses the same formula with i + 1, so neighbouring cells share exactly the
    // same face coordinate.
    const vec3 hi = vec3(float(i + 1), float(j + 1), float(k + 1)) * kCellSize - 175.0f;
    return {lo, hi};
}

gpu_shared::CellAabb emptyCellBox(int i, int j, int k) {
    // Both corners coincide, which the ray-box test treats as a miss, and the cell keeps its slot
    // in the grid.
    const vec3 centre = (vec3(float(i), float(j), float(k)) + 0.5f) * kCellSize - 175.0f;
    return {centre, centre};
}

CellResult cellAt(int i, int j, int k, float T, const CellInputs& in) {
    CellResult r{};
    float count = 0.0f;
    int n = 0;
    for (int z = 0; z < 8; ++z)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x, ++n) {
                // n advances with x fastest, then y, then z: x = 3, y = 2, z = 1 is entry 83.
                const float d = cellVoxelValue(8 * i + x, 8 * j + y, 8 * k + z, T, in);
                r.values[n] = d;
                r.voxels[n] = unormByte(d);
                // The test uses the float, not the byte: 0.0015 makes the cell occupied although
                // its byte is 0.
                count = count + (d < kOccupiedThreshold ? 0.0f : 1.0f); // step(0.001, d)
            }
    r.occupied = count > 0.0f;
    r.box = r.occupied ? cellGridBox(i, j, k) : emptyCellBox(i, j, k);
    return r;
}

} // namespace reference
