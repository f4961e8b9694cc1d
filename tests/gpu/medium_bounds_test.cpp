// The bounds that let the medium samples and the glow skip reads whose result
// cannot change the picture: what the passes make of the frame's volumes, what
// the lookups return for coordinates at the edges of the texels a driver may
// weight, and frames that come out the same to the byte with the skips and
// without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "harness.h"
#include "raytracing/medium_bounds.h"
#include "reference.h"

namespace {

constexpr int kMedium = MEDIUM_SIZE;
constexpr int kBrick = BRICK_VOXELS;
constexpr int kBricks = BRICK_GRID;
constexpr int kNoise = NOISE_SIZE;
constexpr int kShadow = SHADOW_SIZE;
// Vulkan lets a driver keep as few as 4 bits of a coordinate's fraction.
constexpr double kDriverMove = 1.0 / 16.0;

std::vector<uint8_t> readWhole(const Buffer& buffer) {
    return GpuHarness::get().readBuffer(buffer.buffer, buffer.size);
}

// The texels along one axis that a linear read at texel coordinate c (the
// normalised coordinate times the size, less 0.5) may weight once the driver
// has moved c by up to a sixteenth.
struct Span {
    int first, last;
};
Span driverSpan(double c) {
    return {int(std::floor(c - kDriverMove)), int(std::floor(c + kDriverMove)) + 1};
}

int clampIndex(int i, int size) { return std::clamp(i, 0, size - 1); }

uint8_t mediumAt(const std::vector<uint8_t>& medium, int x, int y, int z) {
    return medium[(size_t(clampIndex(z, kMedium)) * kMedium + clampIndex(y, kMedium)) * kMedium +
                  clampIndex(x, kMedium)];
}

// Byte k of brick b's record in BrickMediumBounds (two words, BRICK_* order).
uint8_t brickByte(const std::vector<uint8_t>& bounds, int bx, int by, int bz, int k) {
    return bounds[((size_t(bz) * kBricks + by) * kBricks + bx) * 8 + k];
}

// The largest voxel of the box [lo, hi] (inclusive, clamped to the volume).
uint8_t boxMaximum(const std::vector<uint8_t>& medium, std::array<int, 3> lo, std::array<int, 3> hi) {
    uint8_t m = 0;
    for (int z = lo[2]; z <= hi[2]; ++z)
        for (int y = lo[1]; y <= hi[1]; ++y)
            for (int x = lo[0]; x <= hi[0]; ++x) m = std::max(m, mediumAt(medium, x, y, z));
    return m;
}

// The linear interpolation of the noise (bytes, wrapping) at texel coordinate c.
double noiseInterpolation(const std::vector<uint8_t>& noise, const std::array<double, 3>& c) {
    const reference::Volume8 v{kNoise, kNoise, kNoise, noise.data()};
    const reference::vec3 u{float((c[0] + 0.5) / kNoise), float((c[1] + 0.5) / kNoise), float((c[2] + 0.5) / kNoise)};
    return 255.0 * reference::sampleLinear(v, u, reference::Address::Repeat);
}

// The least the interpolation takes for a driver's move of c: it is trilinear
// between whole coordinates, so least at an end of the moved stretch or at a
// whole number inside it, on each axis.
double leastNoiseRead(const std::vector<uint8_t>& noise, const std::array<double, 3>& c) {
    std::vector<double> points[3];
    for (int a = 0; a < 3; ++a) {
        const double lo = c[a] - kDriverMove, hi = c[a] + kDriverMove;
        points[a] = {lo, hi};
        if (std::ceil(lo) < hi) points[a].push_back(std::ceil(lo));
    }
    double least = 1e9;
    for (double x : points[0])
        for (double y : points[1])
            for (double z : points[2]) least = std::min(least, noiseInterpolation(noise, {x, y, z}));
    return least;
}

struct ProbeCase {
    float x, y, z, which; // which: 0 medium bound, 1 noise floor, 2 shadow bound
};

std::vector<uint32_t> runProbe(const std::vector<ProbeCase>& cases, const std::vector<uint8_t>& noiseFloors,
                               const std::vector<uint8_t>& mediumBounds, const std::vector<uint8_t>& shadowMaxima) {
    std::vector<uint8_t> bytes = runComputeProgram(
        "bounds_probe.comp",
        {{0, cases.data(), cases.size() * sizeof(ProbeCase)},
         {BINDING_NOISE_FLOORS, noiseFloors.data(), noiseFloors.size()},
         {BINDING_BRICK_MEDIUM_BOUNDS, mediumBounds.data(), mediumBounds.size()},
         {BINDING_SHADOW_BRICK_MAXIMA, shadowMaxima.data(), shadowMaxima.size()}},
        ComputeOutput{1, cases.size() * sizeof(uint32_t)}, uint32_t(cases.size()));
    std::vector<uint32_t> results(cases.size());
    std::memcpy(results.data(), bytes.data(), bytes.size());
    return results;
}

// Offsets within a brick or a texel at which the lookups change their mind,
// and just either side of them.
const double kBrickOffsets[] = {0.0005, 0.25, 0.5, 0.55, 0.57, 0.59, 0.62, 1.0, 2.0,
                                3.0,    3.38, 3.41, 3.43, 3.45, 3.5, 3.75, 3.9995};
const double kTexelOffsets[] = {0.0005, 0.03, 0.0625, 0.075, 0.08, 0.1, 0.25, 0.42, 0.45, 0.48,
                                0.5,    0.52, 0.55, 0.58, 0.75, 0.9, 0.92, 0.9375, 0.97, 0.9995};

} // namespace

// The floors on the device are those of the noise volume it made, and they are
// not trivially zero: about half the volume holds noise.
TEST(MediumBounds, NoiseFloorsOnTheDeviceAreThoseOfItsNoise) {
    GpuHarness& h = GpuHarness::get();
    const std::vector<uint8_t> onDevice = readWhole(h.demo().descriptors.noiseFloors);
    const std::vector<uint8_t> noise = h.readNoiseVolume();
    const std::vector<uint8_t> expected = noiseFloors(noise.data());
    // The floors, then their window minima (noiseFloorWindowMinima's own test).
    ASSERT_EQ(onDevice.size(), size_t(NOISE_FLOOR_BYTES));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), onDevice.begin()));
    EXPECT_TRUE(onDevice == noiseFloorTables(noise.data()));
    const size_t above = size_t(std::count_if(expected.begin(), expected.end(), [](uint8_t f) { return f > 0; }));
    std::printf("noise floor entries above 0: %zu of %zu\n", above, expected.size());
    EXPECT_GT(above, expected.size() / 4);
}

// Per brick: its own largest voxel, the layer beyond each face and the whole
// shell of voxels round it, at moments with each part of the medium. A bound
// holds every voxel it stands for, and the own and face bounds stay within two
// steps of the largest of them (the store's rounding and a margin), so that
// they are bounds of this frame's medium, not of anything.
TEST(MediumBounds, BrickBoundsHoldEveryVoxelAReadFromTheBrickCanReach) {
    GpuHarness& h = GpuHarness::get();
    for (float T : {20.0f, 45.0f, 140.0f, 180.0f}) {
        SCOPED_TRACE("T = " + std::to_string(T));
        h.runFrame(T, FrameScope::Cell);
        const std::vector<uint8_t> medium = h.readMediumVolume();
        const std::vector<uint8_t> bounds = readWhole(h.demo().descriptors.brickMediumBounds);
        size_t below = 0, loose = 0, sidesAboveOwn = 0;
        for (int bz = 0; bz < kBricks; ++bz)
            for (int by = 0; by < kBricks; ++by)
                for (int bx = 0; bx < kBricks; ++bx) {
                    const std::array<int, 3> lo{kBrick * bx, kBrick * by, kBrick * bz};
                    const std::array<int, 3> hi{lo[0] + kBrick - 1, lo[1] + kBrick - 1, lo[2] + kBrick - 1};
                    const uint8_t own = boxMaximum(medium, lo, hi);
                    const uint8_t ownBound = brickByte(bounds, bx, by, bz, BRICK_OWN);
                    below += ownBound < own;
                    loose += ownBound > own + 2;
                    const int brick[3] = {bx, by, bz};
                    for (int axis = 0; axis < 3; ++axis)
                        for (int side = 0; side < 2; ++side) {
                            // The layer one voxel beyond this face (none beyond the volume's own).
                            const int layer = side == 0 ? lo[axis] - 1 : hi[axis] + 1;
                            if (layer < 0 || layer >= kMedium || brick[axis] + (side ? 1 : -1) < 0 ||
                                brick[axis] + (side ? 1 : -1) >= kBricks)
                                continue;
                            std::array<int, 3> flo = lo, fhi = hi;
                            flo[axis] = fhi[axis] = layer;
                            const uint8_t beyond = boxMaximum(medium, flo, fhi);
                            const uint8_t faceBound = brickByte(bounds, bx, by, bz, BRICK_FACE_NEG_X + 2 * axis + side);
                            below += faceBound < beyond;
                            loose += faceBound > beyond + 2;
                            sidesAboveOwn += faceBound > ownBound;
                        }
                    const uint8_t shell =
                        boxMaximum(medium, {lo[0] - 1, lo[1] - 1, lo[2] - 1}, {hi[0] + 1, hi[1] + 1, hi[2] + 1});
                    below += std::max(ownBound, brickByte(bounds, bx, by, bz, BRICK_AROUND)) < shell;
                }
        std::printf("T = %g: %zu bounds below a voxel they stand for, %zu loose, %zu faces above their brick\n", T,
                    below, loose, sidesAboveOwn);
        EXPECT_EQ(below, 0u);
        EXPECT_EQ(loose, 0u);
    }
}

// Both tables of the shadow volume's maxima are exactly those of the frame's
// shadow volume; both kinds of entry occur, at or below the glow's threshold
// and above it.
TEST(MediumBounds, ShadowMaximaAreThoseOfTheFramesShadowVolume) {
    GpuHarness& h = GpuHarness::get();
    for (float T : {50.0f, 140.0f}) {
        SCOPED_TRACE("T = " + std::to_string(T));
        h.runFrame(T, FrameScope::VolumeTrace);
        const std::vector<uint8_t> shadow = h.readShadowVolume();
        const std::vector<uint8_t> maxima = readWhole(h.demo().descriptors.shadowBrickMaxima);
        ASSERT_EQ(maxima.size(), 2 * shadow.size());
        auto texel = [&](int x, int y, int z) {
            return shadow[(size_t(clampIndex(z, kShadow)) * kShadow + clampIndex(y, kShadow)) * kShadow +
                          clampIndex(x, kShadow)];
        };
        size_t wrong = 0, idle = 0;
        for (int z = 0; z < kShadow; ++z)
            for (int y = 0; y < kShadow; ++y)
                for (int x = 0; x < kShadow; ++x) {
                    uint8_t three = 0, two = 0;
                    for (int dz = -1; dz <= 1; ++dz)
                        for (int dy = -1; dy <= 1; ++dy)
                            for (int dx = -1; dx <= 1; ++dx) {
                                const uint8_t v = texel(x + dx, y + dy, z + dz);
                                three = std::max(three, v);
                                if (dx >= 0 && dy >= 0 && dz >= 0) two = std::max(two, v);
                            }
                    const size_t k = (size_t(z) * kShadow + y) * kShadow + x;
                    wrong += maxima[k] != three;
                    wrong += maxima[shadow.size() + k] != two;
                    idle += two <= 101;
                }
        std::printf("T = %g: %zu of %zu texels' reads stay at or below the glow's threshold\n", T, idle,
                    shadow.size());
        EXPECT_EQ(wrong, 0u);
        EXPECT_GT(idle, 0u);
        EXPECT_LT(idle, shadow.size());
    }
}

// The lookups themselves, on the driver, at coordinates just either side of
// where they change their mind: a brick's outer half voxel, a half-texel
// stretch of the noise, a whole shadow texel coordinate. Every texel that a
// driver may weight there (having moved the coordinate by up to a sixteenth)
// must lie within the bound returned; the medium cases include many where
// only a neighbour's voxels can break that.
TEST(MediumBounds, LookupsBoundEveryTexelADriverMayWeight) {
    GpuHarness& h = GpuHarness::get();
    h.runFrame(140.0f, FrameScope::VolumeTrace);
    const std::vector<uint8_t> medium = h.readMediumVolume();
    const std::vector<uint8_t> noise = h.readNoiseVolume();
    const std::vector<uint8_t> shadow = h.readShadowVolume();
    const std::vector<uint8_t> floors = readWhole(h.demo().descriptors.noiseFloors);
    const std::vector<uint8_t> mediumBounds = readWhole(h.demo().descriptors.brickMediumBounds);
    const std::vector<uint8_t> shadowMaxima = readWhole(h.demo().descriptors.shadowBrickMaxima);

    std::mt19937 random(7);
    std::vector<ProbeCase> cases;
    std::vector<uint32_t> expected; // medium and shadow: the largest texel; noise: the least read, in bytes
    // Medium: bricks whose surroundings hold more than they do, so that a
    // lookup that misses its neighbours shows.
    std::uniform_int_distribution<int> anyBrick(0, kBricks - 1);
    size_t mediumCases = 0, reachingBeyond = 0;
    for (int tries = 0; tries < 400000 && mediumCases < 6000; ++tries) {
        const int b[3] = {anyBrick(random), anyBrick(random), anyBrick(random)};
        const std::array<int, 3> lo{kBrick * b[0], kBrick * b[1], kBrick * b[2]};
        const uint8_t own = boxMaximum(medium, lo, {lo[0] + 3, lo[1] + 3, lo[2] + 3});
        const uint8_t shell = boxMaximum(medium, {lo[0] - 1, lo[1] - 1, lo[2] - 1}, {lo[0] + 4, lo[1] + 4, lo[2] + 4});
        if (shell <= own) continue;
        for (int n = 0; n < 24; ++n) {
            double p[3];
            std::array<int, 3> first{}, last{};
            for (int a = 0; a < 3; ++a) {
                p[a] = lo[a] + kBrickOffsets[random() % std::size(kBrickOffsets)];
                const Span s = driverSpan(p[a] - 0.5);
                first[a] = s.first;
                last[a] = s.last;
            }
            const uint8_t reached = boxMaximum(medium, first, last);
            reachingBeyond += reached > own;
            cases.push_back({float(p[0] / kMedium), float(p[1] / kMedium), float(p[2] / kMedium), 0.0f});
            expected.push_back(reached);
            ++mediumCases;
        }
    }
    // Noise: coarse coordinates drifting far below 0 as late in the piece, and
    // fine ones beyond 1, at offsets within a texel about each half-texel edge.
    std::uniform_int_distribution<int> anyTexel(0, kNoise - 1);
    for (int n = 0; n < 6000; ++n) {
        std::array<double, 3> c{};
        float v[3];
        for (int a = 0; a < 3; ++a) {
            c[a] = anyTexel(random) + kTexelOffsets[random() % std::size(kTexelOffsets)] - 0.5;
            const double tiles = double(int(random() % 20) - 15); // whole tiles: the same texels
            v[a] = float((c[a] + 0.5) / kNoise + tiles);
            c[a] = (double(v[a]) - std::floor(double(v[a]))) * kNoise - 0.5; // as the float holds it
        }
        cases.push_back({v[0], v[1], v[2], 1.0f});
        expected.push_back(uint32_t(std::max(0.0, std::floor(leastNoiseRead(noise, c)))));
    }
    // Shadow: about whole and half texel coordinates, at and beyond the faces.
    std::uniform_int_distribution<int> anyShadowTexel(-1, kShadow);
    for (int n = 0; n < 4000; ++n) {
        float s[3];
        std::array<int, 3> first{}, last{};
        for (int a = 0; a < 3; ++a) {
            const double c = anyShadowTexel(random) + kTexelOffsets[random() % std::size(kTexelOffsets)] - 0.5;
            s[a] = float((c + 0.5) / kShadow);
            const Span span = driverSpan(double(s[a]) * kShadow - 0.5);
            first[a] = span.first;
            last[a] = span.last;
        }
        uint8_t largest = 0;
        for (int z = first[2]; z <= last[2]; ++z)
            for (int y = first[1]; y <= last[1]; ++y)
                for (int x = first[0]; x <= last[0]; ++x)
                    largest = std::max(largest, shadow[(size_t(clampIndex(z, kShadow)) * kShadow +
                                                        clampIndex(y, kShadow)) * kShadow + clampIndex(x, kShadow)]);
        cases.push_back({s[0], s[1], s[2], 2.0f});
        expected.push_back(largest);
    }
    ASSERT_GT(mediumCases, 1000u);
    ASSERT_GT(reachingBeyond, 500u) << "too few cases where a neighbour's voxels decide";

    const std::vector<uint32_t> gpu = runProbe(cases, floors, mediumBounds, shadowMaxima);
    size_t failures[3] = {0, 0, 0}, tight[3] = {0, 0, 0};
    for (size_t i = 0; i < cases.size(); ++i) {
        const int which = int(cases[i].which);
        const bool holds = which == 1 ? gpu[i] <= expected[i] : gpu[i] >= expected[i];
        if (!holds && failures[which]++ < 5)
            ADD_FAILURE() << "case " << i << " (" << cases[i].x << ", " << cases[i].y << ", " << cases[i].z
                          << ") lookup " << which << ": bound " << gpu[i] << ", texels " << expected[i];
        tight[which] += gpu[i] == expected[i];
    }
    std::printf("medium: %zu cases (%zu reaching a neighbour), %zu exact; noise: %zu exact; shadow: %zu exact\n",
                mediumCases, reachingBeyond, tight[0], tight[1], tight[2]);
    EXPECT_EQ(failures[0] + failures[1] + failures[2], 0u);
}

// Every block of 2^3 voxels the medium bounds pass settles holds no density at
// any sample a march can take in it: checked against this frame's medium (the
// largest voxel within one of the block, which any read from it can weight)
// and the floors of every noise entry its samples' two drifted reads can fall
// in, counted out one by one from the block's coordinates, at moments with
// each part of the medium. Blocks settled by the noise over some medium, and
// occupied cells settled whole, occur at each.
TEST(MediumBounds, SettledBlocksHoldNoDensityAtAnySample) {
    GpuHarness& h = GpuHarness::get();
    const std::vector<uint8_t> floors = noiseFloors(h.readNoiseVolume().data());
    constexpr int kBlocks = SETTLE_BLOCK_GRID, kPerCell = SETTLE_BLOCKS_PER_CELL, kCells = CELL_GRID;
    // How far a sample may stray from its block's box (medium coordinates) by
    // the rounding of its march, and how far the drifts' float rounding moves
    // a texel coordinate: both well above what they can be.
    constexpr double kStray = 1e-5, kDriftRounding = 2e-3;
    auto leastFloor = [&](const std::array<int, 3>& block, double scale, const double drift[3]) {
        int first[3], last[3];
        for (int a = 0; a < 3; ++a) {
            const double lo = (scale * (double(block[a]) / kBlocks - kStray) - drift[a]) * kNoise - 0.5 - kDriftRounding;
            const double hi = (scale * (double(block[a] + 1) / kBlocks + kStray) - drift[a]) * kNoise - 0.5 + kDriftRounding;
            first[a] = int(std::floor(lo * NOISE_FLOOR_PER_TEXEL));
            last[a] = int(std::floor(hi * NOISE_FLOOR_PER_TEXEL));
        }
        auto wrap = [](int j) { return ((j % NOISE_FLOOR_GRID) + NOISE_FLOOR_GRID) % NOISE_FLOOR_GRID; };
        uint8_t least = 255;
        for (int z = first[2]; z <= last[2]; ++z)
            for (int y = first[1]; y <= last[1]; ++y)
                for (int x = first[0]; x <= last[0]; ++x)
                    least = std::min(least, floors[(size_t(wrap(z)) * NOISE_FLOOR_GRID + wrap(y)) * NOISE_FLOOR_GRID +
                                                   wrap(x)]);
        return least;
    };
    for (float T : {20.0f, 50.0f, 140.0f, 180.0f}) {
        SCOPED_TRACE("T = " + std::to_string(T));
        h.runFrame(T, FrameScope::Cell);
        const std::vector<uint8_t> medium = h.readMediumVolume();
        const std::vector<uint8_t> bounds = readWhole(h.demo().descriptors.brickMediumBounds);
        const std::vector<gpu_shared::CellAabb> boxes = h.readCellAabbs();
        ASSERT_EQ(bounds.size(), (size_t(CELL_SETTLE_WORDS_FIRST) + size_t(CELL_SETTLE_WORDS) * kCells * kCells * kCells) * 4);
        // The largest voxel within one of each voxel: along x, then y, then z.
        std::vector<uint8_t> near(medium), pass(medium.size());
        for (size_t stride : {size_t(1), size_t(kMedium), size_t(kMedium) * kMedium}) {
            for (size_t i = 0; i < near.size(); ++i) {
                const int at = int(i / stride % kMedium);
                uint8_t m = near[i];
                if (at > 0) m = std::max(m, near[i - stride]);
                if (at < kMedium - 1) m = std::max(m, near[i + stride]);
                pass[i] = m;
            }
            near.swap(pass);
        }
        const double coarseDrift[3] = {double(0.08f) * T, double(0.08f) * T, double(0.08f) * T};
        const double fineDrift[3] = {double(0.04f) * T, double(0.04f) * T, double(0.01f) * T};
        size_t settled = 0, settledOverMedium = 0, wrong = 0, wholeOccupied = 0;
        for (int cz = 0; cz < kCells; ++cz)
            for (int cy = 0; cy < kCells; ++cy)
                for (int cx = 0; cx < kCells; ++cx) {
                    const size_t cell = (size_t(cz) * kCells + cy) * kCells + cx;
                    uint32_t words[2];
                    std::memcpy(words, bounds.data() + 4 * (CELL_SETTLE_WORDS_FIRST + CELL_SETTLE_WORDS * cell), 8);
                    const bool occupied = boxes[cell].minCorner.x != boxes[cell].maxCorner.x;
                    wholeOccupied += occupied && words[0] == 0 && words[1] == 0;
                    for (int n = 0; n < kPerCell * kPerCell * kPerCell; ++n) {
                        if ((words[n / 32] >> (n % 32)) & 1u) continue;
                        ++settled;
                        const std::array<int, 3> block{cx * kPerCell + n % 4, cy * kPerCell + n / 4 % 4,
                                                       cz * kPerCell + n / 16};
                        uint8_t a = 0;
                        for (int v = 0; v < 8; ++v)
                            a = std::max(a, near[(size_t(2 * block[2] + v / 4) * kMedium + 2 * block[1] + v / 2 % 2) *
                                                     kMedium + 2 * block[0] + v % 2]);
                        if (a == 0) continue;
                        ++settledOverMedium;
                        // As mediumDensity decides from bounds, in its float arithmetic.
                        const float aHigh = (float(a) + 0.5f) / 255.0f;
                        const float bLow = (float(leastFloor(block, 1.0, coarseDrift)) - 0.5f) / 255.0f;
                        const float eLow = (float(leastFloor(block, 4.0, fineDrift)) - 0.5f) / 255.0f;
                        const float cHigh = aHigh - bLow;
                        if (!(aHigh <= bLow || std::fma(-eLow, 0.8f, cHigh) < 0.0f) && wrong++ < 5)
                            ADD_FAILURE() << "block (" << block[0] << ", " << block[1] << ", " << block[2]
                                          << ") settled over medium " << int(a) << " with noise floors "
                                          << 255.0f * bLow + 0.5f << " and " << 255.0f * eLow + 0.5f;
                    }
                }
        std::printf("T = %g: %zu blocks settled, %zu of them over some medium; %zu occupied cells settled whole\n", T,
                    settled, settledOverMedium, wholeOccupied);
        EXPECT_EQ(wrong, 0u);
        EXPECT_GT(settledOverMedium, 0u);
        EXPECT_GT(wholeOccupied, 0u);
    }
}

// Frames with every skip and frames with none (FrameUniforms::boundSkips 0,
// as on a CPU renderer) are the same to the byte: the picture and the shadow
// volume, at the benchmark's moments and two others (the wobbling shape, the
// end title), both ways of visiting the cells.
TEST(MediumBounds, SkippedReadsKeepEveryByte) {
    GpuHarness& h = GpuHarness::get();
    const uint32_t messagesBefore = h.validationMessages();
    // Every row of this size takes the 1080p picture's even rows: reflections
    // off the floor throughout (at 320x180 there would be none).
    constexpr uint32_t kWidth = 480, kHeight = 270;

    struct Moment {
        float T;
        CellWay way;
    };
    const Moment moments[] = {{20.0f, CellWay::Traced},  {50.0f, CellWay::Traced},  {100.0f, CellWay::Traced},
                              {140.0f, CellWay::Traced}, {180.0f, CellWay::Traced}, {45.0f, CellWay::Traced},
                              {187.0f, CellWay::Traced}, {140.0f, CellWay::Walk},   {50.0f, CellWay::Walk}};
    for (const Moment& m : moments) {
        SCOPED_TRACE("T = " + std::to_string(m.T) + ", " + cellWayName(m.way));
        h.setCellWay(m.way);
        const FrameReadback skipping = runAndReadBack(h, m.T, kWidth, kHeight);
        h.setBoundSkips(false);
        const FrameReadback reading = runAndReadBack(h, m.T, kWidth, kHeight);
        h.setBoundSkips(true);

        EXPECT_EQ(differingPictureRows(skipping.picture, reading.picture, kWidth, kHeight), 0u)
            << "rows of the picture that differ when reads are skipped";
        EXPECT_TRUE(skipping.shadow == reading.shadow) << "the shadow volume differs when reads are skipped";
    }
    h.setCellWay(CellWay::Traced);
    EXPECT_EQ(h.validationMessages(), messagesBefore) << validationLog().lastMessage;
}
