// The per-frame state reference: time breakpoints, timeline, camera, light, pulses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "reference.h"

using namespace reference;

namespace {
float justAbove(float x) { return std::nextafter(x, 1e9f); }
float justBelow(float x) { return std::nextafter(x, -1e9f); }
} // namespace

TEST(ReferenceFrameState, StateAtTimeZero) {
    const gpu_shared::SceneState s = frameStateAt(0.0f);
    EXPECT_EQ(s.cameraPosition.x, 0.0f);
    EXPECT_EQ(s.cameraPosition.y, -20.0f);
    EXPECT_EQ(s.cameraPosition.z, 250.0f);
    EXPECT_EQ(s.lightPosition.x, 0.0f);
    EXPECT_EQ(s.lightPosition.y, 70.0f);
    EXPECT_EQ(s.lightPosition.z, 80.0f);
    EXPECT_EQ(s.volumeAmbient, 0.0f);
    EXPECT_EQ(s.backgroundLevel, 0.0f);
    EXPECT_EQ(s.volumeLighting, 0.0f);
    EXPECT_EQ(s.exposure, 8.0f);
    EXPECT_EQ(s.lightIntensity, 1.0f);
    EXPECT_EQ(s.focalLength, 1.0913085f);
    EXPECT_EQ(s.fixedVectorA.x, 0.06f);
    EXPECT_EQ(s.fixedVectorA.z, 0.06f);
    EXPECT_EQ(s.fixedVectorB.x, 0.04f);
    EXPECT_EQ(s.fixedVectorB.y, 0.02f);
    EXPECT_EQ(s.fixedVectorB.z, 0.01f);
    // Looking at (0, -20, 0) from (0, -20, 250): forward is -z, right and up lie in the x-y plane.
    EXPECT_NEAR(s.cameraBasis.col[2].x, 0.0f, 1e-6f);
    EXPECT_NEAR(s.cameraBasis.col[2].y, 0.0f, 1e-6f);
    EXPECT_NEAR(s.cameraBasis.col[2].z, -1.0f, 1e-6f);
}

TEST(ReferenceFrameState, BeatBreakpointsAreTheNearestFloats) {
    struct Case {
        int n;
        const char* seconds;
    };
    // Every breakpoint compared against or used as a ramp start (ramp ends enter
    // only through the given rates).
    const Case cases[] = {
        {13, "5.72"},    {31, "13.64"},   {32, "14.08"},   {40, "17.6"},    {63, "27.72"},
        {68, "29.92"},   {72, "31.68"},   {90, "39.6"},    {97, "42.68"},   {104, "45.76"},
        {140, "61.6"},   {145, "63.8"},   {150, "66.0"},   {154, "67.76"},  {156, "68.64"},
        {157, "69.08"},  {159, "69.96"},  {163, "71.72"},  {204, "89.76"},  {222, "97.68"},
        {225, "99.0"},   {229, "100.76"}, {234, "102.96"}, {235, "103.4"},  {236, "103.84"},
        {238, "104.72"}, {240, "105.6"},  {243, "106.92"}, {247, "108.68"}, {250, "110.0"},
        {259, "113.96"}, {260, "114.4"},  {300, "132.0"},  {304, "133.76"}, {318, "139.92"},
        {322, "141.68"}, {345, "151.8"},  {363, "159.72"}, {386, "169.84"}, {402, "176.88"},
    };
    for (const Case& c : cases) EXPECT_EQ(beats(c.n), std::strtof(c.seconds, nullptr)) << c.n;
    // The one exception: 6 beats is one step below the float nearest to 2.64.
    EXPECT_EQ(beats(6), justBelow(2.64f));
    EXPECT_EQ(beats(6), 2.6399999f);
}

TEST(ReferenceFrameState, CutRateIncludesBothEnds) {
    EXPECT_EQ(cutRate(justBelow(132.0f)), 1.0f);
    EXPECT_EQ(cutRate(132.0f), 2.0f);
    EXPECT_EQ(cutRate(150.0f), 2.0f);
    EXPECT_EQ(cutRate(176.88f), 2.0f);
    EXPECT_EQ(cutRate(justAbove(176.88f)), 1.0f);
}

TEST(ReferenceFrameState, PathTimeOffsets) {
    struct Case {
        float T;
        float offset;
    };
    const Case cases[] = {
        {justBelow(17.6f), 0.0f}, {17.6f, 40.0f},  {50.0f, 40.0f},           {69.08f, 40.0f},
        {justAbove(69.08f), 0.0f}, {133.7f, 0.0f}, {133.76f, 12.0f},         {139.92f, 12.0f},
        {justAbove(139.92f), 0.0f}, {180.0f, 0.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(pathTime(c.T), sceneTime(c.T) + c.offset) << c.T;
}

TEST(ReferenceFrameState, SceneTimeJumpsAt113_96) {
    EXPECT_NEAR(sceneTime(justBelow(113.96f)), 125.356f, 1e-3f);
    EXPECT_NEAR(sceneTime(113.96f), 148.148f, 1e-3f);
    // The light follows the scene time at once.
    const vec3 before = frameStateAt(justBelow(113.96f)).lightPosition;
    const vec3 after = frameStateAt(113.96f).lightPosition;
    EXPECT_NEAR(after.x, std::sin(148.148f * 0.6f) * 120.0f, 0.1f);
    EXPECT_GT(std::fabs(after.x - before.x) + std::fabs(after.y - before.y), 1.0f);
}

TEST(ReferenceFrameState, CameraChoiceRules) {
    struct Case {
        float T;
        CameraChoice choice;
    };
    const Case cases[] = {
        {0.0f, CameraChoice::OrbitA},   {14.32f, CameraChoice::OrbitA}, // T <= 14.32
        {14.33f, CameraChoice::OrbitB}, {20.0f, CameraChoice::OrbitB},  // mod 14.32 below 7.16
        {22.0f, CameraChoice::OrbitA},                                   // mod 14.32 at 8.08
        {105.5f, CameraChoice::OrbitB}, {106.0f, CameraChoice::OrbitA},
        {131.99f, CameraChoice::OrbitA}, {132.0f, CameraChoice::OrbitB},
        {142.0f, CameraChoice::OrbitA},  // fixed window, but the periodic test picks orbit A
        {144.0f, CameraChoice::Fixed},  {151.7f, CameraChoice::Fixed},
        {151.8f, CameraChoice::OrbitB},
    };
    for (const Case& c : cases) EXPECT_EQ(cameraChoice(c.T), c.choice) << c.T;

    const gpu_shared::SceneState fixed = frameStateAt(144.0f);
    EXPECT_EQ(fixed.cameraPosition.x, 8.0f);
    EXPECT_EQ(fixed.cameraPosition.y, -50.0f);
    EXPECT_EQ(fixed.cameraPosition.z, -200.0f);
    const gpu_shared::SceneState b = frameStateAt(20.0f);
    // Orbit B at path time 20 * 1.1 + 40 = 62.
    EXPECT_NEAR(b.cameraPosition.x, std::cos(62.0 * 0.045) * 250.0, 2e-3);
    EXPECT_NEAR(b.cameraPosition.y, std::sin(62.0 * 0.03) * 80.0 + 90.0 - 70.0, 2e-3);
    EXPECT_NEAR(b.cameraPosition.z, std::sin(62.0 * 0.105) * 100.0, 2e-3);
}

TEST(ReferenceFrameState, OrbitAHoldsFrom105_6To132) {
    int periodicWouldCut = 0;
    for (float T = 105.6f; T < 132.0f; T += 0.01f) {
        ASSERT_EQ(cameraChoice(T), CameraChoice::OrbitA) << T;
        periodicWouldCut += glslMod((T + 0.4f) * cutRate(T), 14.32f) < 7.16f;
    }
    // The window rule matters: without it the camera would have cut.
    EXPECT_GT(periodicWouldCut, 100);
}

TEST(ReferenceFrameState, OrbitFormulas) {
    const vec3 a = orbitA(10.0f);
    EXPECT_NEAR(a.x, std::sin(1.05f) * 100.0f, 1e-4f);
    EXPECT_NEAR(a.y, std::sin(0.15f) * 40.0f + 50.0f - 70.0f, 1e-4f);
    EXPECT_NEAR(a.z, std::cos(0.45f) * 250.0f, 1e-3f);
    const vec3 b = orbitB(10.0f);
    EXPECT_NEAR(b.x, std::cos(0.45f) * 250.0f, 1e-3f);
    EXPECT_NEAR(b.y, std::sin(0.3f) * 80.0f + 90.0f - 70.0f, 1e-4f);
    EXPECT_NEAR(b.z, std::sin(1.05f) * 100.0f, 1e-4f);
}

TEST(ReferenceFrameState, CameraBasisLooksAtTheScene) {
    for (float T : {0.0f, 20.0f, 77.7f, 144.0f, 170.0f}) {
        const gpu_shared::SceneState s = frameStateAt(T);
        const vec3 right = s.cameraBasis.col[0], up = s.cameraBasis.col[1],
                   forward = s.cameraBasis.col[2];
        const vec3 toTarget = normalize(vec3(0.0f, -20.0f, 0.0f) - vec3(s.cameraPosition));
        EXPECT_NEAR(dot(forward, toTarget), 1.0f, 1e-6f) << T;
        EXPECT_NEAR(length(right), 1.0f, 1e-6f);
        EXPECT_NEAR(length(up), 1.0f, 1e-6f);
        EXPECT_NEAR(dot(right, forward), 0.0f, 1e-6f);
        EXPECT_NEAR(dot(up, forward), 0.0f, 1e-6f);
        EXPECT_NEAR(dot(right, up), 0.0f, 1e-6f);
        // The up column points towards world -y for a nearly level camera.
        EXPECT_LT(up.y, 0.0f) << T;
        const vec3 c = cross(right, forward);
        EXPECT_NEAR(dot(c, up), 1.0f, 1e-5f);
    }
}

TEST(ReferenceFrameState, ShakeNoiseRange) {
    EXPECT_EQ(shakeNoise(0.0f), 0.0f); // every lattice value at the origin is fract(sin 0) = 0
    for (float t = 0.0f; t < 120.0f; t += 0.37f) {
        const float n = shakeNoise(t);
        EXPECT_GE(n, 0.0f);
        EXPECT_LE(n, 31.0f / 32.0f);
    }
    // On a lattice point the value noise is the lattice value itself.
    for (float q : {1.0f, 7.0f, 23.0f}) {
        const float h = glslFract(std::sin(q * 12.9898f + q * 78.233f) * 43758.546875f);
        EXPECT_EQ(shakeValueNoise(q, q), h) << q;
    }
}

TEST(ReferenceFrameState, TimelineValues) {
    struct Case {
        float T;
        float ambient, background, lighting, exposure;
    };
    // Values worked out from the ramp table by hand.
    const Case cases[] = {
        {9.68f, 0.280702f, 0.5f, 0.0f, 4.6f},
        {20.0f, 0.692186f, 1.0f, 1.0f, 1.2f},
        {50.0f, 1.0f, 0.818182f, 1.0f, 2.587879f},
        {69.08f, 1.0f, 0.3f, 0.0f, 4.0f},           // third segment from its first moment
        {80.0f, 0.681048f, 0.0f, 1.0f, 3.043144f},
        {102.0f, 0.563637f, 0.0f, 1.0f, 8.0f},
        {104.0f, 0.636366f, 0.818183f, 0.0f, 8.0f},
        {105.0f, 0.0f, 1.0f, 0.909094f, 8.0f},        // lighting ramp began at 103.4
        {109.78f, 0.5f, 0.0f, 0.5f, 8.0f},
        {113.96f, 1.0f, 0.0f, 1.0f, 8.0f},            // the last segment from the jump's own frame
        {115.0f, 1.0f, 0.590908f, 1.0f, 6.266667f},
        {150.0f, 1.0f, 1.0f, 1.0f, 1.4f},
    };
    for (const Case& c : cases) {
        const gpu_shared::SceneState s = frameStateAt(c.T);
        EXPECT_NEAR(s.volumeAmbient, c.ambient, 2e-4f) << c.T;
        EXPECT_NEAR(s.backgroundLevel, c.background, 2e-4f) << c.T;
        EXPECT_NEAR(s.volumeLighting, c.lighting, 2e-4f) << c.T;
        EXPECT_NEAR(s.exposure, c.exposure, 2e-4f) << c.T;
    }
    // Just before 69.08 the background has nearly faded out; at 69.08 it is 0.3.
    EXPECT_LT(frameStateAt(justBelow(69.08f)).backgroundLevel, 0.01f);
}

TEST(ReferenceFrameState, ExposurePulse) {
    // 28.0: segment 2 exposure 1.2 times (0.06 * 0.2 + 1.4).
    EXPECT_NEAR(frameStateAt(28.0f).exposure, 1.2f * 1.412f, 1e-4f);
    EXPECT_NEAR(frameStateAt(29.8f).exposure, 1.2f * (0.1f * 0.2f + 1.4f), 1e-4f);
    EXPECT_NEAR(frameStateAt(29.92f).exposure, 1.2f, 1e-6f); // end excluded
}

TEST(ReferenceFrameState, LightPulse) {
    struct Case {
        float T;
        float intensity;
    };
    // Sawtooth values worked out by hand from mod(T - 0.22, rate length).
    const Case cases[] = {
        {10.0f, 1.0f},
        {justBelow(14.08f), 1.0f},  {14.08f, 1.08f},   // single rate starts: mod(13.86, 0.44) = 0.22
        {20.0f, 1.88f},                                // mod(19.78, 0.44) = 0.42
        {39.5f, 0.68f},             {39.6f, 1.0f},     // mod(39.28, 0.44) = 0.12; the gap until 42.68
        {42.0f, 1.0f},              {43.0f, 0.6f},     // mod(42.78, 0.44) = 0.10
        {65.8f, 0.28f},                                // single rate: 0.02
        {66.1f, 1.0f},  // double rate wins: mod(65.88, 0.22) = 0.10 (single rate would give 1.48)
        {71.65f, 1.4f},             {71.72f, 1.0f},    // mod(71.43, 0.22) = 0.15; both rates end
        {100.0f, 1.0f},             {115.0f, 1.48f},   // mod(114.78, 0.22) = 0.16
        {159.65f, 1.4f},            {159.72f, 1.0f},   // mod(159.43, 0.22) = 0.15; end excluded
        {170.0f, 1.0f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(lightIntensityAt(c.T), c.intensity, 2e-3f) << c.T;
        EXPECT_NEAR(frameStateAt(c.T).lightIntensity, c.intensity, 2e-3f) << c.T;
    }
}
