// The cell pass reference: ingredient windows, reveal, figure frame, boxes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "reference.h"

using namespace reference;

namespace {

// Small constant volumes: sampled with normalised coordinates, any size works.
struct Fixture {
    OwnedVolume density;
    std::vector<OwnedVolume> heightfieldData;
    Volume8 heightfields[16];
    CellInputs inputs;

    Fixture(uint8_t densityValue, bool distinctHeightfields) : density(4, 4, 4, densityValue) {
        for (int k = 0; k < 16; ++k)
            heightfieldData.emplace_back(2, 2, 2, distinctHeightfields ? uint8_t(210 + 3 * k) : 0);
        for (int k = 0; k < 16; ++k) heightfields[k] = heightfieldData[k].view();
        inputs.density = density.view();
        inputs.heightfields = heightfields;
    }
};

float justAbove(float x) { return std::nextafter(x, 1e9f); }

} // namespace

TEST(ReferenceCell, HeightfieldFrameIndex) {
    EXPECT_EQ(heightfieldFrame(justAbove(39.6f)), 12); // trunc(316.8...) mod 16
    EXPECT_EQ(heightfieldFrame(40.0f), 0);
    EXPECT_EQ(heightfieldFrame(40.125f), 1);
    EXPECT_EQ(heightfieldFrame(41.99f), 15);
}

TEST(ReferenceCell, FigureSamplesThePoseOfTheFrame) {
    // Voxel (256, 256, 256): figure coordinate (0.5, 0.964, 0.5), inside the figure
    // volume, and clear of the tubes. Wave and base stay at or below 0.8, below
    // every pose value 210 + 3k.
    const Fixture fx(0, true);
    struct Case {
        float T;
        int pose;
    };
    const Case cases[] = {{justAbove(39.6f), 12}, {40.0f, 0}, {40.125f, 1}, {41.9f, 15}};
    for (const Case& c : cases)
        EXPECT_NEAR(cellVoxelValue(256, 256, 256, c.T, fx.inputs), (210.0f + 3.0f * c.pose) / 255.0f,
                    1e-6f)
            << c.T;
    // Not yet at 39.6 itself (strictly after 90 beats).
    EXPECT_LE(cellVoxelValue(256, 256, 256, 39.6f, fx.inputs), 0.8f);
    // Above the figure's band (py about 0.6) no pose is read.
    EXPECT_LE(cellVoxelValue(256, 310, 256, 40.0f, fx.inputs), 0.8f);
}

TEST(ReferenceCell, FigureRepeatsAfter139_92) {
    // Voxel (502, 256, 502): figure coordinate (3.169, 0.964, 3.169), outside the
    // central copy and far from every tube and frame. At these times the beat
    // phase is at least 0.28, so the thinned wave stays below every pose value.
    const Fixture fx(0, true);
    // Before the repeats: no figure here.
    EXPECT_LE(cellVoxelValue(502, 256, 502, 139.1f, fx.inputs), 0.8f);
    // A repeat: local x = 0.169, frame trunc(T * 8 + 0.169) mod 16.
    EXPECT_NEAR(cellVoxelValue(502, 256, 502, 140.0f, fx.inputs), 210.0f / 255.0f, 1e-6f);
    // 1120.88 + 0.169 passes 1121: the copy runs one frame ahead of the centre.
    EXPECT_NEAR(cellVoxelValue(502, 256, 502, 140.11f, fx.inputs), 213.0f / 255.0f, 1e-6f);
    EXPECT_EQ(heightfieldFrame(140.11f), 0);
    // Shifted down by 0.01: a voxel at the central figure's top edge (hc.y just
    // under 1) falls outside its repeat.
    EXPECT_LE(cellVoxelValue(502, 259, 502, 140.0f, fx.inputs), 0.8f);
}

TEST(ReferenceCell, EmbeddedShapeReveal) {
    // Density 255 everywhere: wherever the shape shows, d = min(2, 1) = 1. The
    // voxels sit at py = 0.898, above every tube, so nothing else reaches 1.
    const Fixture fx(255, false);
    struct Case {
        float T;
        int vz;
        bool shown;
    };
    const Case cases[] = {
        {27.0f, 0, false},    // nothing at 27 s, not even the z = -175 face
        {27.5f, 0, true},     {27.5f, 30, false}, // 0.05 of the depth after half a second
        {36.9f, 511, false},  {36.9f, 500, true},
        {37.0f, 511, true},   // fully revealed
    };
    for (const Case& c : cases) {
        const float d = cellVoxelValue(100, 460, c.vz, c.T, fx.inputs);
        if (c.shown) {
            EXPECT_EQ(d, 1.0f) << c.T << " " << c.vz;
        } else {
            EXPECT_LT(d, 0.9f) << c.T << " " << c.vz;
        }
    }
}

namespace {

// Voxel at the axis of tube m at height vy, from the tube formulas: centre on
// the circle of radius 0.25, offset by the sway on both axes.
std::array<int, 3> tubeAxisVoxel(int m, float T, int vy) {
    const float fm = float(m);
    const float py = float(vy) / 512.0f;
    const float alpha = fm * 1.0471976f + T * 0.202f;
    const float cx = std::cos(alpha) * 0.25f + 0.5f, cz = std::sin(alpha) * 0.25f + 0.5f;
    const float sway = std::sin(0.5f * (py * (6.0f + std::cos(fm)) + T * 1.01f * (fm + 0.2f))) *
                       (py - 0.3f) * 0.5f;
    return {int(std::lround((cx - sway) * 512.0f)), vy, int(std::lround((cz - sway) * 512.0f))};
}

} // namespace

TEST(ReferenceCell, TubesShowInTheirWindows) {
    const Fixture fx(0, false);
    struct Case {
        float T;
        bool tubes;
    };
    // Tube 5 at py = 0.625 (h - 0.1, full strength).
    const Case cases[] = {{0.0f, true},  {50.0f, true},  {70.0f, false}, {89.7f, false},
                          {90.0f, true}, {98.9f, true},  {100.0f, false}, {105.0f, false},
                          {135.0f, true}, {175.0f, true}};
    for (const Case& c : cases) {
        const auto v = tubeAxisVoxel(5, c.T, 320);
        const float d = cellVoxelValue(v[0], v[1], v[2], c.T, fx.inputs);
        if (c.tubes) {
            EXPECT_GT(d, 0.95f) << c.T;
        } else {
            EXPECT_LE(d, 0.8f) << c.T;
        }
    }
}

TEST(ReferenceCell, TubesStopAtTheirTop) {
    const Fixture fx(0, false);
    // Tube 5's top is at py = 0.725: voxel row 372 (0.7266) lies above it.
    const auto above = tubeAxisVoxel(5, 0.0f, 372);
    EXPECT_LE(cellVoxelValue(above[0], above[1], above[2], 0.0f, fx.inputs), 0.8f);
    // Tube 0 (top 0.1): row 52 (0.1016) is above, row 20 (0.039) is at 0.61 strength.
    const auto above0 = tubeAxisVoxel(0, 0.0f, 52);
    EXPECT_LE(cellVoxelValue(above0[0], above0[1], above0[2], 0.0f, fx.inputs), 0.8f);
    const auto below0 = tubeAxisVoxel(0, 0.0f, 20);
    EXPECT_GE(cellVoxelValue(below0[0], below0[1], below0[2], 0.0f, fx.inputs), 0.58f);
}

TEST(ReferenceCell, BaseValueWindows) {
    // A voxel above the tubes (py 0.9) with no shape or figure: d is the base value.
    const Fixture fx(0, false);
    const int vx = 70, vy = 461, vz = 300;
    const float px = vx / 512.0f, py = vy / 512.0f, pz = vz / 512.0f;
    auto wave = [&](float T) {
        return std::max(std::sin(px * 3.01f + T * 0.404f) * std::cos(pz * 4.01f + T * 0.2525f) *
                            std::sin(T * 1.01f * 0.1f + py),
                        0.0f);
    };
    auto smooth = [&](float T) {
        return std::max(wave(T) * 0.8f,
                        0.5f * std::max(std::cos(px * 8.01f + T * 0.101f) *
                                            std::sin(pz * 10.01f + T * 0.202f) *
                                            std::cos(py * 20.0f - T * 0.303f),
                                        0.0f));
    };
    auto thinned = [&](float T) { return std::max(wave(T) - glslMod(T - 0.22f, 0.44f), 0.0f); };
    struct Case {
        float T;
        float expected;
    };
    const Case cases[] = {
        {20.0f, smooth(20.0f)},          {40.0f, 0.5f * smooth(40.0f)}, // halved 31.68..61.6
        {61.7f, thinned(61.7f)},         {69.9f, thinned(69.9f)},
        {70.0f, smooth(70.0f)},          {175.0f, thinned(175.0f)},
        {188.1f, thinned(188.1f)},
    };
    for (const Case& c : cases) EXPECT_NEAR(cellVoxelValue(vx, vy, vz, c.T, fx.inputs), c.expected, 2e-5f) << c.T;
    // The fixtures must tell the forms apart, or the table proves nothing.
    EXPECT_GT(std::fabs(smooth(61.7f) - thinned(61.7f)), 0.01f);
    EXPECT_GT(std::fabs(smooth(175.0f) - thinned(175.0f)), 0.01f);
}

namespace {

struct FrameVoxel {
    int vx, vy, vz;
    float value; // the frame's brightness 1 - (z/512)^8
};

// A corner voxel of square frame j at time T, from the frame formulas: the slice
// zj, and the rotated corner (+-120, +-120) mapped back to voxel x and y. Of the
// four corners the one with the largest y, which lies above every tube top.
FrameVoxel frameCornerVoxel(float T, int j) {
    const float tp = T * 1.01f;
    const int zj = int(std::trunc(glslMod(tp * -204.80002f + float((512 * j) / 6), 512.0f)));
    const float theta = tp * 1.5600001f + 2.0f * float(j);
    const float c = std::cos(theta), s = std::sin(theta);
    FrameVoxel best{0, -1, zj, 1.0f - std::pow(float(zj) / 512.0f, 8.0f)};
    for (float a : {-120.0f, 120.0f})
        for (float b : {-120.0f, 120.0f}) {
            const float X = a * c + b * s, Y = b * c - a * s;
            const int vy = int(std::lround(256.0f + Y));
            if (vy > best.vy) {
                best.vx = int(std::lround(256.0f + X / 1.33f));
                best.vy = vy;
            }
        }
    return best;
}

} // namespace

TEST(ReferenceCell, SquareFramesBetween110And169_84) {
    const Fixture fx(0, false);
    // A moment where frame 0 sits near the small-z end, so it is bright.
    float T = 0.0f;
    for (float t = 111.0f; t < 125.0f && T == 0.0f; t += 0.01f) {
        const FrameVoxel f = frameCornerVoxel(t, 0);
        if (f.vz >= 20 && f.vz <= 60) T = t;
    }
    ASSERT_GT(T, 0.0f);
    const FrameVoxel f = frameCornerVoxel(T, 0);
    EXPECT_GT(f.value, 0.99f);
    EXPECT_GE(cellVoxelValue(f.vx, f.vy, f.vz, T, fx.inputs), f.value - 1e-6f);
    EXPECT_GE(cellVoxelValue(f.vx, f.vy, f.vz + 8, T, fx.inputs), f.value - 1e-6f); // 17 deep
    EXPECT_GE(cellVoxelValue(f.vx, f.vy, f.vz - 8, T, fx.inputs), f.value - 1e-6f);
    // Beyond the frame's depth, and in the hole of the square, no frame.
    EXPECT_LE(cellVoxelValue(f.vx, f.vy, f.vz + 12, T, fx.inputs), 0.8f);
    EXPECT_LE(cellVoxelValue(256, 256, f.vz, T, fx.inputs), 0.8f);
}

TEST(ReferenceCell, SquareFrameWindowExcludesItsEnds) {
    // At both ends every other ingredient stays at or below 0.8 for these
    // voxels (the beat phase at 169.84 is 0.22, so the thinned wave is <= 0.78).
    const Fixture fx(0, false);
    for (float T : {110.0f, 169.84f}) {
        const float inside = T == 110.0f ? justAbove(T) : std::nextafter(T, 0.0f);
        int checked = 0;
        for (int j = 0; j < 6; ++j) {
            const FrameVoxel f = frameCornerVoxel(T, j);
            EXPECT_LE(cellVoxelValue(f.vx, f.vy, f.vz, T, fx.inputs), 0.8f) << T << " frame " << j;
            if (f.value > 0.9f) {
                EXPECT_GE(cellVoxelValue(f.vx, f.vy, f.vz, inside, fx.inputs), f.value - 1e-6f)
                    << T << " frame " << j;
                ++checked;
            }
        }
        EXPECT_GT(checked, 0) << T;
    }
}

TEST(ReferenceCell, CellBoxes) {
    struct Case {
        int i, j, k;
        float lo[3], hi[3], centre[3];
    };
    const Case cases[] = {
        {0, 0, 0, {-175, -175, -175}, {-169.53125f, -169.53125f, -169.53125f}, {-172.265625f, -172.265625f, -172.265625f}},
        {63, 32, 1, {169.53125f, 0, -169.53125f}, {175, 5.46875f, -164.0625f}, {172.265625f, 2.734375f, -166.796875f}},
    };
    for (const Case& c : cases) {
        const gpu_shared::CellAabb box = cellGridBox(c.i, c.j, c.k);
        const gpu_shared::CellAabb empty = emptyCellBox(c.i, c.j, c.k);
        const float* got[4] = {&box.minCorner.x, &box.maxCorner.x, &empty.minCorner.x, &empty.maxCorner.x};
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(got[0][a], c.lo[a]);
            EXPECT_EQ(got[1][a], c.hi[a]);
            EXPECT_EQ(got[2][a], c.centre[a]);
            EXPECT_EQ(got[3][a], c.centre[a]);
        }
    }
}

TEST(ReferenceCell, OccupancyDecidesTheBox) {
    // At 100 s only the wave and the smooth base contribute (no tubes or frames,
    // and the shape and figure volumes are empty), so both kinds of cell occur.
    const Fixture fx(0, false);
    int empty = 0, occupied = 0;
    for (int k = 0; k < 64; k += 7)
        for (int j = 0; j < 64; j += 7)
            for (int i = 0; i < 64; i += 7) {
                const CellResult r = cellAt(i, j, k, 100.0f, fx.inputs);
                bool any = false;
                for (int n = 0; n < 512; ++n) {
                    any = any || r.values[n] >= 0.001f;
                    ASSERT_EQ(r.voxels[n], unormByte(r.values[n]));
                }
                ASSERT_EQ(r.occupied, any);
                const gpu_shared::CellAabb expected = any ? cellGridBox(i, j, k) : emptyCellBox(i, j, k);
                ASSERT_EQ(r.box.minCorner.x, expected.minCorner.x);
                ASSERT_EQ(r.box.minCorner.y, expected.minCorner.y);
                ASSERT_EQ(r.box.maxCorner.z, expected.maxCorner.z);
                if (!any) {
                    for (int n = 0; n < 512; ++n) ASSERT_EQ(r.voxels[n], 0);
                }
                (any ? occupied : empty)++;
            }
    EXPECT_GT(empty, 0);
    EXPECT_GT(occupied, 0);
}

TEST(ReferenceCell, VoxelOrderWithinACell) {
    const Fixture fx(0, true);
    const CellResult r = cellAt(31, 30, 33, 50.0f, fx.inputs);
    for (int n : {0, 1, 7, 8, 63, 64, 300, 511}) {
        const int x = n % 8, y = (n / 8) % 8, z = n / 64;
        EXPECT_EQ(r.values[n], cellVoxelValue(8 * 31 + x, 8 * 30 + y, 8 * 33 + z, 50.0f, fx.inputs)) << n;
    }
}
