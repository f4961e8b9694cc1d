// The main render pass on lavapipe against the CPU reference, with a SceneState
// of the test's own: over an empty medium (no ray meets a cell, so the payload
// stays at (0, 1) and frames are cheap) the sky, interlaced mirror floor, glow,
// exposure and the timed backdrops; over a small constructed medium the blend
// of the marched medium into the picture and into the floor's reflections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "assets/embedded.h"
#include "harness.h"
#include "reference.h"
#include "support/picture_check.h"

namespace {

using gpu_shared::SceneState;
using reference::vec3;

constexpr int W = SCREEN_WIDTH;
constexpr int H = SCREEN_HEIGHT;
constexpr int kShadow = 64;


const reference::Image2D* overlays() { return embeddedOverlayImages(); }

// Camera above the floor looking slightly down at the scene, so that the lower
// part of the picture is floor and the upper part sky.
SceneState baseState() { return cameraLookingAt(vec3{10.0f, -15.0f, 120.0f}, vec3(0.0f, -40.0f, 0.0f)); }

// Every cell empty, in the far-away degenerate form: the tree then holds a
// single point far outside the world, so rays leave it at the root and a frame
// costs about a second here (zero-size boxes at the cell centres, which the
// cell pass writes, make every ray walk the tree through the whole cube and
// cost about ten times as much). No ray meets a cell in either form.
std::vector<gpu_shared::CellAabb> emptyBoxes() {
    const gpu_shared::CellAabb far{{-1e7f, -1e7f, -1e7f}, {-1e7f, -1e7f, -1e7f}};
    return std::vector<gpu_shared::CellAabb>(size_t(CELL_GRID) * CELL_GRID * CELL_GRID, far);
}

// Structures rebuilt over empty boxes and the volume trace run for this state;
// afterwards only the main render pass needs to run.
void prepareEmptyMedium(GpuHarness& h, float T, const SceneState& state) {
    h.writeCellAabbs(emptyBoxes());
    h.writeSceneState(state);
    h.runFrame(T, FrameScope::VolumeTrace, FrameScope::AccelerationStructures);
}

std::vector<uint8_t> renderMain(GpuHarness& h, float T) {
    h.runFrame(T, FrameScope::MainRender, FrameScope::MainRender);
    return h.readRenderTarget();
}

const std::vector<uint8_t>& gpuNoise() {
    static const std::vector<uint8_t> bytes = GpuHarness::get().readNoiseVolume();
    return bytes;
}

// Row pairs (even, odd) spread over the picture, including the first and last
// rows, and every eleventh column plus both edge columns.
const std::vector<std::pair<int, int>>& samplePixels() {
    static const auto pixels = [] {
        std::vector<std::pair<int, int>> out;
        for (int y = 0; y < H; ++y) {
            if (!(y % 24 < 2 || y >= H - 2)) continue;
            for (int x = 0; x < W; ++x)
                if (x % 11 == 5 || x == 0 || x == W - 1) out.emplace_back(x, y);
        }
        return out;
    }();
    return pixels;
}

enum Region { kSky, kFloorEven, kFloorOdd, kRegionCount };
const char* kRegionNames[] = {"sky", "floor, even rows", "floor, odd rows"};

// Where a pixel's rays end (both eyes agree away from the horizon).
Region regionOf(int x, int y, const SceneState& s) {
    reference::EyeRay r = reference::eyeRay(x, y, 0, s);
    if ((-70.0f - r.o.y) / r.d.y > 0.0f) return y % 2 == 0 ? kFloorEven : kFloorOdd;
    return kSky;
}

// Over all compared pixels, and per region.
struct Tally {
    PixelTally all, in[kRegionCount];
};

// Compares the sampled pixels with the reference's RenderTarget colour.
Tally compareWithReference(const std::vector<uint8_t>& gpu, float T, const SceneState& s,
                           const std::vector<uint8_t>& shadowBytes) {
    reference::Volumes vols;
    static const uint8_t none = 0;
    vols.medium = {1, 1, 1, &none};
    vols.noise = {128, 128, 128, gpuNoise().data()};
    vols.shadow = {kShadow, kShadow, kShadow, shadowBytes.data()};
    vols.filter = reference::lavapipeFilter();
    const reference::TraceFn trace = reference::emptyMediumTrace();

    Tally t;
    for (auto [x, y] : samplePixels()) {
        const vec3 c = reference::renderPixel(x, y, T, s, vols, overlays(), trace);
        const uint8_t cpu[3] = {reference::unormByte(c.x), reference::unormByte(c.y), reference::unormByte(c.z)};
        const uint8_t* g = &gpu[(size_t(y) * W + x) * 4];
        auto where = [&] {
            char text[160];
            std::snprintf(text, sizeof text, "T = %.9g pixel (%d, %d): gpu %d,%d,%d reference %d,%d,%d", T, x, y,
                          g[0], g[1], g[2], cpu[0], cpu[1], cpu[2]);
            return std::string(text);
        };
        t.in[regionOf(x, y, s)].add(g, cpu, 3, where);
        t.all.add(g, cpu, 3, where);
    }
    return t;
}

void report(const char* what, float T, const Tally& t) {
    std::printf("%s, T = %g: %zu pixels (%zu sky, %zu floor even, %zu floor odd): %zu off by one, %zu by two, "
                "%zu by more; worst %d%s%s\n",
                what, T, t.all.compared, t.in[kSky].compared, t.in[kFloorEven].compared, t.in[kFloorOdd].compared,
                t.all.byDifference[1], t.all.byDifference[2], t.all.byDifference[3], t.all.worst,
                t.all.worst ? ": " : "", t.all.worstWhere.c_str());
}

size_t pixelsWithAlphaOtherThan255(const std::vector<uint8_t>& rgba) {
    size_t n = 0;
    for (size_t i = 3; i < rgba.size(); i += 4) n += rgba[i] != 255;
    return n;
}

// With the driver's 8-bit filtering reproduced, the reference gives the same
// bytes except where a sum lands next to a rounding boundary (a few pixels in
// ten thousand, one step). A wrong constant such as a density threshold of
// 0.41 instead of 0.4 moves many pixels by two or three steps.
constexpr int kTolerance = 1;

} // namespace

// Sky above, mirror floor below: odd rows on the floor show the sky of their own
// direction, even rows the tinted reflection fading into the sky away from the
// world's axis, so the floor is interlaced.
TEST(MainRender, EmptyMediumSkyAndInterlacedFloorMatchTheReference) {
    GpuHarness& h = GpuHarness::get();
    const float T = 50.0f; // no backdrop
    const SceneState s = baseState();
    prepareEmptyMedium(h, T, s);
    const std::vector<uint8_t> shadow = h.readShadowVolume();
    const std::vector<uint8_t> gpu = renderMain(h, T);

    EXPECT_EQ(pixelsWithAlphaOtherThan255(gpu), 0u);
    Tally t = compareWithReference(gpu, T, s, shadow);
    report("sky and floor", T, t);
    for (int r = 0; r < kRegionCount; ++r) {
        EXPECT_GT(t.in[r].compared, 1000u) << kRegionNames[r];
        EXPECT_LE(t.in[r].worst, kTolerance) << kRegionNames[r] << "; " << t.in[r].worstWhere;
    }

    // Odd floor rows show the plain sky of their own direction, computed here
    // from the dome and cloud alone.
    const reference::Volume8 noise{128, 128, 128, gpuNoise().data()};
    size_t oddRows = 0;
    int oddWorst = 0;
    for (auto [x, y] : samplePixels()) {
        if (regionOf(x, y, s) != kFloorOdd) continue;
        vec3 eye[2];
        for (int e = 0; e < 2; ++e) {
            reference::EyeRay r = reference::eyeRay(x, y, e, s);
            float tDome = reference::skyDomeDistance(r.o, r.d);
            ASSERT_GT(tDome, 0.0f);
            eye[e] = vec3(0.14f * reference::skyCloud(r.o + r.d * tDome, T, noise, reference::lavapipeFilter()) *
                          s.backgroundLevel);
        }
        vec3 c = reference::toneMap(eye[0], eye[1], s.exposure);
        const uint8_t* g = &gpu[(size_t(y) * W + x) * 4];
        oddWorst = std::max({oddWorst, std::abs(g[0] - reference::unormByte(c.x)),
                             std::abs(g[1] - reference::unormByte(c.y)), std::abs(g[2] - reference::unormByte(c.z))});
        ++oddRows;
    }
    EXPECT_GT(oddRows, 1000u);
    EXPECT_LE(oddWorst, kTolerance);

    // The interlace is really there: on the floor within 120 units of the
    // world's axis (where the mirror is at least 40 % of the floor colour) an
    // even row and the odd row below it differ clearly; in the sky they do not.
    auto nearAxis = [&](int x, int y) {
        reference::EyeRay r = reference::eyeRay(x, y, 0, s);
        vec3 F = r.o + r.d * ((-70.0f - r.o.y) / r.d.y);
        return std::hypot(F.x, F.z) < 120.0f;
    };
    size_t floorPairs = 0, skyPairs = 0;
    double floorSum = 0.0, skySum = 0.0;
    size_t floorHist[4] = {}, skyHist[4] = {};
    for (int y = 0; y + 1 < H; y += 2)
        for (int x = 0; x < W; x += 16) {
            Region r0 = regionOf(x, y, s), r1 = regionOf(x, y + 1, s);
            if (r0 == kFloorEven && !nearAxis(x, y)) continue;
            int diff = 0;
            for (int k = 0; k < 3; ++k)
                diff = std::max(diff, std::abs(int(gpu[(size_t(y) * W + x) * 4 + k]) -
                                                int(gpu[(size_t(y + 1) * W + x) * 4 + k])));
            int bucket = diff <= 2 ? 0 : diff <= 8 ? 1 : diff <= 32 ? 2 : 3;
            if (r0 == kFloorEven && r1 == kFloorOdd) floorPairs++, floorSum += diff, floorHist[bucket]++;
            if (r0 == kSky && r1 == kSky) skyPairs++, skySum += diff, skyHist[bucket]++;
        }
    std::printf("row pairs by largest difference (<=2, <=8, <=32, more): floor %zu %zu %zu %zu (mean %.2f), "
                "sky %zu %zu %zu %zu (mean %.2f)\n",
                floorHist[0], floorHist[1], floorHist[2], floorHist[3], floorSum / floorPairs, skyHist[0],
                skyHist[1], skyHist[2], skyHist[3], skySum / skyPairs);
    // Where the clouds leave the sky black, row and reflection are both black;
    // elsewhere the darker tinted mirror stands out.
    ASSERT_GT(floorPairs, 1000u);
    ASSERT_GT(skyPairs, 1000u);
    EXPECT_GT(floorPairs - floorHist[0], floorPairs / 5);
    EXPECT_LT(skyPairs - skyHist[0], skyPairs / 100);
    EXPECT_GT(floorSum / floorPairs, 10.0 * (skySum / skyPairs) + 1.0);
    EXPECT_EQ(h.validationMessages(), 0u) << validationLog().lastMessage;
}

struct GlowCase {
    vec3 light;
    const char* what;
    bool cameraInside;
};

// The glow with a ShadowVolume of the test's own (written after the volume
// trace, which leaves zeros behind in an empty medium): once with the camera
// inside the light's box (the march starts at 0, and the floor cuts it short),
// once with the box ahead of the camera (entry past 0, some rays miss it).
TEST(MainRender, GlowAroundTheLightMatchesTheReference) {
    const GlowCase cases[] = {
        {vec3(0.0f, -20.0f, 150.0f), "camera inside the box", true},
        {vec3(60.0f, 10.0f, -110.0f), "box ahead of the camera", false},
    };
    GpuHarness& h = GpuHarness::get();
    const float T = 50.0f;
    for (const GlowCase& c : cases) {
        SceneState s = baseState();
        s.lightPosition = c.light;
        s.backgroundLevel = 0.5f;
        s.exposure = 1.5f;
        prepareEmptyMedium(h, T, s);

        // A bright ball with a ripple, so that the density threshold and the
        // trilinear weights both matter.
        std::vector<uint8_t> pattern(size_t(kShadow) * kShadow * kShadow);
        for (int k = 0; k < kShadow; ++k)
            for (int j = 0; j < kShadow; ++j)
                for (int i = 0; i < kShadow; ++i) {
                    float r = std::sqrt(float((i - 30) * (i - 30) + (j - 34) * (j - 34) + (k - 28) * (k - 28)));
                    float v = 255.0f * std::max(0.0f, 1.0f - r / 36.0f) + float((i * 7 + j * 3 + k * 5) % 40);
                    pattern[size_t(i) + kShadow * (size_t(j) + kShadow * size_t(k))] = uint8_t(std::min(v, 255.0f));
                }
        h.writeImage(h.demo().images.shadow, pattern);
        const std::vector<uint8_t> shadow = h.readShadowVolume();
        ASSERT_EQ(shadow, pattern);
        const std::vector<uint8_t> gpu = renderMain(h, T);

        EXPECT_EQ(pixelsWithAlphaOtherThan255(gpu), 0u) << c.what;
        Tally t = compareWithReference(gpu, T, s, shadow);
        report(c.what, T, t);
        EXPECT_LE(t.all.worst, kTolerance) << c.what << "; " << t.all.worstWhere;

        // The glow is a large part of the picture, and in the second case
        // absent where the rays miss the box.
        const reference::Volume8 volume{kShadow, kShadow, kShadow, shadow.data()};
        size_t glowing = 0, dark = 0;
        for (auto [x, y] : samplePixels()) {
            reference::EyeRay r = reference::eyeRay(x, y, 0, s);
            float tFloor = (-70.0f - r.o.y) / r.d.y;
            float tScene = tFloor > 0.0f ? tFloor : reference::skyDomeDistance(r.o, r.d);
            float glow = reference::lightGlow(r.o, r.d, tScene, s.lightPosition, volume, reference::lavapipeFilter());
            glowing += glow > 0.05f;
            dark += glow == 0.0f;
        }
        std::printf("%s: glow above 0.05 on %zu, none on %zu of %zu sampled pixels\n", c.what, glowing, dark,
                    samplePixels().size());
        EXPECT_GT(glowing, samplePixels().size() / 5) << c.what;
        if (c.cameraInside) EXPECT_EQ(dark, 0u) << c.what;
        else EXPECT_GT(dark, samplePixels().size() / 10) << c.what;
    }
    EXPECT_EQ(h.validationMessages(), 0u) << validationLog().lastMessage;
}

TEST(MainRender, ExposureZeroIsBlackWithOpaqueAlpha) {
    GpuHarness& h = GpuHarness::get();
    const float T = 99.0f; // the backdrop is overlay 6 alone: bright if anything got through
    SceneState s = baseState();
    s.exposure = 0.0f;
    prepareEmptyMedium(h, T, s);
    const std::vector<uint8_t> gpu = renderMain(h, T);
    size_t notBlack = 0;
    for (size_t i = 0; i < gpu.size(); i += 4) notBlack += gpu[i] || gpu[i + 1] || gpu[i + 2] || gpu[i + 3] != 255;
    EXPECT_EQ(notBlack, 0u);
}

// A wrong end of the first window or a wrong start of the second would show:
// the sampled pixels change at once at 95.92 and at 99.
TEST(MainRender, SampledPixelsSeeTheBackdropJumps) {
    const SceneState s = baseState();
    const std::vector<uint8_t> shadow(size_t(kShadow) * kShadow * kShadow, 0);
    reference::Volumes vols;
    vols.noise = {128, 128, 128, gpuNoise().data()};
    vols.shadow = {kShadow, kShadow, kShadow, shadow.data()};
    vols.filter = reference::lavapipeFilter();
    const reference::TraceFn trace = reference::emptyMediumTrace();
    for (float edge : {95.92f, 99.0f}) {
        size_t differ = 0;
        for (auto [x, y] : samplePixels()) {
            vec3 a = reference::renderPixel(x, y, edge, s, vols, overlays(), trace);
            vec3 b = reference::renderPixel(x, y, below(edge), s, vols, overlays(), trace);
            float d = std::max({std::fabs(a.x - b.x), std::fabs(a.y - b.y), std::fabs(a.z - b.z)});
            differ += d > 3.0f / 255.0f;
        }
        std::printf("backdrop edge %g: %zu of %zu sampled pixels change by more than 3 steps\n", edge, differ,
                    samplePixels().size());
        EXPECT_GT(differ, samplePixels().size() / 2) << edge;
    }
}

struct BackdropCase {
    float T;
    const char* expect;
};

// The three backdrop windows: overlay 5 fading in over B until 95.92 (end
// excluded), plain B up to 99, overlay 6 alone at 99 giving way to B by 107.8
// (end included, factor about 1), and overlay 7 fading in from 169.84, pushed
// past the picture from 199.84 with the factor capped at 1.5.
TEST(MainRender, BackdropWindowsMatchTheReference) {
    const BackdropCase cases[] = {
        {85.8f, "B (overlay 5, factor 0)"},      {90.86f, "half B, half overlay 5"},
        {below(95.92f), "overlay 5 (factor 1)"}, {95.92f, "B: first window excludes its end"},
        {below(99.0f), "B"},                     {99.0f, "overlay 6 alone"},
        {103.4f, "half overlay 6, half B"},      {107.8f, "second window, factor about 1: B"},
        {169.84f, "B (overlay 7, factor 0)"},    {184.84f, "half B, half overlay 7"},
        {207.34f, "factor 1.25, past overlay 7"}, {230.0f, "factor capped at 1.5"},
    };
    GpuHarness& h = GpuHarness::get();
    const SceneState s = baseState();
    bool prepared = false;
    std::vector<uint8_t> shadow;
    for (const BackdropCase& c : cases) {
        if (!prepared) {
            prepareEmptyMedium(h, c.T, s);
            shadow = h.readShadowVolume();
            prepared = true;
        }
        const std::vector<uint8_t> gpu = renderMain(h, c.T);
        EXPECT_EQ(pixelsWithAlphaOtherThan255(gpu), 0u) << c.T;
        Tally t = compareWithReference(gpu, c.T, s, shadow);
        report(c.expect, c.T, t);
        EXPECT_LE(t.all.worst, kTolerance) << c.expect << "; " << t.all.worstWhere;
    }
    EXPECT_EQ(h.validationMessages(), 0u) << validationLog().lastMessage;
}

namespace {

// A block of 4 x 4 x 4 occupied cells around the point the camera looks at,
// full of medium (eroded by the real noise volume), lit from beside it; every
// other cell is empty in the far-away form.
struct ConstructedMedium {
    static constexpr int kFirst[3] = {30, 21, 30}; // lowest cell of the block on each axis
    static constexpr int kCells = 4;
    std::vector<uint8_t> medium = std::vector<uint8_t>(size_t(MEDIUM_SIZE) * MEDIUM_SIZE * MEDIUM_SIZE, 0);
    std::vector<gpu_shared::CellAabb> occupied;
    std::vector<uint8_t> shadow;
    gpu_shared::CellAabb block{};
    SceneState state = baseState();
    float T = 50.0f;

    explicit ConstructedMedium(GpuHarness& h) {
        state.lightPosition = vec3(20.0f, -30.0f, 15.0f);
        state.lightIntensity = 6.0f;
        state.exposure = 1.0f;
        std::vector<gpu_shared::CellAabb> boxes = emptyBoxes();
        for (int k = kFirst[2]; k < kFirst[2] + kCells; ++k)
            for (int j = kFirst[1]; j < kFirst[1] + kCells; ++j)
                for (int i = kFirst[0]; i < kFirst[0] + kCells; ++i) {
                    boxes[size_t(i) + CELL_GRID * (j + CELL_GRID * size_t(k))] = reference::cellGridBox(i, j, k);
                    occupied.push_back(reference::cellGridBox(i, j, k));
                }
        block.minCorner = occupied.front().minCorner;
        block.maxCorner = occupied.back().maxCorner;
        // Dense, with a ripple so that the trilinear weights matter.
        for (int z = 8 * kFirst[2]; z < 8 * (kFirst[2] + kCells); ++z)
            for (int y = 8 * kFirst[1]; y < 8 * (kFirst[1] + kCells); ++y)
                for (int x = 8 * kFirst[0]; x < 8 * (kFirst[0] + kCells); ++x)
                    medium[size_t(x) + MEDIUM_SIZE * (y + MEDIUM_SIZE * size_t(z))] =
                        uint8_t(215 + (x * 7 + y * 3 + z * 5) % 41);
        h.writeImage(h.demo().images.medium, medium);
        h.writeCellAabbs(boxes);
        h.writeSceneState(state);
        h.runFrame(T, FrameScope::VolumeTrace, FrameScope::AccelerationStructures);
        shadow = h.readShadowVolume();
    }

    reference::Volumes volumes() const {
        reference::Volumes vols;
        vols.medium = {MEDIUM_SIZE, MEDIUM_SIZE, MEDIUM_SIZE, medium.data()};
        vols.noise = {128, 128, 128, gpuNoise().data()};
        vols.shadow = {kShadow, kShadow, kShadow, shadow.data()};
        vols.filter = reference::lavapipeFilter();
        return vols;
    }

    bool crossesBlock(vec3 o, vec3 d, float tMax) const {
        reference::BoxInterval i = reference::rayBoxInterval(o, d, block.minCorner, block.maxCorner);
        return i.hit && i.entry < tMax;
    }
};

enum MediumRegion { kThroughMedium, kReflectingMedium, kBeside, kMediumRegionCount };
const char* kMediumRegionNames[] = {"primary ray through the medium", "reflection through the medium",
                                    "beside the medium"};

} // namespace

// The marched medium blended into the picture: transmittance and in-scattered
// light into the shaded colour, and through the mirror floor into the
// reflections, for both ways of visiting the cells. Compared with the
// reference on every third column of the lower two thirds of the picture (both
// eyes, primary and reflected rays); a medium shaded 5 % darker moves the
// sampled pixels by several steps, which the test shows on the reference itself
// before it compares.
TEST(MainRender, ConstructedMediumMatchesTheReference) {
    for (CellWay way : kCellWays) {
        SCOPED_TRACE(cellWayName(way));
        GpuHarness& h = GpuHarness::get();
        h.setCellWay(way);
        const ConstructedMedium scene(h);
        const std::vector<uint8_t> gpu = renderMain(h, scene.T);
        const reference::Volumes vols = scene.volumes();
        const reference::TraceFn trace = reference::boxListTrace(scene.occupied, scene.T, scene.state.lightPosition,
                                                                 scene.state.lightIntensity, vols);
        // The same medium shaded 5 % darker: ambient floor and in-scattered light
        // both scaled, so the shade is.
        SceneState darkerState = scene.state;
        darkerState.volumeAmbient *= 0.95f;
        const reference::TraceFn darkerTrace = [&](vec3 o, vec3 d, float tMax) {
            gpu_shared::RadiancePayload p = trace(o, d, tMax);
            p.inScattered *= 0.95f;
            return p;
        };

        PixelTally all, in[kMediumRegionCount];
        size_t darkerShows = 0;
        for (int y = 300; y < H; ++y)
            for (int x = 660; x < 1260; x += 3) {
                reference::EyeRay r = reference::eyeRay(x, y, 0, scene.state);
                float tFloor = (-70.0f - r.o.y) / r.d.y;
                MediumRegion region = kBeside;
                if (scene.crossesBlock(r.o, r.d, tFloor > 0.0f ? tFloor : 1e4f)) {
                    region = kThroughMedium;
                } else if (tFloor > 0.0f && y % 2 == 0) {
                    vec3 F = r.o + r.d * tFloor;
                    if (scene.crossesBlock(F, vec3(r.d.x, -r.d.y, r.d.z), 1e4f)) region = kReflectingMedium;
                }
                if (region == kBeside && (x % 9 != 0 || y % 4 > 1)) continue; // thinner away from the block
                const vec3 c = reference::renderPixel(x, y, scene.T, scene.state, vols, overlays(), trace);
                const uint8_t cpu[3] = {reference::unormByte(c.x), reference::unormByte(c.y),
                                        reference::unormByte(c.z)};
                const uint8_t* g = &gpu[(size_t(y) * W + x) * 4];
                auto where = [&] {
                    char text[160];
                    std::snprintf(text, sizeof text, "pixel (%d, %d): gpu %d,%d,%d reference %d,%d,%d", x, y, g[0],
                                  g[1], g[2], cpu[0], cpu[1], cpu[2]);
                    return std::string(text);
                };
                in[region].add(g, cpu, 3, where);
                all.add(g, cpu, 3, where);
                if (region != kBeside) {
                    const vec3 dark = reference::renderPixel(x, y, scene.T, darkerState, vols, overlays(), darkerTrace);
                    int shift = std::max({std::abs(reference::unormByte(dark.x) - cpu[0]),
                                          std::abs(reference::unormByte(dark.y) - cpu[1]),
                                          std::abs(reference::unormByte(dark.z) - cpu[2])});
                    darkerShows += shift > kTolerance;
                }
            }
        std::printf("constructed medium, %s, T = %g: %zu through the medium (worst %d), %zu reflecting it (worst %d), "
                    "%zu beside it (worst %d); a 5 %% darker medium moves %zu of them by more than %d%s%s\n",
                    cellWayName(way), scene.T, in[kThroughMedium].compared, in[kThroughMedium].worst,
                    in[kReflectingMedium].compared, in[kReflectingMedium].worst, in[kBeside].compared,
                    in[kBeside].worst, darkerShows, kTolerance, all.worst ? "; worst " : "", all.worstWhere.c_str());
        EXPECT_GT(in[kThroughMedium].compared, 2000u);
        EXPECT_GT(in[kReflectingMedium].compared, 500u);
        EXPECT_GT(in[kBeside].compared, 1000u);
        // The comparison can see the fault it guards against: the GPU matches the
        // reference to the byte here, and the darker medium moves about a thousand
        // of the sampled pixels by two steps or more.
        EXPECT_GT(darkerShows, 500u);
        for (int r = 0; r < kMediumRegionCount; ++r)
            EXPECT_LE(in[r].worst, kTolerance) << kMediumRegionNames[r] << "; " << in[r].worstWhere;
        EXPECT_EQ(pixelsWithAlphaOtherThan255(gpu), 0u);
        EXPECT_EQ(h.validationMessages(), 0u) << validationLog().lastMessage;
    }
    GpuHarness::get().setCellWay(CellWay::Traced);
}
