// Ray/box interval, interval march, medium density and the any-hit references.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "reference.h"

using namespace reference;

namespace {

const float kInf = std::numeric_limits<float>::infinity();

// Constant volumes: medium, noise and shadow bytes.
struct Fixture {
    OwnedVolume medium, noise, shadow;
    Volumes vols;
    Fixture(uint8_t m, uint8_t n, uint8_t s)
        : medium(4, 4, 4, m), noise(4, 4, 4, n), shadow(4, 4, 4, s) {
        vols.medium = medium.view();
        vols.noise = noise.view();
        vols.shadow = shadow.view();
    }
};

gpu_shared::CellAabb box(vec3 lo, vec3 hi) { return {lo, hi}; }

} // namespace

TEST(ReferenceMarch, RayBoxIntervalCases) {
    const vec3 lo{0, 0, 0}, hi{1, 1, 1};
    struct Case {
        const char* what;
        vec3 o, d;
        bool hit;
        float entry, exit;
    };
    const Case cases[] = {
        {"origin inside", {0.5f, 0.5f, 0.5f}, {1, 0, 0}, true, 0.0f, 0.5f},
        {"in front", {-2, 0.5f, 0.5f}, {1, 0, 0}, true, 2.0f, 3.0f},
        {"in front, longer direction", {-2, 0.5f, 0.5f}, {2, 0, 0}, true, 1.0f, 1.5f},
        {"diagonal entry", {-1, -1, 0.5f}, {1, 1, 0}, true, 1.0f, 2.0f},
        {"behind", {3, 0.5f, 0.5f}, {1, 0, 0}, false, 0, 0},
        {"pointing away", {-2, 0.5f, 0.5f}, {-1, 0, 0}, false, 0, 0},
        {"touches an edge only", {-1, 0, 0.5f}, {1, 1, 0}, false, 0, 0},
        {"passes beside", {-1, 2, 0.5f}, {1, 0, 0}, false, 0, 0},
        {"on a face, leaving", {0, 0.5f, 0.5f}, {-1, 0, 0}, false, 0, 0},
        {"on a face, entering", {0, 0.5f, 0.5f}, {1, 0, 0}, true, 0.0f, 1.0f},
        // Parallel to an axis: the half-open slab [min, max) of that axis.
        {"parallel in the min plane", {0, 0.5f, -1}, {0, 0, 1}, true, 1.0f, 2.0f},
        {"parallel in the min plane, -0", {0, 0.5f, -1}, {-0.0f, 0, 1}, true, 1.0f, 2.0f},
        {"parallel in the max plane", {1, 0.5f, -1}, {0, 0, 1}, false, 0, 0},
        {"parallel on the max face, inside", {1, 0.5f, 0.5f}, {0, 0, 1}, false, 0, 0},
        {"parallel on the min face, inside", {0, 0.5f, 0.5f}, {0, 0, 1}, true, 0.0f, 0.5f},
        {"parallel beside the slab", {1.5f, 0.5f, -1}, {0, 0, 1}, false, 0, 0},
        {"parallel, denormal direction", {0, 0.5f, -1}, {1e-40f, 0, 1}, true, 1.0f, 2.0f},
    };
    for (const Case& c : cases) {
        const BoxInterval r = rayBoxInterval(c.o, c.d, lo, hi);
        EXPECT_EQ(r.hit, c.hit) << c.what;
        if (c.hit && r.hit) {
            EXPECT_FLOAT_EQ(r.entry, c.entry) << c.what;
            EXPECT_FLOAT_EQ(r.exit, c.exit) << c.what;
        }
    }
    // A zero-size box (an empty cell) is never hit, even through its point.
    EXPECT_FALSE(rayBoxInterval({-1, 0.5f, 0.5f}, {1, 0, 0}, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}).hit);
}

TEST(ReferenceMarch, StepCountClamps) {
    struct Case {
        float tEnter, tExit;
        int n;
    };
    const Case cases[] = {
        {0, 0, 2},       {0, 0.5f, 2},   {0, 1.8f, 2},   // 1.97 steps: at least 2
        {0, 3, 3},       {5, 0, 5},      // signed length, |L| counts
        {10, 20, 10},    {0, 58.33f, 63}, {0, 58.4f, 64},
        {0, 100, 64},    {0, 1e30f, 64}, {0, kInf, 64}, // at most 64
    };
    for (const Case& c : cases) EXPECT_EQ(marchStepCount(c.tEnter, c.tExit), c.n) << c.tEnter << ".." << c.tExit;
}

TEST(ReferenceMarch, SamplesAreMidpoints) {
    const vec3 o{-100, 20, 30}, d{1, 0, 0};
    const MarchSetup m = marchSetup(10.0f, 20.0f, o, d);
    ASSERT_EQ(m.n, 10);
    EXPECT_EQ(m.s, 1.0f);
    vec3 u = m.u0;
    for (int i = 0; i < m.n; ++i) {
        const float worldX = -100.0f + 10.5f + float(i);
        EXPECT_NEAR(u.x, worldX / 350.0f + 0.5f, 1e-6f) << i;
        EXPECT_NEAR(u.y, 20.0f / 350.0f + 0.5f, 1e-6f);
        EXPECT_NEAR(u.z, 30.0f / 350.0f + 0.5f, 1e-6f);
        u = marchAdvance(m, u);
    }
    EXPECT_EQ(kC350, 1.0f / 350.0f);
    EXPECT_EQ(kC140, 1.0f / 140.0f);
}

TEST(ReferenceMarch, MediumDensityFromConstantVolumes) {
    struct Case {
        uint8_t medium, noise;
        float expected; // in bytes
    };
    const Case cases[] = {
        {200, 0, 200},  {200, 100, 20},  // (200 - 100) - 0.8 * 100
        {255, 50, 165}, {100, 100, 0},   // b meets a
        {150, 100, 0},  // 0.8 e (80) exceeds c (50)
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        const Fixture fx(c.medium, c.noise, 0);
        EXPECT_NEAR(mediumDensity({0.3f, 0.6f, 0.45f}, 7.0f, fx.vols.medium, fx.vols.noise),
                    c.expected / 255.0f, 1e-6f)
            << int(c.medium) << " " << int(c.noise);
    }
}

TEST(ReferenceMarch, MediumDensityNoiseWraps) {
    // Varied noise, full medium. After 100 s both noise reads have moved by whole
    // periods ((8, 8, 8) and (4, 4, 1) texture units): only repeat addressing
    // gives the same density.
    OwnedVolume medium(4, 4, 4, 255), noise(8, 8, 8);
    for (size_t i = 0; i < noise.data.size(); ++i) noise.data[i] = uint8_t((i * 97 + 13) % 256);
    const vec3 u{0.3f, 0.6f, 0.45f};
    const float now = mediumDensity(u, 3.0f, medium.view(), noise.view());
    const float later = mediumDensity(u, 103.0f, medium.view(), noise.view());
    EXPECT_NEAR(now, later, 2e-4f);
    EXPECT_GT(now, 0.0f);
}

TEST(ReferenceMarch, CellIntersectionClipsToTheRayRange) {
    const gpu_shared::CellAabb b = box({0, 0, 0}, {1, 1, 1});
    auto inside = cellIntersection({0.5f, 0.5f, 0.5f}, {1, 0, 0}, b, 0.1f, 100.0f);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->tEnter, 0.1f); // max(entry 0, t-min)
    EXPECT_EQ(inside->tExit, 0.5f);
    auto cut = cellIntersection({-2, 0.5f, 0.5f}, {1, 0, 0}, b, 0.0f, 2.5f);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->tEnter, 2.0f);
    EXPECT_EQ(cut->tExit, 2.5f); // min(exit, t-max)
    EXPECT_FALSE(cellIntersection({-2, 0.5f, 0.5f}, {1, 0, 0}, b, 0.0f, 1.5f)); // begins beyond t-max
    EXPECT_FALSE(cellIntersection({-2, 0.5f, 0.5f}, {1, 0, 0}, emptyCellBox(0, 0, 0), 0.0f, 1e9f));
}

TEST(ReferenceMarch, PhaseFunction) {
    for (float mu : {-1.0f, 0.0f, 0.3f, 1.0f}) EXPECT_NEAR(henyeyGreenstein(0.0f, mu), 1.0f / 12.566371f, 1e-7f);
    EXPECT_NEAR(henyeyGreenstein(0.7f, 1.0f), 0.51f / (12.566371f * 0.09f * 0.3f), 1e-4f);
    // Normalised over the sphere: 2 pi times the integral over mu is 1.
    for (float g : {0.7f, -0.3f, 0.525f, -0.225f}) {
        const int steps = 20000;
        double sum = 0.0;
        for (int i = 0; i < steps; ++i) sum += henyeyGreenstein(g, -1.0f + (i + 0.5f) * 2.0f / steps);
        EXPECT_NEAR(sum * (2.0 / steps) * 2.0 * M_PI, 1.0, 1e-3) << g;
    }
    EXPECT_FLOAT_EQ(phasePair(0.75f, 0.2f), henyeyGreenstein(0.525f, 0.2f) + henyeyGreenstein(-0.225f, 0.2f));
}

TEST(ReferenceMarch, RenderAnyHitEmptyCell) {
    const Fixture fx(0, 0, 0);
    gpu_shared::RadiancePayload p{0.4f, 0.7f};
    EXPECT_FALSE(renderAnyHit(p, {0, 5}, {0, 0, 0}, {1, 0, 0}, 1.0f, {2, 1, 0}, 1.0f, fx.vols));
    EXPECT_EQ(p.inScattered, 0.4f);
    EXPECT_EQ(p.transmittance, 0.7f);
    // After an earlier acceptance (transmittance 0) the cell accepts again.
    gpu_shared::RadiancePayload opaque{0.4f, 0.0f};
    EXPECT_TRUE(renderAnyHit(opaque, {0, 5}, {0, 0, 0}, {1, 0, 0}, 1.0f, {2, 1, 0}, 1.0f, fx.vols));
    EXPECT_EQ(opaque.inScattered, 0.4f);
    EXPECT_EQ(opaque.transmittance, 0.0f);
    // The threshold is inclusive: a transmittance of exactly 0.005 terminates.
    gpu_shared::RadiancePayload atThreshold{0.4f, 0.005f};
    EXPECT_TRUE(renderAnyHit(atThreshold, {0, 5}, {0, 0, 0}, {1, 0, 0}, 1.0f, {2, 1, 0}, 1.0f, fx.vols));
    EXPECT_EQ(atThreshold.transmittance, 0.0f);
}

TEST(ReferenceMarch, RenderAnyHitTransmittanceWithoutLight) {
    const Fixture fx(255, 0, 0); // density 1 everywhere
    gpu_shared::RadiancePayload p{0.25f, 1.0f};
    EXPECT_FALSE(renderAnyHit(p, {0, 10}, {0, 0, 0}, {1, 0, 0}, 1.0f, {5, 1, 0}, 0.0f, fx.vols));
    EXPECT_EQ(p.inScattered, 0.25f); // lightIntensity 0
    EXPECT_NEAR(p.transmittance, std::exp(-0.2f), 1e-6f);
}

TEST(ReferenceMarch, RenderAnyHitInScattering) {
    const Fixture lit(128, 0, 0), shadowed(128, 0, 255);
    const vec3 o{-50, 0, 0}, d{1, 0, 0}, L{0, 20, 0};
    const float tEnter = 40.0f, tExit = 60.0f; // 21 samples near the light
    gpu_shared::RadiancePayload p{0.0f, 1.0f};
    EXPECT_FALSE(renderAnyHit(p, {tEnter, tExit}, o, d, 2.0f, L, 1.5f, lit.vols));

    // The same sum from world positions: light x falloff x sigma x 1.2.
    const int n = 21;
    const float s = (tExit - tEnter) / n, rho = 128.0f / 255.0f;
    double x = 0.0, y = 1.0;
    for (int i = 0; i < n; ++i) {
        const vec3 q = o + d * (tEnter + (i + 0.5f) * s);
        const vec3 w = L - q;
        const float r = length(w) + 0.001f;
        const float mu = dot(d, w / r);
        const float falloff = 1.0f - std::min(std::pow(r / 140.0f, 4.0f), 1.0f);
        const float light = (phasePair(1.0f, mu) + 0.75f * phasePair(0.75f, mu)) * 1.5f;
        x += light * falloff * rho * s * 1.2f;
        y *= std::exp(-0.02f * rho * s);
    }
    EXPECT_NEAR(p.inScattered, x, 1e-4 * x);
    EXPECT_NEAR(p.transmittance, y, 1e-6);
    EXPECT_GT(x, 0.1);

    // A full shadow volume (optical depth 32 towards the light) removes the light.
    gpu_shared::RadiancePayload ps{0.0f, 1.0f};
    renderAnyHit(ps, {tEnter, tExit}, o, d, 2.0f, L, 1.5f, shadowed.vols);
    EXPECT_LT(ps.inScattered, 1e-8 * x);
    EXPECT_EQ(ps.transmittance, p.transmittance);

    // Farther than 140 units from the light no light arrives.
    gpu_shared::RadiancePayload far{0.0f, 1.0f};
    renderAnyHit(far, {tEnter, tExit}, o, d, 2.0f, {0, 150, 0}, 1.5f, lit.vols);
    EXPECT_EQ(far.inScattered, 0.0f);
}

TEST(ReferenceMarch, RenderAnyHitTerminates) {
    const Fixture fx(255, 0, 0);
    // 300 units of density 1: 64 steps of 4.6875; the transmittance
    // exp(-0.09375 k) reaches 0.005 at step 57, well before the end.
    gpu_shared::RadiancePayload p{0.0f, 1.0f};
    EXPECT_TRUE(renderAnyHit(p, {0, 300}, {-150, 0, 0}, {1, 0, 0}, 1.0f, {0, 10, 0}, 1.0f, fx.vols));
    EXPECT_EQ(p.transmittance, 0.0f);
    // Starting at the threshold, the first sample ends the march and its light counts.
    gpu_shared::RadiancePayload edge{0.5f, 0.005f};
    EXPECT_TRUE(renderAnyHit(edge, {140, 150}, {-150, 0, 0}, {1, 0, 0}, 1.0f, {0, 10, 0}, 1.0f, fx.vols));
    EXPECT_EQ(edge.transmittance, 0.0f);
    EXPECT_GT(edge.inScattered, 0.5f);
    gpu_shared::RadiancePayload whole{0.5f, 1.0f};
    renderAnyHit(whole, {140, 150}, {-150, 0, 0}, {1, 0, 0}, 1.0f, {0, 10, 0}, 1.0f, fx.vols);
    EXPECT_LT(edge.inScattered - 0.5f, (whole.inScattered - 0.5f) / 4.0f); // one sample of ten
}

TEST(ReferenceMarch, VolumeAnyHitAccumulatesAndAcceptsAt32) {
    const Fixture fx(255, 0, 0);
    struct Case {
        float start;
        float depth;
        bool accepted;
    };
    const Case cases[] = {{0.0f, 10.0f, false}, {21.9f, 31.9f, false}, {22.0f, 32.0f, true}, {25.0f, 35.0f, true}};
    for (const Case& c : cases) {
        gpu_shared::OpticalDepthPayload p{c.start};
        EXPECT_EQ(volumeAnyHit(p, {0, 10}, {0, 0, 0}, {1, 0, 0}, 1.0f, fx.vols), c.accepted) << c.start;
        EXPECT_NEAR(p.opticalDepth, c.depth, 1e-5f);
    }
    const Fixture none(0, 0, 0);
    gpu_shared::OpticalDepthPayload p{3.0f};
    EXPECT_FALSE(volumeAnyHit(p, {0, 10}, {0, 0, 0}, {1, 0, 0}, 1.0f, none.vols));
    EXPECT_EQ(p.opticalDepth, 3.0f);
}

TEST(ReferenceMarch, OpticalDepthAlongCells) {
    const Fixture fx(255, 0, 0);
    const std::vector<gpu_shared::CellAabb> two = {cellGridBox(31, 32, 32), cellGridBox(30, 32, 32),
                                                   emptyCellBox(29, 32, 32)};
    const vec3 o{-100, 1, 1}, d{1, 0, 0};
    EXPECT_NEAR(traceOpticalDepth(o, d, 0.0f, 1000.0f, two, 1.0f, fx.vols), 2 * 5.46875f, 1e-4f);
    // The ray ends 2 units before the far side of the second cell (the light sits there).
    EXPECT_NEAR(traceOpticalDepth(o, d, 0.0f, 100.0f - 2.0f, two, 1.0f, fx.vols), 2 * 5.46875f - 2.0f, 1e-4f);
    // Nothing on the ray.
    EXPECT_EQ(traceOpticalDepth({-100, 50, 1}, d, 0.0f, 1000.0f, two, 1.0f, fx.vols), 0.0f);

    // Seven cells in a row: the sixth brings the depth past 32 and is accepted,
    // which cuts the ray there, so the seventh never counts.
    std::vector<gpu_shared::CellAabb> row;
    for (int i = 20; i < 27; ++i) row.push_back(cellGridBox(i, 32, 32));
    EXPECT_NEAR(traceOpticalDepth({-175, 1, 1}, d, 0.0f, 1000.0f, row, 1.0f, fx.vols), 6 * 5.46875f, 1e-3f);
}

TEST(ReferenceMarch, ShadowRays) {
    const vec3 L{12.5f, 70.0f, -3.25f};
    const ShadowRay centre = shadowRay(32, 32, 32, L);
    EXPECT_NEAR(centre.o.x, L.x, 1e-4f);
    EXPECT_NEAR(centre.o.y, L.y, 1e-4f);
    EXPECT_NEAR(centre.o.z, L.z, 1e-4f);
    EXPECT_NEAR(centre.tMax, 0.001f, 1e-4f);
    const ShadowRay corner = shadowRay(0, 0, 0, L);
    EXPECT_EQ(corner.o.x, L.x - 140.0f);
    EXPECT_EQ(corner.o.y, L.y - 140.0f);
    EXPECT_NEAR(corner.tMax, 140.0f * std::sqrt(3.0f) + 0.001f, 1e-3f);
    const vec3 end = corner.o + corner.d * corner.tMax;
    EXPECT_NEAR(end.x, L.x, 1e-3f);
    EXPECT_NEAR(end.z, L.z, 1e-3f);
    const ShadowRay r = shadowRay(5, 40, 63, L);
    EXPECT_NEAR(r.o.y, L.y - 140.0f + 4.375f * 40.0f, 1e-4f);

    // A grid point with nothing between it and the light stores 0; a dense row
    // of cells on the way stores 1 or more.
    const Fixture fx(255, 0, 0);
    EXPECT_EQ(shadowTexelValue(0, 32, 32, L, {}, 1.0f, fx.vols), 0.0f);
    std::vector<gpu_shared::CellAabb> wall;
    for (int j = 0; j < 64; ++j)
        for (int k = 0; k < 64; ++k)
            for (int i = 12; i < 20; ++i) {
                const gpu_shared::CellAabb c = cellGridBox(i, j, k);
                if (std::fabs(c.minCorner.y - L.y) < 6.0f && std::fabs(c.minCorner.z - L.z) < 6.0f) wall.push_back(c);
            }
    ASSERT_FALSE(wall.empty());
    EXPECT_GE(shadowTexelValue(0, 32, 32, L, wall, 1.0f, fx.vols), 1.0f);
}

TEST(ReferenceMarch, RadianceTraversal) {
    const Fixture fx(255, 0, 0);
    const vec3 o{-175, 1, 1}, d{1, 0, 0}, L{0, 10, 0};
    EXPECT_EQ(traceRadiance(o, d, 0, 1e4f, {}, 1.0f, L, 1.0f, fx.vols).transmittance, 1.0f);
    EXPECT_EQ(traceRadiance(o, d, 0, 1e4f, {}, 1.0f, L, 1.0f, fx.vols).inScattered, 0.0f);

    // Two separate cells: a plain sum and a plain product.
    const gpu_shared::CellAabb a = cellGridBox(30, 32, 32), b = cellGridBox(34, 32, 32);
    const auto pa = traceRadiance(o, d, 0, 1e4f, {a}, 1.0f, L, 1.0f, fx.vols);
    const auto pb = traceRadiance(o, d, 0, 1e4f, {b}, 1.0f, L, 1.0f, fx.vols);
    const auto pab = traceRadiance(o, d, 0, 1e4f, {b, a}, 1.0f, L, 1.0f, fx.vols);
    EXPECT_NEAR(pab.inScattered, pa.inScattered + pb.inScattered, 1e-6f);
    EXPECT_NEAR(pab.transmittance, pa.transmittance * pb.transmittance, 1e-6f);

    // An opaque stretch accepts and hides what lies behind it.
    const gpu_shared::CellAabb thick = box({-150, -10, -10}, {150, 10, 10});
    const gpu_shared::CellAabb behind = box({160, -10, -10}, {170, 10, 10});
    const auto front = traceRadiance(o, d, 0, 1e4f, {thick}, 1.0f, L, 1.0f, fx.vols);
    const auto both = traceRadiance(o, d, 0, 1e4f, {behind, thick}, 1.0f, L, 1.0f, fx.vols);
    EXPECT_EQ(front.transmittance, 0.0f);
    EXPECT_EQ(both.inScattered, front.inScattered);
    EXPECT_EQ(both.transmittance, 0.0f);
}
