// The composite pass on lavapipe against the CPU reference: a known RenderTarget,
// composited at every edge of the overlay timeline (just below, on, just above),
// compared pixel by pixel over a sample that includes the image border, where
// the shifted overlay reads fall outside the picture and clamp.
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

constexpr int W = SCREEN_WIDTH;
constexpr int H = SCREEN_HEIGHT;


const reference::Image2D* overlays() { return embeddedOverlayImages(); }

// Red only, with an alpha that the pass must ignore.
std::vector<uint8_t> redOnlyPicture() {
    std::vector<uint8_t> rgba(size_t(W) * H * 4, 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t* p = &rgba[(size_t(y) * W + x) * 4];
            p[0] = uint8_t((x + y) % 251 + 4);
            p[3] = 17;
        }
    return rgba;
}

// The compared pixels: the outer ten columns on each side (the 0.004 split
// reads reach 7.7 pixels past the edge there), the first and last two rows, a
// grid with prime strides through the interior, and about 2000 pixels spread
// evenly over the covered (non-zero alpha) texels of each overlay, some of
// which cover only a small part of the screen.
const std::vector<std::pair<int, int>>& samplePixels() {
    static const auto pixels = [] {
        std::vector<bool> chosen(size_t(W) * H, false);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                bool border = x < 10 || x >= W - 10 || y < 2 || y >= H - 2;
                bool grid = x % 7 == 3 && y % 5 == 2;
                chosen[size_t(y) * W + x] = border || grid;
            }
        for (int k = 0; k < OVERLAY_COUNT; ++k) {
            std::vector<size_t> covered;
            for (size_t i = 0; i < size_t(W) * H; ++i)
                if (overlays()[k].rgba[i * 4 + 3] != 0) covered.push_back(i);
            size_t stride = std::max<size_t>(1, covered.size() / 2000);
            for (size_t i = stride / 2; i < covered.size(); i += stride) chosen[covered[i]] = true;
        }
        std::vector<std::pair<int, int>> out;
        for (size_t i = 0; i < chosen.size(); ++i)
            if (chosen[i]) out.emplace_back(int(i % W), int(i / W));
        return out;
    }();
    return pixels;
}

std::array<uint8_t, 4> expectedAt(int x, int y, float t, const std::vector<uint8_t>& picture) {
    return reference::compositePixel(x, y, t, &picture[(size_t(y) * W + x) * 4], overlays(),
                                     reference::lavapipeFilter());
}

struct Tally {
    PixelTally pixels;
    size_t alphaWrong = 0;
};

void compareFrame(float t, const std::vector<uint8_t>& picture, const std::vector<uint8_t>& finalImage,
                  Tally& tally) {
    for (auto [x, y] : samplePixels()) {
        const uint8_t* gpu = &finalImage[(size_t(y) * W + x) * 4];
        const std::array<uint8_t, 4> cpu = expectedAt(x, y, t, picture);
        tally.pixels.add(gpu, cpu.data(), 3, [&] {
            char where[160];
            std::snprintf(where, sizeof where, "t = %.9g pixel (%d, %d): gpu b,g,r = %d,%d,%d reference %d,%d,%d",
                          t, x, y, gpu[0], gpu[1], gpu[2], cpu[0], cpu[1], cpu[2]);
            return std::string(where);
        });
        if (gpu[3] != 255) ++tally.alphaWrong;
    }
}

// Sampled pixels whose expected bytes at t0 and t1 differ by more than one step.
size_t visibleDifference(float t0, float t1, const std::vector<uint8_t>& picture) {
    size_t n = 0;
    for (auto [x, y] : samplePixels()) {
        auto a = expectedAt(x, y, t0, picture), b = expectedAt(x, y, t1, picture);
        for (int c = 0; c < 3; ++c)
            if (std::abs(int(a[c]) - int(b[c])) > 1) {
                ++n;
                break;
            }
    }
    return n;
}

struct Edge {
    float t;
    bool jumps; // the picture changes at once here, so a wrong open or closed end shows
};

// Every edge of the fade, the timeline and the blackout.
const Edge kEdges[] = {
    {0.0f, false},    {1.32f, true},    {8.8f, true},     {11.0f, true},    {14.08f, true},
    {17.6f, true},    {36.96f, true},   {42.24f, false},   {85.8f, false},   {98.56f, true},
    {103.84f, true},  {105.84f, false}, {107.36f, false}, {110.0f, false},  {111.25f, false},
    {114.44f, true},  {128.92f, true},  {130.68f, true},  {176.88f, true},  {178.64f, true},
    {179.96f, true},  {181.72f, true},  {186.22f, true},  {190.22f, false},
};

// Inside windows: both flicker phases of every flickering row, the fades of the
// opening block, the blackout's dark stretch and the closing fade.
const float kInside[] = {3.0f,  3.11f,  5.5f,  9.9f,   12.5f,  12.61f, 14.5f,  14.96f, 16.0f,  17.0f,
                         25.0f, 38.0f,  38.11f, 40.0f, 40.11f, 60.0f,  92.0f,  100.0f, 104.5f, 106.5f,
                         112.0f, 120.0f, 129.3f, 129.41f, 150.0f, 177.5f, 180.5f, 184.0f, 188.0f, 200.0f};

} // namespace

TEST(Composite, MatchesTheReferenceAtEveryTimelineEdgeAndInsideEachWindow) {
    GpuHarness& h = GpuHarness::get();
    const std::vector<uint8_t> picture = gradientPicture(W, H);
    h.writeImage(h.demo().images.renderTarget, picture);

    std::vector<float> times;
    for (const Edge& e : kEdges) {
        if (e.t > 0.0f) times.push_back(below(e.t));
        times.push_back(e.t);
        times.push_back(above(e.t));
    }
    times.insert(times.end(), std::begin(kInside), std::end(kInside));

    Tally total;
    for (float t : times) {
        h.runFrame(t, FrameScope::Full, FrameScope::Full);
        std::vector<uint8_t> finalImage = h.readFinalImage();
        Tally one;
        compareFrame(t, picture, finalImage, one);
        EXPECT_LE(one.pixels.worst, 1) << one.pixels.worstWhere;
        EXPECT_EQ(one.alphaWrong, 0u) << "t = " << t;
        total.pixels.add(one.pixels);
        total.alphaWrong += one.alphaWrong;
    }
    std::printf("composite: %zu sampled pixels a frame, %zu times, %zu pixels compared: %zu exact, %zu off by one, %zu off by more "
                "(worst %d%s%s)\n",
                samplePixels().size(), times.size(), total.pixels.compared, total.pixels.byDifference[0],
                total.pixels.offByOne(), total.pixels.offByMoreThan(1), total.pixels.worst,
                total.pixels.worst ? ": " : "", total.pixels.worstWhere.c_str());
    EXPECT_EQ(h.validationMessages(), 0u) << validationLog().lastMessage;
}

// The comparison above catches an edge placed on the wrong side only if the
// picture really changes there: on one side of each such edge the expected
// bytes of the edge time itself differ from its neighbour's on many sampled pixels.
TEST(Composite, SampledPixelsSeeEveryJumpOfTheTimeline) {
    const std::vector<uint8_t> picture = gradientPicture(W, H);
    for (const Edge& e : kEdges) {
        if (!e.jumps) continue;
        size_t fromBelow = visibleDifference(e.t, below(e.t), picture);
        size_t fromAbove = visibleDifference(e.t, above(e.t), picture);
        std::printf("edge %7.2f: %6zu sampled pixels differ from just below, %6zu from just above\n", e.t,
                    fromBelow, fromAbove);
        EXPECT_GE(std::max(fromBelow, fromAbove), 500u) << "edge " << e.t;
    }
    // The flicker pairs inside the windows do sit on both phases.
    for (float t : {3.0f, 12.5f, 38.0f, 40.0f, 129.3f})
        EXPECT_NE(reference::flickerBit(t), reference::flickerBit(t + 0.11f)) << t;
}

// The channel order of the store, seen with a picture that has red only: the red
// lands in the third byte (the blue channel of FinalImage's own format, which the
// raw copy turns into the swapchain's red), and the alpha is 1 whatever was read.
TEST(Composite, RedOnlyPictureLandsInTheThirdByteWithOpaqueAlpha) {
    GpuHarness& h = GpuHarness::get();
    const std::vector<uint8_t> picture = redOnlyPicture();
    h.writeImage(h.demo().images.renderTarget, picture);

    // Outside every window and past the fade-in the picture passes unchanged.
    h.runFrame(60.0f, FrameScope::Full, FrameScope::Full);
    std::vector<uint8_t> out = h.readFinalImage();
    size_t wrong = 0;
    std::string first;
    for (size_t i = 0; i < size_t(W) * H; ++i) {
        const uint8_t* f = &out[i * 4];
        if (f[0] != 0 || f[1] != 0 || f[2] != picture[i * 4] || f[3] != 255) {
            if (wrong++ == 0)
                first = "pixel " + std::to_string(i) + ": " + std::to_string(f[0]) + "," + std::to_string(f[1]) +
                        "," + std::to_string(f[2]) + "," + std::to_string(f[3]) + " for red " +
                        std::to_string(picture[i * 4]);
        }
    }
    EXPECT_EQ(wrong, 0u) << first;

    // In the fade-in and under overlays the reference agrees on the same order.
    for (float t : {5.5f, 9.9f, 104.5f, 188.0f}) {
        h.runFrame(t, FrameScope::Full, FrameScope::Full);
        out = h.readFinalImage();
        Tally one;
        compareFrame(t, picture, out, one);
        EXPECT_LE(one.pixels.worst, 1) << one.pixels.worstWhere;
        EXPECT_EQ(one.alphaWrong, 0u) << "t = " << t;
    }
    EXPECT_EQ(h.validationMessages(), 0u) << validationLog().lastMessage;
}
