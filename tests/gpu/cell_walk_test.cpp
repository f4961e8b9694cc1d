// The grid walk on the driver: for a table of rays over whole grids of cell
// boxes, the cells it reports and the stretch of the ray in each must be those
// a traversal reports to the intersection program (the host-side reference),
// front to back, each once, on the cases where a walk goes wrong: a ray starting
// in a cell, along a grid plane, through an edge or a corner or just beside one,
// ending inside a cell or on a plane, from outside the cube, along an axis.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "harness.h"
#include "reference.h"

namespace {

using gpu_shared::CellAabb;
using reference::vec3;

struct WalkRay {
    vec3 o, d;
    float tMax;
};
constexpr int kMaxReports = 200;
struct Report {
    uint32_t cell;
    float tEnter, tExit;
};
struct WalkResult {
    uint32_t reportCount, gridSteps;
    Report reports[kMaxReports];
};
static_assert(sizeof(WalkRay) == 28 && sizeof(WalkResult) == 8 + 12 * kMaxReports);

std::vector<WalkResult> walkOnGpu(const std::vector<WalkRay>& rays, const std::vector<CellAabb>& grid) {
    std::vector<uint8_t> bytes =
        runComputeProgram("cell_walk_probe.comp",
                          {{0, rays.data(), rays.size() * sizeof(WalkRay)},
                           {BINDING_CELL_AABBS, grid.data(), grid.size() * sizeof(CellAabb)}},
                          ComputeOutput{1, rays.size() * sizeof(WalkResult)}, uint32_t(rays.size()));
    std::vector<WalkResult> results(rays.size());
    std::memcpy(results.data(), bytes.data(), bytes.size());
    return results;
}

size_t cellIndex(int i, int j, int k) { return size_t(i) + CELL_GRID * (size_t(j) + CELL_GRID * size_t(k)); }

// Every cell occupied, or about three in five, the empty ones alternating the
// cell pass's zero-size box at the centre and a degenerate box far away.
std::vector<CellAabb> grid(bool everyCell) {
    std::vector<CellAabb> boxes(size_t(CELL_GRID) * CELL_GRID * CELL_GRID);
    uint32_t seed = 12345u;
    for (int k = 0; k < CELL_GRID; ++k)
        for (int j = 0; j < CELL_GRID; ++j)
            for (int i = 0; i < CELL_GRID; ++i) {
                seed = seed * 1664525u + 1013904223u;
                const uint32_t draw = seed >> 24;
                CellAabb& box = boxes[cellIndex(i, j, k)];
                if (everyCell || draw < 154) box = reference::cellGridBox(i, j, k);
                else if (draw % 2) box = reference::emptyCellBox(i, j, k);
                else box = {{-1e7f, -1e7f, -1e7f}, {-1e7f, -1e7f, -1e7f}};
            }
    return boxes;
}

// Grid plane k of any axis, as the cell pass places it.
float plane(int k) { return float(k) * 5.46875f - 175.0f; }

vec3 unit(vec3 v) { return reference::normalize(v); }

struct NamedRay {
    std::string name;
    WalkRay ray;
    // The ray lies in a grid plane (zero direction on an axis, origin on a
    // plane of it). The box test's half-open slab gives it to the cells above
    // the plane, as the walk (comparing the origin with the planes) does, so
    // walk and traversal report the same cells here too, and not none (a test
    // meeting 0 x infinity did).
    bool inPlane = false;
};

std::vector<NamedRay> edgeCaseRays() {
    const float mid = plane(30) + 2.0f; // inside a cell on any axis, off every plane
    const vec3 diagonalXY = unit({1.0f, 1.0f, 0.0f});
    const vec3 diagonal = unit({1.0f, 1.0f, 1.0f});
    const float beside = std::nextafter(plane(10), 0.0f); // one float off a plane
    std::vector<NamedRay> rays = {
        {"starts inside an occupied cell", {{mid, mid, mid}, unit({0.3f, -0.5f, 0.8f}), 1e4f}},
        {"starts inside, on a cell's corner", {{plane(31), plane(40), plane(22)}, unit({-0.4f, 0.2f, 0.9f}), 1e4f}},
        {"along a grid plane (y)", {{-190.0f, plane(30), mid}, unit({1.0f, 0.0f, 0.3f}), 1e4f}, true},
        {"along a grid plane, starting inside", {{mid, mid, plane(12)}, unit({-0.6f, 0.8f, 0.0f}), 1e4f}, true},
        {"through edges (xy diagonal)", {{-185.0f, -185.0f, mid}, diagonalXY, 1e4f}},
        {"through corners (main diagonal)", {{-180.0f, -180.0f, -180.0f}, diagonal, 1e4f}},
        {"through corners, backwards", {{180.0f, 180.0f, 180.0f}, -diagonal, 1e4f}},
        {"just beside edges", {{-185.0f, -185.0f + 1e-4f, mid}, diagonalXY, 1e4f}},
        {"just beside corners", {{-180.0f, -180.0f + 2e-4f, -180.0f - 1e-4f}, diagonal, 1e4f}},
        {"one float beside a plane", {{-190.0f, beside, mid}, unit({1.0f, 1e-7f, 0.2f}), 1e4f}},
        {"t-max ends inside a cell", {{-200.0f, mid, mid}, {1.0f, 0.0f, 0.0f}, 25.0f + 175.0f + 2.5f}},
        {"t-max ends on a plane", {{-200.0f, mid, mid}, {1.0f, 0.0f, 0.0f}, 25.0f + plane(20) + 175.0f}},
        {"t-max ends before the cube", {{-200.0f, mid, mid}, {1.0f, 0.0f, 0.0f}, 20.0f}},
        {"from outside, towards the cube", {{60.0f, 250.0f, -300.0f}, unit({-0.2f, -0.5f, 0.7f}), 1e4f}},
        {"from outside, away from the cube", {{60.0f, 250.0f, -300.0f}, unit({0.2f, 0.5f, -0.7f}), 1e4f}},
        {"from outside, missing the cube", {{-400.0f, 0.0f, 0.0f}, unit({0.0f, 1.0f, 0.1f}), 1e4f}},
        {"along +z", {{mid, mid + 1.0f, -300.0f}, {0.0f, 0.0f, 1.0f}, 1e4f}},
        {"along -y from inside", {{mid, mid, mid}, {0.0f, -1.0f, 0.0f}, 1e4f}},
        {"along -x on two planes", {{300.0f, plane(20), plane(41)}, {-1.0f, 0.0f, 0.0f}, 1e4f}, true},
        {"grazing the cube's face", {{-175.0f, -200.0f, mid}, unit({0.0f, 1.0f, 0.5f}), 1e4f}},
        // Below the smallest normal float a direction component is parallel to
        // its planes for the box test, so it must be for the walk: on a plane
        // (1 / d is infinite there, and infinity times the plane's zero
        // distance is NaN) and beside one.
        {"denormal -x, on a plane", {{plane(20), mid, -190.0f}, {-1e-40f, 0.6f, 0.8f}, 1e4f}, true},
        {"denormal +x, on a plane", {{plane(20), mid, -190.0f}, {1e-40f, 0.6f, 0.8f}, 1e4f}, true},
        {"denormal -y, on two planes", {{-190.0f, plane(33), plane(7)}, {0.8f, -1e-39f, 0.0f}, 1e4f}, true},
        {"denormal -x, beside a plane", {{std::nextafter(plane(20), 0.0f), mid, -190.0f}, {-3e-42f, 0.6f, 0.8f}, 1e4f}},
        // Parallel, a tiny distance below a plane: the cell is the one below it,
        // however the position rounds when it is turned into a cell number.
        {"parallel, just below a plane", {{-1e-6f, -190.0f, mid}, unit({0.0f, 1.0f, 0.3f}), 1e4f}},
        {"parallel, one float below a plane", {{std::nextafter(plane(45), -1e9f), mid, -190.0f}, {0.0f, 0.6f, 0.8f}, 1e4f}},
    };
    // Many ordinary rays, from inside and outside, ending anywhere.
    uint32_t seed = 99u;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / float(1u << 24);
    };
    for (int n = 0; n < 120; ++n) {
        const vec3 o{next() * 500.0f - 250.0f, next() * 500.0f - 250.0f, next() * 500.0f - 250.0f};
        const vec3 d = unit({next() - 0.5f, next() - 0.5f, next() - 0.5f});
        rays.push_back({"random " + std::to_string(n), {o, d, n % 3 ? 1e4f : 50.0f + 300.0f * next()}});
    }
    // Shadow rays as the volume trace makes them, axis-parallel ones among them.
    const vec3 light{12.3f, -40.6f, 7.9f};
    for (int t : {0, 17, 32, 45, 63}) {
        for (const auto& texel : {std::array<int, 3>{t, 32, 32}, {32, t, 32}, {t, t, 9}}) {
            const reference::ShadowRay s = reference::shadowRay(texel[0], texel[1], texel[2], light);
            rays.push_back({"shadow ray " + std::to_string(texel[0]) + "," + std::to_string(texel[1]) + "," +
                                std::to_string(texel[2]),
                            {s.o, s.d, s.tMax}});
        }
    }
    return rays;
}

// Compares the walk with the reference's reports: the same cells, the same
// stretch to the bit, front to back, none twice. Returns the cells compared.
size_t expectSameReports(const NamedRay& r, const WalkResult& got, const std::vector<CellAabb>& boxes) {
    SCOPED_TRACE(r.name);
    const std::vector<reference::ReportedCell> expected = reference::reportedCells(r.ray.o, r.ray.d, r.ray.tMax, boxes);
    EXPECT_LE(got.gridSteps, 3u * CELL_GRID);
    EXPECT_GE(got.gridSteps, got.reportCount);
    EXPECT_EQ(got.reportCount, expected.size());
    std::set<uint32_t> seen;
    std::set<uint32_t> wanted;
    for (const reference::ReportedCell& c : expected) wanted.insert(c.cell);
    const size_t n = std::min<size_t>(got.reportCount, kMaxReports);
    for (size_t k = 0; k < n; ++k) {
        const Report& g = got.reports[k];
        EXPECT_TRUE(seen.insert(g.cell).second) << "cell " << g.cell << " reported twice";
        EXPECT_TRUE(wanted.count(g.cell)) << "cell " << g.cell << " is not one the traversal reports";
        if (k > 0) {
            EXPECT_LE(got.reports[k - 1].tEnter, g.tEnter) << "not front to back at report " << k;
        }
    }
    for (const reference::ReportedCell& c : expected) {
        EXPECT_TRUE(seen.count(c.cell)) << "cell " << c.cell << " (" << c.hit.tEnter << " to " << c.hit.tExit
                                        << ") skipped";
    }
    // Where both report the same sequence, the stretches agree to the bit.
    if (got.reportCount == expected.size())
        for (size_t k = 0; k < n; ++k) {
            if (got.reports[k].cell != expected[k].cell) continue; // equal tEnter: either order
            EXPECT_EQ(got.reports[k].tEnter, expected[k].hit.tEnter) << "cell " << expected[k].cell;
            EXPECT_EQ(got.reports[k].tExit, expected[k].hit.tExit) << "cell " << expected[k].cell;
        }
    return expected.size();
}

} // namespace

TEST(CellWalk, ReportsTheCellsATraversalReportsFrontToBackEachOnce) {
    const std::vector<NamedRay> named = edgeCaseRays();
    std::vector<WalkRay> rays;
    for (const NamedRay& r : named) rays.push_back(r.ray);
    for (bool everyCell : {true, false}) {
        SCOPED_TRACE(everyCell ? "every cell occupied" : "some cells empty");
        const std::vector<CellAabb> boxes = grid(everyCell);
        const std::vector<WalkResult> gpu = walkOnGpu(rays, boxes);
        ASSERT_EQ(gpu.size(), rays.size());
        size_t compared = 0;
        for (size_t i = 0; i < named.size(); ++i) compared += expectSameReports(named[i], gpu[i], boxes);
        std::printf("grid walk, %s: %zu rays, %zu reported cells compared\n",
                    everyCell ? "every cell occupied" : "some cells empty", rays.size(), compared);
        EXPECT_GT(compared, 2000u);
        // Cases that must not be vacuous: a corner ray crosses the whole
        // diagonal, a ray away from the cube meets nothing.
        if (everyCell) {
            EXPECT_EQ(gpu[5].reportCount, uint32_t(CELL_GRID)) << named[5].name;
            EXPECT_EQ(gpu[14].reportCount, 0u) << named[14].name;
            EXPECT_GT(gpu[7].reportCount, uint32_t(2 * CELL_GRID - 4)) << named[7].name << ": the corner cells too";
            for (size_t i = 0; i < named.size(); ++i) {
                if (!named[i].inPlane) continue;
                EXPECT_GT(gpu[i].reportCount, 0u) << named[i].name << ": cells in its plane";
            }
        }
    }
}
