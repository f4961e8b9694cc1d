// Ray/box interval, interval march, medium density, the cell intersection and
// both any-hit programs, and a box-list traversal that drives them.
#include "reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace reference {

// Slab test: the box is crossed between the latest of the three near distances and the earliest of
// the three far ones. A zero-size box never hits, because its near and far distances coincide on
// each axis, or its half-open slab is empty when the ray runs parallel to one.
BoxInterval rayBoxInterval(vec3 o, vec3 d, vec3 boxMin, vec3 boxMax) {
    // Per axis: the slab's near and far distances. An axis the ray runs
    // parallel to (|d| below the smallest normal float) has none: the ray lies
    // in the half-open slab [boxMin, boxMax) or misses the box.
    constexpr float kParallelSlabFar = 3.0e38f;
    const float oa[3] = {o.x, o.y, o.z}, da[3] = {d.x, d.y, d.z};
    const float lo[3] = {boxMin.x, boxMin.y, boxMin.z}, hi[3] = {boxMax.x, boxMax.y, boxMax.z};
    float nearT[3], farT[3];
    for (int a = 0; a < 3; ++a) {
        if (std::fabs(da[a]) < std::numeric_limits<float>::min()) {
            const bool inSlab = lo[a] <= oa[a] && oa[a] < hi[a];
            // In the slab, the pair (-3e38, 3e38) leaves the other axes to decide. Outside it, the
            // reversed pair (3e38, -3e38) pushes tFar below any usable entry and forces a miss.
            nearT[a] = inSlab ? -kParallelSlabFar : kParallelSlabFar;
            farT[a] = -nearT[a];
            continue;
        }
        const float inv = 1.0f / da[a];
        const float t1 = inv * (lo[a] - oa[a]);
        const float t2 = inv * (hi[a] - oa[a]);
        nearT[a] = glslMin(t2, t1);
        farT[a] = glslMax(t2, t1);
    }
    const float tNear = glslMax(nearT[0], glslMax(nearT[1], nearT[2]));
    const float tFar = glslMin(farT[0], glslMin(farT[1], farT[2]));

    // This test includes the upper faces, unlike the half-open slab above. An origin on boxMax
    // with a ray parallel to that face gets entry 0 here, but its tFar of -3e38 still makes it a
    // miss.
    const bool inside = o.x >= boxMin.x && o.y >= boxMin.y && o.z >= boxMin.z &&
                        o.x <= boxMax.x && o.y <= boxMax.y && o.z <= boxMax.z;
    float entry;
    // An origin inside starts at 0 rather than at its negative tNear, since a negative entry means
    // a miss below. Merely touching an edge or corner, where tFar equals tNear, gives -1.
    if (inside) entry = 0.0f;
    else entry = tFar > glslMax(tNear, 0.0f) ? tNear : -1.0f;

    BoxInterval r;
    r.entry = entry;
    r.exit = tFar;
    r.hit = !(entry < 0.0f || tFar <= entry);
    return r;
}

// The count follows the length and is cut to a whole number from 2 to 64: length 10 scales to
// 10.97 and gives 10 steps, length 1 scales to 1.097 and is raised to 2.
int marchStepCount(float tEnter, float tExit) {
    const float scaled = std::fabs(tExit - tEnter) * 1.0971428f;
    // Anything at or past 64 clamps to 64; testing in float first keeps huge or
    // infinite lengths away from the int conversion.
    if (!(scaled < 64.0f)) return std::isnan(scaled) ? 2 : 64;
    return std::clamp(static_cast<int>(std::trunc(scaled)), 2, 64);
}

MarchSetup marchSetup(float tEnter, float tExit, vec3 o, vec3 d) {
    MarchSetup m;
    const float L = tExit - tEnter;
    m.n = marchStepCount(tEnter, tExit);
    // n is at least 2, so the division is always defined. The step keeps the sign of L, whereas
    // the count came from its absolute value.
    m.s = L / static_cast<float>(m.n);
    m.delta = d * m.s;
    // Samples sit at the middle of each step, hence the half step added to the entry point. The
    // next line maps world -175..175 to 0..1, so world 0 lands at 0.5.
    const vec3 world = (o + d * tEnter) + m.delta * 0.5f;
    m.u0 = fma(world, kC350, 0.5f);
    return m;
}

// Adds no 0.5, because u0 already holds that offset. Positions build up by repeated addition, so
// computing them from the step index instead would round differently.
vec3 marchAdvance(const MarchSetup& m, vec3 u) { return fma(m.delta, kC350, u); }

// Two noise reads that drift with T erode the medium value, the second at four times the
// frequency. With a = 0.9, b = 0.4 and e = 0.5, c is 0.5 and the result 0.5 - 0.4 = 0.1.
float mediumDensity(vec3 u, float T, const Volume8& medium, const Volume8& noise,
                    const FilterOptions& filter) {
    const float a = sampleLinear(medium, u, Address::ClampToEdge, filter);
    const float b = sampleLinear(noise, u - vec3(0.08f) * T, Address::Repeat, filter);
    const float c = glslMax(a - b, 0.0f);
    const float e = sampleLinear(noise, u * 4.0f - vec3(0.04f, 0.04f, 0.01f) * T, Address::Repeat,
                                 filter);
    return glslMax(std::fma(-e, 0.8f, c), 0.0f);
}

std::optional<gpu_shared::CellHitAttributes> cellIntersection(vec3 o, vec3 d,
                                                              const gpu_shared::CellAabb& box,
                                                              float tMin, float tMax) {
    const BoxInterval b = rayBoxInterval(o, d, box.minCorner, box.maxCorner);
    if (!b.hit) return std::nullopt;
    // A ray starting past the box's entry begins at tMin, and the exit is cut to the current tMax,
    // so after an accepted hit only the part in front of it is marched.
    const float tEnter = glslMax(b.entry, tMin);
    const float tExit = glslMin(b.exit, tMax);
    // The traversal takes the report only when tEnter lies in the current range.
    if (!(tMin <= tEnter && tEnter <= tMax)) return std::nullopt;
    return gpu_shared::CellHitAttributes{tEnter, tExit};
}

// Henyey-Greenstein phase function, with 12.566371 as 4 pi and m * sqrt(m) standing for m to the
// power 1.5. At g = 0 it is 1 / (4 pi), about 0.0796, for every mu.
float henyeyGreenstein(float g, float mu) {
    const float m = (1.0f + g * g) - (2.0f * g) * mu;
    return (1.0f - g * g) / ((12.566371f * m) * std::sqrt(glslMax(m, 0.0f)));
}

// Sums a forward lobe and a weaker backward one. A smaller a flattens both: at 0.75 their g values
// drop from 0.7 and -0.3 to 0.525 and -0.225.
float phasePair(float a, float mu) {
    return henyeyGreenstein(0.7f * a, mu) + henyeyGreenstein(-0.3f * a, mu);
}

bool renderAnyHit(gpu_shared::RadiancePayload& payload, const gpu_shared::CellHitAttributes& hit,
                  vec3 o, vec3 d, float T, vec3 lightPosition, float lightIntensity,
                  const Volumes& vols) {
    // The payload carries light and transmittance over from the cells already marched, so this
    // cell continues from them instead of starting afresh.
    float x = payload.inScattered;
    float y = payload.transmittance;
    const MarchSetup m = marchSetup(hit.tEnter, hit.tExit, o, d);
    vec3 u = m.u0;
    for (int i = 0; i < m.n; ++i) {
        const float rho = mediumDensity(u, T, vols.medium, vols.noise, vols.filter);
        const float sigma = rho * m.s;
        y = y * std::exp(-0.02f * sigma);

        // Undoes the mapping of marchSetup to get the world position back. The shadow coordinate
        // then puts the light at 0.5 and 140 units to either side at 0 and 1.
        const vec3 q = (u - 0.5f) * 350.0f;
        const vec3 su = ((q - lightPosition) * kC140) * 0.5f + 0.5f;
        const float h = sampleLinear(vols.shadow, su, Address::ClampToEdge, vols.filter);

        const vec3 w = lightPosition - q;
        // The small offset keeps the division for l defined when the sample lies exactly on the
        // light.
        const float r = length(w) + 0.001f;
        const vec3 l = w / r;
        const float rc = r * kC140;
        // Fades with the fourth power of distance over 140: 0.9375 at about 70 units, and 0 from
        // 140 on.
        const float falloff = 1.0f - glslMin((rc * rc) * (rc * rc), 1.0f);
        const float mu = dot(d, l);

        float light = 0.0f;
        float a = 1.0f;
        for (int octave = 0; octave < 2; ++octave) {
            // The factor 32 turns the stored shadow value back into optical depth, undoing the
            // 0.03125 of shadowTexelValue; change both together. The second octave scales lobe
            // shape, extinction and strength alike by 0.75.
            light = light + ((phasePair(a, mu) * std::exp((-32.0f * h) * a)) * a) * lightIntensity;
            a = a * 0.75f;
        }
        x = x + (light * falloff) * (sigma * 1.2f);

        // Once transmittance is this low it is set to 0 and the hit accepted, which makes traverse
        // drop the cells behind. This sample's light is already in x.
        if (y <= 0.005f) {
            payload.inScattered = x;
            payload.transmittance = 0.0f;
            return true;
        }
        u = marchAdvance(m, u);
    }
    payload.inScattered = x;
    payload.transmittance = y;
    return false;
}

bool volumeAnyHit(gpu_shared::OpticalDepthPayload& payload,
                  const gpu_shared::CellHitAttributes& hit, vec3 o, vec3 d, float T,
                  const Volumes& vols) {
    const MarchSetup m = marchSetup(hit.tEnter, hit.tExit, o, d);
    float A = payload.opticalDepth;
    vec3 u = m.u0;
    for (int i = 0; i < m.n; ++i) {
        A = std::fma(mediumDensity(u, T, vols.medium, vols.noise, vols.filter), m.s, A);
        u = marchAdvance(m, u);
    }
    payload.opticalDepth = A;
    // The whole cell is marched before this test, so the depth may end above 32. Written as a
    // negation, it also accepts a NaN depth.
    return !(A < 32.0f);
}

namespace {

// Visits the boxes front to back by their entry distance (clipped to tMin), the
// order of the list breaking ties. onHit returns true to accept.
template <typename OnHit>
void traverse(vec3 o, vec3 d, float tMin, float tMax,
              const std::vector<gpu_shared::CellAabb>& boxes, OnHit onHit) {
    struct Candidate {
        float entry;
        size_t index;
    };
    std::vector<Candidate> order;
    for (size_t i = 0; i < boxes.size(); ++i) {
        const BoxInterval b = rayBoxInterval(o, d, boxes[i].minCorner, boxes[i].maxCorner);
        if (b.hit) order.push_back({glslMax(b.entry, tMin), i});
    }
    // The sort must be stable, or boxes with equal entries would lose their list order.
    std::stable_sort(order.begin(), order.end(),
                     [](const Candidate& a, const Candidate& b) { return a.entry < b.entry; });
    float currentMax = tMax;
    for (const Candidate& c : order) {
        const auto hit = cellIntersection(o, d, boxes[c.index], tMin, currentMax);
        if (!hit) continue;
        // The range test includes its upper end, so a box tied with the accepted one is still
        // visited, but with tExit no greater than tEnter.
        if (onHit(*hit)) currentMax = hit->tEnter;
    }
}

} // namespace

gpu_shared::RadiancePayload traceRadiance(vec3 o, vec3 d, float tMin, float tMax,
                                          const std::vector<gpu_shared::CellAabb>& boxes,
                                          float T, vec3 lightPosition, float lightIntensity,
                                          const Volumes& vols) {
    // Starts with no light and full transmittance; the one payload is shared by reference across
    // all the boxes.
    gpu_shared::RadiancePayload payload{0.0f, 1.0f};
    traverse(o, d, tMin, tMax, boxes, [&](const gpu_shared::CellHitAttributes& hit) {
        return renderAnyHit(payload, hit, o, d, T, lightPosition, lightIntensity, vols);
    });
    return payload;
}

float traceOpticalDepth(vec3 o, vec3 d, float tMin, float tMax,
                        const std::vector<gpu_shared::CellAabb>& boxes, float T,
                        const Volumes& vols) {
    gpu_shared::OpticalDepthPayload payload{0.0f};
    traverse(o, d, tMin, tMax, boxes, [&](const gpu_shared::CellHitAttributes& hit) {
        return volumeAnyHit(payload, hit, o, d, T, vols);
    });
    return payload.opticalDepth;
}

std::vector<ReportedCell> reportedCells(vec3 o, vec3 d, float tMax, const std::vector<gpu_shared::CellAabb>& grid) {
    std::vector<ReportedCell> cells;
    // Each box is tested against the full tMax, which never shrinks here. The position in grid
    // becomes the cell number, so the list must be in cell-index order.
    for (size_t i = 0; i < grid.size(); ++i)
        if (const auto hit = cellIntersection(o, d, grid[i], 0.0f, tMax)) cells.push_back({uint32_t(i), *hit});
    std::stable_sort(cells.begin(), cells.end(),
                     [](const ReportedCell& a, const ReportedCell& b) { return a.hit.tEnter < b.hit.tEnter; });
    return cells;
}

ShadowRay shadowRay(int i, int j, int k, vec3 lightPosition) {
    const vec3 index{float(i), float(j), float(k)};
    // Texels are 280 / 64 = 4.375 units apart, starting 140 below the light on each axis. Index 32
    // falls on the light itself, where v is zero and the added 0.001 keeps v / D defined.
    const vec3 o = fma((index * 140.0f) * 2.0f, 0.015625f, lightPosition - 140.0f);
    const vec3 v = lightPosition - o;
    const float D = length(v) + 0.001f;
    return {o, v / D, D};
}

bool shadowTexelTraced(int i, int j, int k) {
    float gapSquared = 0.0f;
    for (int t : {i, j, k}) {
        // Distance per axis from the grid centre beyond the margin, 0 within it. Texel (0, 32, 32)
        // has gaps 30.42, 0, 0 and is traced; (0, 0, 32) has two such gaps, about 43 in all, and
        // is not.
        const float gap = std::max(std::fabs(float(t) - 31.5f) - (1.0f + 5.0f / 64.0f), 0.0f);
        gapSquared += gap * gap;
    }
    return gapSquared < 32.32f * 32.32f;
}

float shadowTexelValue(int i, int j, int k, vec3 lightPosition,
                       const std::vector<gpu_shared::CellAabb>& boxes, float T,
                       const Volumes& vols) {
    if (!shadowTexelTraced(i, j, k)) return 0.0f;
    const ShadowRay ray = shadowRay(i, j, k, lightPosition);
    // Depth 32, where volumeAnyHit starts accepting, scales to 1. The result can exceed 1 because
    // the last marched cell may overshoot.
    return traceOpticalDepth(ray.o, ray.d, 0.0f, ray.tMax, boxes, T, vols) * 0.03125f;
}

} // namespace reference
