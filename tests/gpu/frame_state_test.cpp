// The per-frame state pass on lavapipe against the CPU reference, at every
// breakpoint of the timeline and just either side of it. The reference's own
// values (the start of the piece, the jump of the scene time at 113.96 s) are
// checked against hand-worked numbers in reference_frame_state_test.
#include <gtest/gtest.h>

#include <cmath>

#include "harness.h"
#include "reference.h"

namespace {

using gpu_shared::SceneState;
using gpu_shared::Vec3;


// Positions come from sin/cos of arguments up to a few hundred radians times
// radii of up to 250: the driver's transcendental functions are within a few
// ULPs of the C library's, which is a few 1e-4 units here. The basis carries the
// shake noise, whose fract(sin(x) * 43758.5) hash amplifies a 2-ULP sine
// difference to about 3e-3 of the noise and 1e-5 of the tilt.
constexpr float kPositionTolerance = 2e-3f;
constexpr float kBasisTolerance = 2e-4f;
// Scalar fields are ramps and products of a handful of float operations.
constexpr float kScalarTolerance = 4e-6f;

void expectNear(const Vec3& gpu, const Vec3& cpu, float tolerance, const char* what, float T) {
    EXPECT_NEAR(gpu.x, cpu.x, tolerance) << what << ".x at T = " << T;
    EXPECT_NEAR(gpu.y, cpu.y, tolerance) << what << ".y at T = " << T;
    EXPECT_NEAR(gpu.z, cpu.z, tolerance) << what << ".z at T = " << T;
}

void expectScalar(float gpu, float cpu, const char* what, float T) {
    EXPECT_NEAR(gpu, cpu, kScalarTolerance * std::max(1.0f, std::fabs(cpu))) << what << " at T = " << T;
}

} // namespace

TEST(FrameState, MatchesTheReferenceAtEveryBreakpoint) {
    const float breakpoints[] = {
        2.6399999f, 5.72f, 13.64f, 14.08f, 14.32f, 17.6f, 27.72f, 29.92f, 31.68f, 39.6f, 42.68f, 45.76f,
        63.8f, 66.0f, 67.76f, 68.64f, 69.08f, 69.96f, 71.72f, 97.68f, 100.76f, 102.96f, 103.4f, 103.84f,
        104.28f, 104.72f, 105.16f, 105.6f, 106.92f, 108.68f, 110.88f, 113.96f, 114.4f, 115.72f, 117.92f,
        132.0f, 133.76f, 139.92f, 141.68f, 151.8f, 159.72f, 176.88f, 192.5f,
    };
    std::vector<float> times = {0.0f, 1.0f, 20.25f, 50.5f, 88.0f, 125.0f, 145.3f, 170.0f, 250.0f};
    for (float b : breakpoints) {
        times.push_back(below(b));
        times.push_back(b);
        times.push_back(above(b));
    }
    GpuHarness& h = GpuHarness::get();
    for (float T : times) {
        h.runFrame(T, FrameScope::FrameState);
        SceneState gpu = h.readSceneState();
        SceneState cpu = reference::frameStateAt(T);
        expectNear(gpu.cameraPosition, cpu.cameraPosition, kPositionTolerance, "cameraPosition", T);
        for (int c = 0; c < 3; ++c)
            expectNear(gpu.cameraBasis.col[c], cpu.cameraBasis.col[c], kBasisTolerance, "cameraBasis", T);
        expectNear(gpu.lightPosition, cpu.lightPosition, kPositionTolerance, "lightPosition", T);
        expectScalar(gpu.focalLength, cpu.focalLength, "focalLength", T);
        expectScalar(gpu.volumeAmbient, cpu.volumeAmbient, "volumeAmbient", T);
        expectScalar(gpu.backgroundLevel, cpu.backgroundLevel, "backgroundLevel", T);
        expectScalar(gpu.volumeLighting, cpu.volumeLighting, "volumeLighting", T);
        expectScalar(gpu.exposure, cpu.exposure, "exposure", T);
        expectScalar(gpu.lightIntensity, cpu.lightIntensity, "lightIntensity", T);
        expectNear(gpu.fixedVectorA, Vec3{0.06f, 0.06f, 0.06f}, 0.0f, "fixedVectorA", T);
        expectNear(gpu.fixedVectorB, Vec3{0.04f, 0.02f, 0.01f}, 0.0f, "fixedVectorB", T);
        if (HasFailure()) break; // one time's report is enough to go on
    }
    EXPECT_EQ(h.validationMessages(), 0u) << validationLog().lastMessage;
}
