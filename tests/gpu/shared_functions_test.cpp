// The GPU's shared functions (box interval, march step count, interval march,
// the light's reach) on the driver, against the host-side reference or the
// guarantee their callers rely on, on their edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "harness.h"
#include "reference.h"
#include "test_paths.h"

namespace {

using reference::vec3;

struct Case {
    vec3 o, d, boxMin, boxMax;
    float tEnter, tExit;
    vec3 toLight{0, 0, 0};
};
struct Result {
    uint32_t hit;
    float entry, exitDistance;
    int32_t steps;
    float stepLength;
    vec3 firstSample, secondSample;
    uint32_t beyondReach;
    float lightDistance;
};
static_assert(sizeof(Case) == 68 && sizeof(Result) == 52);

std::vector<Result> runOnGpu(const std::vector<Case>& cases) {
    std::vector<uint8_t> bytes = runComputeProgram(
        "shared_functions.comp", {{0, cases.data(), cases.size() * sizeof(Case)}},
        ComputeOutput{1, cases.size() * sizeof(Result)}, uint32_t(cases.size()));
    std::vector<Result> results(cases.size());
    std::memcpy(results.data(), bytes.data(), bytes.size());
    return results;
}

const vec3 kBoxMin{0, 0, 0}, kBoxMax{10, 10, 10};

} // namespace

TEST(SharedFunctions, BoxIntervalAndMarchMatchTheReferenceOnEdgeCases) {
    // entry/exit: where given, the interval the half-open slab test must give.
    struct Named { const char* name; Case c; bool expectHit; float entry = NAN, exit = NAN; };
    const Named table[] = {
        {"straight through", {{-5, 5, 5}, {1, 0, 0}, kBoxMin, kBoxMax, 5, 15}, true},
        {"origin inside enters at 0", {{5, 5, 5}, {0, 1, 0}, kBoxMin, kBoxMax, 0, 5}, true},
        {"origin on the face counts as inside", {{0, 5, 5}, {1, 0, 0}, kBoxMin, kBoxMax, 0, 10}, true},
        {"box behind the origin", {{20, 5, 5}, {1, 0, 0}, kBoxMin, kBoxMax, 0, 1}, false},
        {"pointing away from inside-face", {{-5, 5, 5}, {-1, 0, 0}, kBoxMin, kBoxMax, 0, 1}, false},
        {"touching an edge only", {{-5, 5, 5}, {1, -1, 0}, kBoxMin, kBoxMax, 0, 1}, false},
        {"zero-size box (empty cell)", {{-5, 5, 5}, {1, 0, 0}, {5, 5, 5}, {5, 5, 5}, 0, 1}, false},
        {"diagonal", {{-1, -2, -3}, {0.5773503f, 0.5773503f, 0.5773503f}, kBoxMin, kBoxMax, 3.1f, 9.7f}, true},
        {"short interval: 2 steps", {{-5, 5, 5}, {1, 0, 0}, kBoxMin, kBoxMax, 5.0f, 5.5f}, true},
        {"long interval: 64 steps", {{-5, 5, 5}, {1, 0, 0}, kBoxMin, kBoxMax, 0.0f, 90.0f}, true},
        {"reversed interval uses |L|", {{-5, 5, 5}, {1, 0, 0}, kBoxMin, kBoxMax, 9.0f, 4.0f}, true},
        {"a real cell", {{12.3f, -20.0f, 250.0f}, {-0.0123f, 0.0456f, -0.9988f}, {5.46875f, -2.5f, 10.9375f},
                         {10.9375f, 2.96875f, 16.40625f}, 233.1f, 238.4f}, false},
        // Axis-parallel rays: on the parallel axis the box is the half-open
        // slab [min, max), so a ray in a plane between two cells meets one.
        {"parallel, in the min plane", {{0, 5, -5}, {0, 0, 1}, kBoxMin, kBoxMax, 0, 1}, true, 5, 15},
        {"parallel, in the min plane, -0 direction", {{0, 5, -5}, {-0.0f, 0, 1}, kBoxMin, kBoxMax, 0, 1}, true, 5, 15},
        {"parallel, in the max plane", {{10, 5, -5}, {0, 0, 1}, kBoxMin, kBoxMax, 0, 1}, false},
        {"parallel, in two min planes", {{-5, 0, 0}, {1, 0, 0}, kBoxMin, kBoxMax, 0, 1}, true, 5, 15},
        {"parallel, in min planes, backwards", {{15, 0, 0}, {-1, -0.0f, 0}, kBoxMin, kBoxMax, 0, 1}, true, 5, 15},
        {"parallel, on the min face, inside", {{0, 5, 5}, {0, 0, -1}, kBoxMin, kBoxMax, 0, 1}, true, 0, 5},
        {"parallel, on the min face, inside, -0", {{0, 5, 5}, {-0.0f, 0, -1}, kBoxMin, kBoxMax, 0, 1}, true, 0, 5},
        {"parallel, on the max face, inside", {{10, 5, 5}, {0, 1, 0}, kBoxMin, kBoxMax, 0, 1}, false},
        {"parallel, inside the slab", {{3, 5, -5}, {0, 0, 1}, kBoxMin, kBoxMax, 0, 1}, true, 5, 15},
        {"parallel, beside the slab", {{-1, 5, -5}, {0, 0, 1}, kBoxMin, kBoxMax, 0, 1}, false},
        {"parallel, denormal direction", {{0, 5, -5}, {1e-40f, 0, 1}, kBoxMin, kBoxMax, 0, 1}, true, 5, 15},
        {"parallel, through a zero-size box's plane", {{5, 5, -5}, {0, 0, 1}, {5, 5, 5}, {5, 5, 5}, 0, 1}, false},
        // In the plane of the min face (y = 0), across it corner to corner:
        // inside the half-open slab of y.
        {"across the min face, in its plane", {{-5, 0, -5}, {1, 0, 1}, kBoxMin, kBoxMax, 0, 1}, true, 5, 15},
        {"parallel, a grid cell's min plane", {{-10.9375f, -3.0f, -3.0f}, {0, 0.6f, 0.8f},
                                               {-10.9375f, -5.46875f, 0}, {-5.46875f, 0, 5.46875f}, 0, 1}, true},
    };
    std::vector<Case> cases;
    for (const Named& n : table) cases.push_back(n.c);
    std::vector<Result> gpu = runOnGpu(cases);
    ASSERT_EQ(gpu.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(table[i].name);
        reference::BoxInterval expected = reference::rayBoxInterval(c.o, c.d, c.boxMin, c.boxMax);
        EXPECT_EQ(gpu[i].hit != 0, table[i].expectHit);
        EXPECT_EQ(gpu[i].hit != 0, expected.hit);
        EXPECT_FALSE(std::isnan(gpu[i].entry) || std::isnan(gpu[i].exitDistance));
        if (!std::isnan(table[i].entry) && gpu[i].hit) {
            EXPECT_EQ(gpu[i].entry, table[i].entry);
            EXPECT_EQ(gpu[i].exitDistance, table[i].exit);
        }
        if (expected.hit) {
            EXPECT_EQ(gpu[i].entry, expected.entry);
            EXPECT_EQ(gpu[i].exitDistance, expected.exit);
        }
        EXPECT_EQ(gpu[i].steps, reference::marchStepCount(c.tEnter, c.tExit));
        reference::MarchSetup m = reference::marchSetup(c.tEnter, c.tExit, c.o, c.d);
        EXPECT_EQ(gpu[i].stepLength, m.s);
        // The driver splits fused multiply-adds into two roundings: a few ULPs.
        EXPECT_NEAR(gpu[i].firstSample.x, m.u0.x, 4e-7f);
        EXPECT_NEAR(gpu[i].firstSample.y, m.u0.y, 4e-7f);
        EXPECT_NEAR(gpu[i].firstSample.z, m.u0.z, 4e-7f);
        vec3 second = reference::marchAdvance(m, m.u0);
        EXPECT_NEAR(gpu[i].secondSample.x, second.x, 6e-7f);
        EXPECT_NEAR(gpu[i].secondSample.z, second.z, 6e-7f);
    }
    EXPECT_EQ(gpu[8].steps, 2);
    EXPECT_EQ(gpu[9].steps, 64);
    EXPECT_EQ(gpu[1].entry, 0.0f);
}

// The march and the glow skip the distance to the light where beyondLightReach
// says so. That is exact only if every such point is at least 140 units away as
// the driver's own length() measures it, where both falloffs are exactly 0
// (x * C140 >= 1 makes x^2 and x^4 at least 1). Checked along many directions
// at distances packed around the bound and around the reach itself.
TEST(SharedFunctions, BeyondTheLightsReachOnlyWhereNoLightArrives) {
    const float C140 = 0.007142857f;
    std::vector<Case> cases;
    for (int k = 0; k < 64; ++k) {
        // Directions spread over the sphere (a golden-angle spiral), axes included.
        float z = 1.0f - (2.0f * float(k) + 1.0f) / 64.0f;
        float ring = std::sqrt(1.0f - z * z), angle = 2.3999632f * float(k);
        vec3 dirs[2] = {{ring * std::cos(angle), ring * std::sin(angle), z}, {0, 0, k % 2 ? 1.0f : -1.0f}};
        std::vector<float> distances;
        for (float r = 139.99f; r < 140.01f; r = std::nextafter(r, 200.0f)) distances.push_back(r);
        for (float r = 139.9f; r < 141.6f; r += 0.001f) distances.push_back(r);
        for (const vec3& u : dirs)
            for (float r : distances) {
                Case c{{0, 0, 0}, {1, 0, 0}, kBoxMin, kBoxMax, 0, 1};
                c.toLight = {u.x * r, u.y * r, u.z * r};
                cases.push_back(c);
            }
    }
    std::vector<Result> gpu = runOnGpu(cases);
    ASSERT_EQ(gpu.size(), cases.size());
    size_t beyond = 0, farSkipped = 0, farCases = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Result& r = gpu[i];
        if (r.beyondReach) {
            ++beyond;
            ASSERT_GE(r.lightDistance * C140, 1.0f)
                << "a point " << r.lightDistance << " units from the light is taken for one beyond its reach";
        }
        // Well past the bound the skip must happen, or it saves nothing.
        if (r.lightDistance > 141.45f) {
            ++farCases;
            farSkipped += r.beyondReach;
        }
        // The margin that covers another driver's rounding of length() stays.
        if (r.lightDistance < 141.0f) {
            EXPECT_EQ(r.beyondReach, 0u) << r.lightDistance;
        }
    }
    EXPECT_GT(farCases, 1000u);
    EXPECT_EQ(farSkipped, farCases);
    EXPECT_GT(beyond, farCases);
}
