// The light's glow evaluates only the stretch of its steps that can lie
// within the light's reach (glowReachSteps) and reaches the stretch's first
// point by adding the step up as the whole march does (replayGlowSteps). On
// the driver, against the whole march run beside them: no step that
// beyondLightReach keeps lies outside the stretch, the stretch holds no step
// farther beyond the bound than its margin of half a unit, and the replayed
// point is the march's to the bit. Marches of random rays through the
// light's box, and marches built so that a step lies just inside the bound,
// where only the margin keeps it in the stretch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "harness.h"
#include "reference.h"

namespace {

using reference::vec3;

struct Case {
    vec3 firstPoint, step, lightPosition;
    int32_t n;
};
struct Result {
    int32_t stretchFirst, stretchLast;
    int32_t firstKept, lastKept, keptOutside;
    float farthest;
    vec3 replayed, marched;
};
static_assert(sizeof(Case) == 40 && sizeof(Result) == 48);

std::vector<Result> runOnGpu(const std::vector<Case>& cases) {
    std::vector<uint8_t> bytes = runComputeProgram(
        "glow_steps_probe.comp", {{0, cases.data(), cases.size() * sizeof(Case)}},
        ComputeOutput{1, cases.size() * sizeof(Result)}, uint32_t(cases.size()));
    std::vector<Result> results(cases.size());
    std::memcpy(results.data(), bytes.data(), bytes.size());
    return results;
}

constexpr float kHalfWidth = 140.0f;       // the light's box
constexpr float kStepsPerUnit = 0.3265306f;
constexpr float kReachSquared = 20000.0f;  // beyondLightReach's bound
constexpr float kReachBound = 141.42136f;  // its square root

float dot3(vec3 a, vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The glow's march of a ray that enters the light's box, set up as the main
// render sets it up (the slab test in plain floats: any march through the
// box is one the stretch must serve); false where it has no steps.
bool glowMarch(vec3 o, vec3 d, float tScene, vec3 L, Case& c) {
    float tNear = -INFINITY, tFar = INFINITY;
    const float oa[3] = {o.x, o.y, o.z}, da[3] = {d.x, d.y, d.z}, la[3] = {L.x, L.y, L.z};
    for (int a = 0; a < 3; ++a) {
        float t1 = (la[a] - kHalfWidth - oa[a]) / da[a], t2 = (la[a] + kHalfWidth - oa[a]) / da[a];
        tNear = std::max(tNear, std::min(t1, t2));
        tFar = std::min(tFar, std::max(t1, t2));
    }
    const float tEntry = std::max(tNear, 0.0f);
    const float len = std::min(tFar, tScene) - tEntry;
    const int n = std::min(int(len * kStepsPerUnit), 128);
    if (!(tFar > tEntry) || n <= 0) return false;
    const float dt = len / float(n);
    c.step = d * dt;
    c.firstPoint = (o + d * tEntry) + c.step * 0.5f;
    c.lightPosition = L;
    c.n = n;
    return true;
}

vec3 unit(vec3 v) { return v / std::sqrt(dot3(v, v)); }

// The march's point of step k, added up as the march adds it.
vec3 marchPoint(const Case& c, int k) {
    vec3 P = c.firstPoint;
    for (int i = 0; i < k; ++i) P = P + c.step;
    return P;
}

// A march along x (so that its steps do not depend on the light's y and z)
// whose step k lies just inside beyondLightReach's bound, where the ball is
// crossed rather than touched: the light moved across the ray until the
// driver's sum for step k is the largest float below the bound.
bool boundaryMarch(std::mt19937& rng, bool entering, Case& c, int& k) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const vec3 L0{150.0f * u(rng), 150.0f * u(rng), 150.0f * u(rng)};
    const vec3 o = L0 + vec3{-400.0f + 100.0f * u(rng), 0, 0};
    const vec3 d = unit({1.0f, 0.01f * u(rng), 0.01f * u(rng)});
    if (!glowMarch(o, d, 1e4f, L0, c)) return false;
    // The first step past x = L.x - 100 (entering), or the last before L.x + 100.
    k = -1;
    for (int i = 0; i < c.n; ++i) {
        const float x = marchPoint(c, i).x - L0.x;
        if (entering ? x > -100.0f : x < 100.0f) k = i;
        if (entering && k >= 0) break;
    }
    if (k < 0) return false;
    const vec3 P = marchPoint(c, k);
    const float ax = L0.x - P.x;
    const float lateral = std::sqrt(kReachSquared - ax * ax);
    // Mostly along y, so that moving the light along y moves the sum.
    const float phi = 1.0471976f * u(rng) + (u(rng) < 0 ? 3.14159265f : 0.0f);
    vec3 L{L0.x, P.y + lateral * std::cos(phi), P.z + lateral * std::sin(phi)};
    auto sum = [&](vec3 l) { vec3 w = l - P; return dot3(w, w); };
    // Walk L.y one float at a time to the last place inside the bound.
    const float outward = std::cos(phi) >= 0 ? INFINITY : -INFINITY;
    while (sum(L) >= kReachSquared) L.y = std::nextafter(L.y, -outward);
    while (true) {
        vec3 next = L;
        next.y = std::nextafter(L.y, outward);
        if (sum(next) >= kReachSquared) break;
        L = next;
    }
    c.lightPosition = L;
    // The light's box still holds the march across y and z.
    return std::abs(P.y - L.y) < 130.0f && std::abs(P.z - L.z) < 130.0f;
}

} // namespace

TEST(GlowSteps, StretchHoldsEveryStepInReachAndReplayMatchesTheMarch) {
    std::mt19937 rng(35);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<Case> cases;
    std::vector<int> boundaryStep; // per case: the step built to lie just inside, or -1
    std::vector<bool> boundaryEntering;
    // Rays from around the scene and from inside the light's box, through
    // the box to its far side or to a scene distance within it.
    while (cases.size() < 3000) {
        const vec3 L{150.0f * u(rng), 150.0f * u(rng), 150.0f * u(rng)};
        const bool inside = cases.size() % 4 == 0;
        const vec3 o = inside ? L + vec3{130.0f * u(rng), 130.0f * u(rng), 130.0f * u(rng)}
                              : vec3{700.0f * u(rng), 700.0f * u(rng), 700.0f * u(rng)};
        const vec3 aim = L + vec3{160.0f * u(rng), 160.0f * u(rng), 160.0f * u(rng)};
        const vec3 d = inside ? unit({u(rng), u(rng), u(rng)}) : unit(aim - o);
        const float tScene = cases.size() % 3 == 0 ? 1e4f : 800.0f * (u(rng) + 1.0f);
        Case c;
        if (glowMarch(o, d, tScene, L, c)) {
            cases.push_back(c);
            boundaryStep.push_back(-1);
            boundaryEntering.push_back(false);
        }
    }
    size_t built = 0;
    while (built < 1000) {
        const bool entering = built % 2 == 0;
        Case c;
        int k;
        if (!boundaryMarch(rng, entering, c, k)) continue;
        cases.push_back(c);
        boundaryStep.push_back(k);
        boundaryEntering.push_back(entering);
        ++built;
    }

    const std::vector<Result> gpu = runOnGpu(cases);
    ASSERT_EQ(gpu.size(), cases.size());
    size_t withReach = 0, passedOver = 0, steps = 0, replayedSteps = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Result& r = gpu[i];
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "case " << i << ", " << c.n << " steps, stretch [" << r.stretchFirst
                                        << ", " << r.stretchLast << "], kept [" << r.firstKept << ", "
                                        << r.lastKept << "]");
        ASSERT_EQ(r.keptOutside, 0) << "steps within the light's reach lie outside the glow's stretch";
        const int width = r.stretchLast - r.stretchFirst + 1;
        steps += c.n;
        withReach += r.firstKept >= 0;
        // No wider than its margin: within half a unit of the bound (and the rounding).
        EXPECT_LT(r.farthest, kReachBound + 0.51f) << "the stretch holds steps well beyond the light's reach";
        passedOver += c.n - std::max(width, 0);
        if (boundaryStep[i] >= 0) {
            // The construction put that step just inside the bound, at an end of the steps kept.
            EXPECT_EQ(boundaryEntering[i] ? r.firstKept : r.lastKept, boundaryStep[i]);
        }
        if (width > 0 && r.stretchFirst < c.n) {
            replayedSteps += r.stretchFirst;
            ASSERT_EQ(std::memcmp(&r.replayed, &r.marched, sizeof(vec3)), 0)
                << "replayed (" << r.replayed.x << ", " << r.replayed.y << ", " << r.replayed.z << ") against ("
                << r.marched.x << ", " << r.marched.y << ", " << r.marched.z << ")";
        }
    }
    std::printf("%zu marches, %zu within reach; %zu of %zu steps passed over, %zu of them replayed\n",
                cases.size(), withReach, passedOver, steps, replayedSteps);
    // The cases reach the light, pass steps over and replay many of them.
    EXPECT_GT(withReach, cases.size() / 2);
    EXPECT_GT(passedOver, steps / 5);
    EXPECT_GT(replayedSteps, steps / 10);
}
