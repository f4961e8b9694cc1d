// The volume trace pass: optical depth towards the light, on a medium the test
// builds itself and on the medium of real frames.
#include <gtest/gtest.h>

#include <cmath>

#include "harness.h"
#include "reference.h"

namespace {

using gpu_shared::CellAabb;
using reference::vec3;

constexpr int kGrid = 64;
constexpr int kShadow = 64;

size_t shadowIndex(int i, int j, int k) { return size_t(i) + size_t(kShadow) * j + size_t(kShadow) * kShadow * k; }

// Only the boxes a ray can meet, so that the reference's traversal stays cheap.
std::vector<CellAabb> boxesAlong(const reference::ShadowRay& ray, const std::vector<CellAabb>& occupied) {
    std::vector<CellAabb> along;
    for (const CellAabb& box : occupied)
        if (reference::cellIntersection(ray.o, ray.d, box, 0.0f, ray.tMax)) along.push_back(box);
    return along;
}

std::vector<CellAabb> occupiedOnly(const std::vector<CellAabb>& boxes) {
    std::vector<CellAabb> occupied;
    for (const CellAabb& b : boxes)
        if (b.maxCorner.x > b.minCorner.x) occupied.push_back(b);
    return occupied;
}

struct Agreement {
    int compared = 0, offByOne = 0, offByMore = 0, saturated = 0;
    std::string worst;
};

Agreement compareTexels(const std::vector<uint8_t>& gpu, const std::vector<std::array<int, 3>>& texels,
                        vec3 light, const std::vector<CellAabb>& occupied, float T,
                        const reference::Volumes& volumes) {
    Agreement a;
    for (const auto& t : texels) {
        reference::ShadowRay ray = reference::shadowRay(t[0], t[1], t[2], light);
        std::vector<CellAabb> along = boxesAlong(ray, occupied);
        uint8_t expected = reference::unormByte(reference::shadowTexelValue(t[0], t[1], t[2], light, along, T, volumes));
        int got = gpu[shadowIndex(t[0], t[1], t[2])];
        int diff = std::abs(got - int(expected));
        ++a.compared;
        a.saturated += expected == 255;
        if (diff == 1) ++a.offByOne;
        if (diff > 1) {
            ++a.offByMore;
            if (a.worst.empty())
                a.worst = "texel (" + std::to_string(t[0]) + "," + std::to_string(t[1]) + "," + std::to_string(t[2]) +
                          "): gpu " + std::to_string(got) + " reference " + std::to_string(expected);
        }
    }
    return a;
}

std::vector<std::array<int, 3>> sampleTexels(int count, uint32_t seed) {
    std::vector<std::array<int, 3>> texels;
    for (int n = 0; n < count; ++n) {
        seed = seed * 1664525u + 1013904223u;
        texels.push_back({int(seed >> 8) % kShadow, int(seed >> 14) % kShadow, int(seed >> 20) % kShadow});
    }
    return texels;
}

} // namespace

// A wall of dense medium filling cells x = 36..63 (world x from 21.875 to 175)
// with the light near the origin: grid points on the near side see nothing, those
// behind the wall see the wall's depth, saturating at 32 for the farthest.
TEST(VolumeTrace, OpticalDepthThroughAConstructedWall) {
    for (CellWay way : kCellWays) {
        SCOPED_TRACE(cellWayName(way));
        GpuHarness& h = GpuHarness::get();
        h.setCellWay(way);
        const float T = 3.0f;
        const int firstCell = 36;
        gpu_shared::SceneState state = reference::frameStateAt(T);
        // Off the cell boundaries, so that no ray runs exactly along a cell face.
        state.lightPosition = {0.3f, 0.7f, -0.2f};
        h.writeSceneState(state);

        std::vector<uint8_t> medium(size_t(512) * 512 * 512, 0);
        for (size_t z = 0; z < 512; ++z)
            for (size_t y = 0; y < 512; ++y)
                for (size_t x = 8 * firstCell; x < 512; ++x) medium[x + 512 * y + 512 * 512 * z] = 255;
        h.writeImage(h.demo().images.medium, medium);

        std::vector<CellAabb> boxes(size_t(kGrid) * kGrid * kGrid);
        for (int k = 0; k < kGrid; ++k)
            for (int j = 0; j < kGrid; ++j)
                for (int i = 0; i < kGrid; ++i)
                    boxes[size_t(i) + kGrid * j + kGrid * kGrid * k] =
                        i >= firstCell ? reference::cellGridBox(i, j, k) : reference::emptyCellBox(i, j, k);
        h.writeCellAabbs(boxes);

        h.runFrame(T, FrameScope::VolumeTrace, FrameScope::AccelerationStructures);
        std::vector<uint8_t> shadow = h.readShadowVolume();
        std::vector<uint8_t> noise = h.readNoiseVolume();
        EXPECT_EQ(h.validationMessages(), 0u) << validationLog().lastMessage;

        // Nothing lies between the light and any point on its own side of the wall.
        const vec3 light{0.3f, 0.7f, -0.2f};
        int wallTexel = 0; // the first grid x inside the wall
        while (light.x - 140.0f + 4.375f * wallTexel < 21.875f) ++wallTexel;
        for (int k = 0; k < kShadow; ++k)
            for (int j = 0; j < kShadow; ++j)
                for (int i = 0; i < wallTexel; ++i)
                    ASSERT_EQ(shadow[shadowIndex(i, j, k)], 0) << "texel " << i << "," << j << "," << k;
        EXPECT_LE(shadow[shadowIndex(32, 32, 32)], 1) << "the grid point at the light itself";

        reference::Volumes volumes;
        volumes.medium = {512, 512, 512, medium.data()};
        volumes.noise = {128, 128, 128, noise.data()};
        volumes.filter = reference::lavapipeFilter();
        std::vector<std::array<int, 3>> texels = sampleTexels(300, 7);
        for (int i = wallTexel; i < kShadow; i += 4) texels.push_back({i, 32, 32}); // along the axis through the wall
        texels.push_back({63, 63, 63});
        Agreement a = compareTexels(shadow, texels, light, occupiedOnly(boxes), T, volumes);
        std::printf("constructed wall, %s: %d texels compared, %d off by one, %d by more, %d saturated\n",
                    cellWayName(way), a.compared, a.offByOne, a.offByMore, a.saturated);
        EXPECT_EQ(a.offByMore, 0) << a.worst;
        EXPECT_GT(a.saturated, 0) << "the far side of the wall should reach an optical depth of 32";
        EXPECT_EQ(shadow[shadowIndex(63, 32, 32)], 255) << "118 units of dense medium saturate";
    }
  GpuHarness::get().setCellWay(CellWay::Traced);
}

// Two real frames in a row: the second frame's shadow volume must follow its own
// cell boxes, rebuilt in the same frame, not the previous frame's.
TEST(VolumeTrace, FollowsTheBoxesOfItsOwnFrame) {
    for (CellWay way : kCellWays) {
        SCOPED_TRACE(cellWayName(way));
        GpuHarness& h = GpuHarness::get();
        h.setCellWay(way);
        h.runFrame(5.0f, FrameScope::VolumeTrace);
        std::vector<CellAabb> previousBoxes = h.readCellAabbs();

        const float T = 65.0f; // beat-thinned medium: far fewer occupied cells than at 5 s
        h.runFrame(T, FrameScope::VolumeTrace);
        std::vector<uint8_t> shadow = h.readShadowVolume();
        std::vector<CellAabb> boxes = h.readCellAabbs();
        std::vector<uint8_t> medium = h.readMediumVolume();
        std::vector<uint8_t> noise = h.readNoiseVolume();
        gpu_shared::SceneState state = h.readSceneState();
        vec3 light{state.lightPosition.x, state.lightPosition.y, state.lightPosition.z};

        reference::Volumes volumes;
        volumes.medium = {512, 512, 512, medium.data()};
        volumes.noise = {128, 128, 128, noise.data()};
        volumes.filter = reference::lavapipeFilter();
        std::vector<std::array<int, 3>> texels = sampleTexels(120, 11);

        Agreement own = compareTexels(shadow, texels, light, occupiedOnly(boxes), T, volumes);
        Agreement stale = compareTexels(shadow, texels, light, occupiedOnly(previousBoxes), T, volumes);
        std::printf("%s, frame at %.1f s: %d texels, %d off by one, %d by more (%d saturated); against the previous "
                    "frame's boxes %d would differ by more\n",
                    cellWayName(way), T, own.compared, own.offByOne, own.offByMore, own.saturated, stale.offByMore);
        EXPECT_LE(own.offByMore, own.compared / 50) << own.worst;
        EXPECT_GT(stale.offByMore, own.offByMore + 10) << "the two frames' boxes must make a visible difference";
    }
  GpuHarness::get().setCellWay(CellWay::Traced);
}

namespace {

// Whether some read of the shadow volume within the light's reach can weight
// texel (i, j, k): the light terms and the glow read only where their falloff
// is above 0, within 140 units of the light, at texel coordinates c within 32
// of (31.5, 31.5, 31.5); a linear read weights texel k only for c within 1 of
// it, after the driver has moved c by up to a sixteenth of a texel.
bool readableShadowTexel(int i, int j, int k) {
    double gapSquared = 0.0;
    for (int t : {i, j, k}) {
        const double gap = std::max(std::fabs(t - 31.5) - (1.0 + 1.0 / 16.0), 0.0);
        gapSquared += gap * gap;
    }
    return gapSquared < 32.0 * 32.0;
}

} // namespace

// The volume trace traces only the texels a read can weight and stores 0 in the
// others (beyond the light's reach and the widest footprint that reads there).
// Every texel a read can weight holds what the uncut pass traces there, and the
// picture, glow included, is the same to the byte, both ways of visiting cells.
TEST(VolumeTrace, TracesEveryTexelAReadCanWeight) {
    GpuHarness& h = GpuHarness::get();
    const uint32_t messagesBefore = h.validationMessages();
    constexpr uint32_t kWidth = 480, kHeight = 270;
    struct Moment {
        float T;
        CellWay way;
    };
    for (const Moment& m : {Moment{20.0f, CellWay::Traced}, Moment{140.0f, CellWay::Traced},
                            Moment{163.2f, CellWay::Walk}}) {
        SCOPED_TRACE("T = " + std::to_string(m.T) + ", " + cellWayName(m.way));
        h.setCellWay(m.way);
        const FrameReadback cutFrame = runAndReadBack(h, m.T, kWidth, kHeight);
        h.setUncutPasses(true);
        const FrameReadback uncutFrame = runAndReadBack(h, m.T, kWidth, kHeight);
        h.setUncutPasses(false);
        const std::vector<uint8_t>& cut = cutFrame.shadow;
        const std::vector<uint8_t>& uncut = uncutFrame.shadow;

        size_t readable = 0, readableShadowed = 0, readableDiffering = 0, untraced = 0, untracedNonZero = 0;
        std::string firstProblem;
        for (int k = 0; k < kShadow; ++k)
            for (int j = 0; j < kShadow; ++j)
                for (int i = 0; i < kShadow; ++i) {
                    const size_t at = shadowIndex(i, j, k);
                    if (readableShadowTexel(i, j, k)) {
                        ++readable;
                        readableShadowed += uncut[at] != 0;
                        if (cut[at] != uncut[at] && readableDiffering++ == 0)
                            firstProblem = "texel (" + std::to_string(i) + "," + std::to_string(j) + "," +
                                           std::to_string(k) + "): " + std::to_string(cut[at]) + ", traced " +
                                           std::to_string(uncut[at]);
                    }
                    if (cut[at] != uncut[at]) {
                        ++untraced;
                        untracedNonZero += cut[at] != 0;
                    }
                }
        const size_t differingRows = differingPictureRows(cutFrame.picture, uncutFrame.picture, kWidth, kHeight);
        std::printf("T = %.1f, %s: %zu texels a read can weight (%zu shadowed), %zu differing from the uncut trace; "
                    "%zu texels differ in all; picture rows differing: %zu\n",
                    m.T, cellWayName(m.way), readable, readableShadowed, readableDiffering, untraced, differingRows);
        EXPECT_EQ(readableDiffering, 0u) << firstProblem;
        EXPECT_EQ(untracedNonZero, 0u) << "an untraced texel holds other than 0";
        EXPECT_GT(untraced, 0u) << "beyond the reach some texels are shadowed when traced: the cut shows there";
        EXPECT_EQ(differingRows, 0u);
    }
    h.setCellWay(CellWay::Traced);
    EXPECT_EQ(h.validationMessages(), messagesBefore) << validationLog().lastMessage;
}
