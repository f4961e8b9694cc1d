// The smaller picture steps as the demo presents them on a 1920x1080 screen
// (the ladder's own step preparation and the swapchain copy's scaling), over
// an empty medium so that the exact 1080p frame is cheap: the floor's mirror
// survives at every step, and the titles stay the exact picture's.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "app/picture_ladder.h"
#include "harness.h"
#include "picture_quality.h"
#include "reference.h"

namespace {

using gpu_shared::SceneState;
using reference::vec3;

constexpr uint32_t W = SCREEN_WIDTH, H = SCREEN_HEIGHT;

// A camera above the floor near the world's axis looking down at it (most of
// the picture floor, its mirror strongest near the axis), or up at the sky alone.
SceneState cameraState(bool lookingUp) {
    const vec3 target = lookingUp ? vec3(0.0f, 400.0f, 0.0f) : vec3(0.0f, -70.0f, -20.0f);
    return cameraLookingAt(vec3{5.0f, -20.0f, 40.0f}, target);
}

// Structures over empty boxes and the volume trace for this state; the
// frames below then run from the main render on.
void prepareEmptyMedium(GpuHarness& h, float T, const SceneState& state) {
    const gpu_shared::CellAabb far{{-1e7f, -1e7f, -1e7f}, {-1e7f, -1e7f, -1e7f}};
    h.writeCellAabbs(std::vector<gpu_shared::CellAabb>(size_t(CELL_GRID) * CELL_GRID * CELL_GRID, far));
    h.writeSceneState(state);
    h.runFrame(T, FrameScope::VolumeTrace, FrameScope::AccelerationStructures);
}

// The picture shown on a 1920x1080 screen at a step of the ladder (-1: the
// exact picture at the images' own size): the frame as the frame loop
// prepares that step, read back through the swapchain copy's scaling.
std::vector<uint8_t> presentedPicture(GpuHarness& h, float T, int step) {
    FrameTarget target;
    gpu_shared::FrameUniforms uniforms{T, T, 0, CELL_WAY_TRACED, 0};
    if (step >= 0) {
        PictureLadder ladder;
        ladder.state.step = step;
        prepareFrame(ladder, target, uniforms);
        target.timestamps = VK_NULL_HANDLE;
    }
    target.first = FrameScope::MainRender;
    target.scope = FrameScope::Full;
    target.presentedSize = {W, H};
    Buffer readback = createBuffer(h.demo().gpu, nullptr, VkDeviceSize(W) * H * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    target.readbackBuffer = readback.buffer;
    h.setCellWay(CellWay(uniforms.cellWay));
    h.runFrame(T, target);
    h.setCellWay(CellWay::Traced);
    std::vector<uint8_t> bytes = h.readHostVisible(readback);
    destroyBuffer(h.demo().gpu, readback);
    return bytes;
}

// The walk steps smaller than 1080p.
std::vector<int> smallerSteps() {
    std::vector<int> steps;
    for (int k = 0; k < int(kPictureSteps.size()); ++k)
        if (kPictureSteps[k].width < W) steps.push_back(k);
    return steps;
}

std::string stepText(int step) {
    return std::to_string(kPictureSteps[step].width) + "x" + std::to_string(kPictureSteps[step].height);
}

// The mean green of a row's stretch of kBlock columns from x0.
constexpr uint32_t kBlock = 64;
double blockMean(const std::vector<uint8_t>& bgra, uint32_t x0, uint32_t y) {
    double sum = 0;
    for (uint32_t x = x0; x < x0 + kBlock; ++x) sum += bgra[(size_t(y) * W + x) * 4 + 1];
    return sum / kBlock;
}

// The main render's picture of a step scaled up to FinalImage pixel (x, y) as
// the composite reads it: pixel centres on pixel centres, the four nearest
// texels of the picture (none beyond its edges) blended linearly, in floats.
std::array<float, 3> upscaledTexel(const std::vector<uint8_t>& rgba, uint32_t pw, uint32_t ph, uint32_t x,
                                   uint32_t y) {
    const float sx = (float(x) + 0.5f) * float(pw) / float(W) - 0.5f;
    const float sy = (float(y) + 0.5f) * float(ph) / float(H) - 0.5f;
    const float cx = std::floor(sx), cy = std::floor(sy);
    const float fx = sx - cx, fy = sy - cy;
    auto texel = [&](int tx, int ty, int c) {
        tx = std::clamp(tx, 0, int(pw) - 1);
        ty = std::clamp(ty, 0, int(ph) - 1);
        return float(rgba[(size_t(ty) * W + size_t(tx)) * 4 + c]) / 255.0f;
    };
    std::array<float, 3> out{};
    for (int c = 0; c < 3; ++c) {
        const int qx = int(cx), qy = int(cy);
        const float top = texel(qx, qy, c) + (texel(qx + 1, qy, c) - texel(qx, qy, c)) * fx;
        const float bottom = texel(qx, qy + 1, c) + (texel(qx + 1, qy + 1, c) - texel(qx, qy + 1, c)) * fx;
        out[c] = top + (bottom - top) * fy;
    }
    return out;
}

} // namespace

// The composite over a known RenderTarget whose picture is a step's (the rest
// of the image bright red, as another frame's pixels would be): FinalImage
// holds the picture scaled up, every pixel as the reference scales it, no red
// from beyond the picture's edges.
TEST(PictureSteps, CompositeScalesTheStepsPictureUp) {
    GpuHarness& h = GpuHarness::get();
    const uint32_t messagesBefore = h.validationMessages();
    const float T = 150.0f; // the composite passes the picture unchanged
    for (VkExtent2D picture : {VkExtent2D{640, 360}, VkExtent2D{1600, 900}}) {
        SCOPED_TRACE(std::to_string(picture.width) + "x" + std::to_string(picture.height));
        std::vector<uint8_t> rgba(size_t(W) * H * 4);
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                uint8_t* p = &rgba[(size_t(y) * W + x) * 4];
                const bool inside = x < picture.width && y < picture.height;
                // A different colour in every pixel, with steps between neighbours.
                p[0] = inside ? uint8_t((x * 7 + y * 3) % 200) : 255;
                p[1] = inside ? uint8_t((x * 5 + y * 11) % 251) : 0;
                p[2] = inside ? uint8_t((x + y * 2) % 256) : 0;
                p[3] = 255;
            }
        h.writeImage(h.demo().images.renderTarget, rgba);
        FrameTarget target;
        target.first = FrameScope::Full; // the composite alone
        target.picture = picture;
        h.runFrame(T, target);
        const std::vector<uint8_t> finalImage = h.readFinalImage();
        int worst = 0;
        std::string worstWhere;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                const std::array<float, 3> want = upscaledTexel(rgba, picture.width, picture.height, x, y);
                const uint8_t* got = &finalImage[(size_t(y) * W + x) * 4]; // blue, green, red
                for (int c = 0; c < 3; ++c) {
                    const int expected = int(std::lround(want[c] * 255.0f));
                    const int d = std::abs(int(got[2 - c]) - expected);
                    if (d > worst) {
                        worst = d;
                        worstWhere = "(" + std::to_string(x) + ", " + std::to_string(y) + ") channel " +
                                     std::to_string(c) + ": " + std::to_string(got[2 - c]) + " for " +
                                     std::to_string(expected);
                    }
                }
            }
        EXPECT_LE(worst, 1) << worstWhere;
    }
    EXPECT_EQ(h.validationMessages(), messagesBefore) << validationLog().lastMessage;
}

// The exact floor interlaces its mirror (even rows) with the sky (odd rows).
// Seen from a step, each pair of 1080p rows must show what that pair shows on
// average: a step whose rows all take odd rows (no mirror) or that bands the
// interlace into rows three thick strays from it by a third to a half of the
// mirror's contrast.
TEST(PictureSteps, EveryStepKeepsTheFloorsMirror) {
    GpuHarness& h = GpuHarness::get();
    const uint32_t messagesBefore = h.validationMessages();
    const float T = 50.0f; // no overlay, no backdrop, no fade
    const SceneState state = cameraState(false);
    prepareEmptyMedium(h, T, state);
    const std::vector<uint8_t> exact = presentedPicture(h, T, -1);

    // Stretches of row pairs wholly on the floor (by the rays of their
    // corners) where the mirror shows: even and odd rows differ by 4 or more.
    struct Stretch {
        uint32_t x, y;
    };
    std::vector<Stretch> mirrored;
    double contrast = 0;
    for (uint32_t y = 0; y + 1 < H; y += 2)
        for (uint32_t x = 0; x + kBlock <= W; x += kBlock) {
            bool floor = true;
            for (uint32_t row : {y, y + 1})
                for (uint32_t column : {x, x + kBlock - 1}) {
                    const reference::EyeRay r = reference::eyeRay(int(column), int(row), 0, state);
                    floor = floor && (-70.0f - r.o.y) / r.d.y > 0.0f;
                }
            const double difference = std::abs(blockMean(exact, x, y) - blockMean(exact, x, y + 1));
            if (floor && difference >= 4.0) {
                mirrored.push_back({x, y});
                contrast += difference;
            }
        }
    ASSERT_GT(mirrored.size(), 500u) << "the exact floor shows too little mirror to test";
    contrast /= double(mirrored.size());

    for (int step : smallerSteps()) {
        const std::vector<uint8_t> shown = presentedPicture(h, T, step);
        double stray = 0;
        for (const Stretch& p : mirrored)
            stray += std::abs((blockMean(shown, p.x, p.y) + blockMean(shown, p.x, p.y + 1)) -
                              (blockMean(exact, p.x, p.y) + blockMean(exact, p.x, p.y + 1))) /
                     2.0;
        stray /= double(mirrored.size());
        std::printf("step %s: %zu mirrored stretches of row pairs stray %.2f from the exact ones (mirror contrast "
                    "%.2f)\n",
                    stepText(step).c_str(), mirrored.size(), stray, contrast);
        EXPECT_LT(stray, 0.2 * contrast) << "step " << stepText(step) << " loses or bands the floor's mirror";
    }
    EXPECT_EQ(h.validationMessages(), messagesBefore) << validationLog().lastMessage;
}

// Over a smooth sky, a step differs from the exact picture only by the soft
// sky scaled up; the titles over it are composited at the size shown, so the
// tiles they cross keep a high PSNR. Titles minified to the step's size and
// blown up again lose 15 dB and more there.
TEST(PictureSteps, TitlesAreTheExactPicturesAtEveryStep) {
    GpuHarness& h = GpuHarness::get();
    const uint32_t messagesBefore = h.validationMessages();
    const SceneState state = cameraState(true);
    // The flickering logo, the split title with its darkening, the closing title.
    for (float T : {8.5f, 40.2f, 187.0f}) {
        prepareEmptyMedium(h, T, state);
        const std::vector<uint8_t> exact = presentedPicture(h, T, -1);
        for (int step : smallerSteps()) {
            const std::vector<uint8_t> shown = presentedPicture(h, T, step);
            const PictureQuality q = comparePictures({W, H, shown.data()}, {W, H, exact.data()});
            std::printf("T = %g s, step %s: PSNR %s dB, worst tile %s dB at %u,%u, %.2f %% within 3/255\n", T,
                        stepText(step).c_str(), psnrText(q.psnr).c_str(), psnrText(q.worstTilePsnr).c_str(),
                        q.worstTileX, q.worstTileY, 100.0 * q.withinThree);
            EXPECT_GT(q.worstTilePsnr, 35.0) << "T = " << T << " s, step " << stepText(step);
            EXPECT_GT(q.withinThree, 0.99) << "T = " << T << " s, step " << stepText(step);
        }
    }
    EXPECT_EQ(h.validationMessages(), messagesBefore) << validationLog().lastMessage;
}
