// The main render pass reference: sky, shade, glow, tone curve, backdrop, eyes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "reference.h"

using namespace reference;

namespace {

// Thirteen small constant overlays; slot k has colour (10k, 200 - 10k, 7k) and alpha 255.
struct Overlays {
    std::vector<std::vector<uint8_t>> data;
    Image2D images[OVERLAY_COUNT];
    Overlays() {
        for (int k = 0; k < OVERLAY_COUNT; ++k) {
            std::vector<uint8_t> px(4 * 4 * 4);
            for (int i = 0; i < 16; ++i) {
                px[4 * i + 0] = uint8_t(10 * k);
                px[4 * i + 1] = uint8_t(200 - 10 * k);
                px[4 * i + 2] = uint8_t(7 * k);
                px[4 * i + 3] = 255;
            }
            data.push_back(px);
        }
        for (int k = 0; k < OVERLAY_COUNT; ++k) images[k] = {4, 4, data[k].data()};
    }
    vec3 colour(int k) const { return vec3(10.0f * k, 200.0f - 10.0f * k, 7.0f * k) / 255.0f; }
};

struct Vols {
    OwnedVolume medium, noise, shadow;
    Volumes vols;
    Vols(uint8_t noiseValue, uint8_t shadowValue)
        : medium(2, 2, 2, 0), noise(4, 4, 4, noiseValue), shadow(4, 4, 4, shadowValue) {
        vols.medium = medium.view();
        vols.noise = noise.view();
        vols.shadow = shadow.view();
    }
};

// A camera at the origin looking straight down at the floor.
gpu_shared::SceneState lookingDown() {
    gpu_shared::SceneState s{};
    s.cameraPosition = vec3(0, 0, 0);
    s.cameraBasis.col[0] = vec3(1, 0, 0);
    s.cameraBasis.col[1] = vec3(0, 0, 1);
    s.cameraBasis.col[2] = vec3(0, -1, 0);
    s.focalLength = 1.0913085f;
    s.lightPosition = vec3(0, 1000, 0);
    s.backgroundLevel = 1.0f;
    s.exposure = 1.0f;
    return s;
}

} // namespace

TEST(ReferenceMainRender, SkyDomeDistance) {
    struct Case {
        vec3 o, d;
        float t;
    };
    const Case cases[] = {
        {{0, -50, 0}, {1, 0, 0}, 60000.0f},  // from the dome's centre
        {{0, 0, 0}, {0, 1, 0}, 59950.0f},
        {{0, 0, 0}, {0, -1, 0}, 60050.0f},
        {{0, 0, 0}, {0, 2, 0}, 29975.0f},    // in units of the direction's length
        {{0, -50, 30000}, {0, 0, -1}, 90000.0f},
    };
    for (const Case& c : cases) EXPECT_NEAR(skyDomeDistance(c.o, c.d), c.t, 0.05f) << c.t;
}

TEST(ReferenceMainRender, SkyCloudSumsTwoNoiseReads) {
    const Vols v(128, 0);
    EXPECT_NEAR(skyCloud({100, 20, -3000}, 12.0f, v.vols.noise), 1.5f * 128.0f / 255.0f, 1e-6f);
    // The first read moves with (0, -0.03 t, 0.04 t) + Q x 1e-6: at P = 0 and
    // t = 0 it reads the texel corner (0, 0, 0), between all eight texels.
    OwnedVolume ramp(2, 2, 2, 0);
    ramp.at(0, 0, 0) = 255;
    EXPECT_NEAR(skyCloud({0, 0, 0}, 0.0f, ramp.view()), 1.5f * (255.0f / 8.0f) / 255.0f, 1e-6f);
}

TEST(ReferenceMainRender, MediumShade) {
    struct Case {
        float x, ambient, lighting, shade;
    };
    const Case cases[] = {
        {0.7f, 0.0f, 0.0f, 0.0f},   // black medium
        {0.7f, 1.0f, 0.0f, 0.1f},   // flat ambient 2 x 0.05
        {0.3f, 1.0f, 1.0f, 0.6f},   // lit
        {0.01f, 1.0f, 1.0f, 0.1f},  // the ambient floor holds
        {0.3f, 0.5f, 0.5f, 0.325f}, // 2 x (0.025 + 0.275 x 0.5)
    };
    for (const Case& c : cases)
        EXPECT_NEAR(mediumShade({c.x, 0.5f}, c.ambient, c.lighting), c.shade, 1e-6f);
}

TEST(ReferenceMainRender, FilmicCurve) {
    struct Case {
        float x, y;
    };
    const Case cases[] = {{0.0f, 0.0f},      {1.0f, 2.54f / 3.16f}, {0.5f, 0.6425f / 1.0425f},
                          {100.0f, 1.0f},    {-0.01f, 0.0f}};
    for (const Case& c : cases) EXPECT_NEAR(filmicCurve(c.x), c.y, 1e-6f) << c.x;
}

TEST(ReferenceMainRender, BackdropWindows) {
    struct Case {
        float t;
        int slot;
    };
    const Case cases[] = {
        {0.0f, -1},   {85.79f, -1}, {85.8f, 5},    {95.9f, 5},  {95.92f, -1}, {97.0f, -1},
        {99.0f, 6},   {107.8f, 6},  {107.81f, -1}, {169.83f, -1}, {169.84f, 7}, {250.0f, 7},
    };
    for (const Case& c : cases) EXPECT_EQ(backdropSlot(c.t), c.slot) << c.t;

    const vec3 B{0.2f, 0.4f, 0.6f}, O{1.0f, 0.0f, 0.5f};
    EXPECT_NEAR(backdropColour(85.8f, B, O).x, 0.2f, 1e-6f);            // starts at B
    EXPECT_NEAR(backdropColour(90.86f, B, O).x, 0.6f, 1e-4f);           // half of 10.12 s
    EXPECT_NEAR(backdropColour(99.0f, B, O).y, 0.0f, 1e-6f);            // starts at O
    EXPECT_NEAR(backdropColour(107.8f, B, O).y, 0.4f, 1e-5f);           // back to B
    EXPECT_NEAR(backdropColour(96.0f, B, O).z, 0.6f, 1e-6f);            // plain B
    EXPECT_NEAR(backdropColour(199.84f, B, O).x, 1.0f, 1e-4f);          // factor 1 after 30 s
    EXPECT_NEAR(backdropColour(260.0f, B, O).x, 0.2f + 0.8f * 1.5f, 1e-5f); // capped at 1.5
}

TEST(ReferenceMainRender, LightGlow) {
    const Vols dense(0, 255), empty(0, 0);
    const vec3 L{10, 20, 30};
    // No shadow density: no glow.
    EXPECT_EQ(lightGlow(L - vec3(200, 0, 0), {1, 0, 0}, 1e4f, L, empty.vols.shadow), 0.0f);

    // Through the light: 280 units inside the box, 91 steps of dt = 280/91,
    // density 1, falloff 1 - (x/140)^2. The midpoint sum is close to the
    // integral (1/dt) * 280 * 2/3.
    const float dt = 280.0f / 91.0f;
    const float expected = 0.012f * (1.0f - std::exp(-dt)) * (280.0f * 2.0f / 3.0f) / dt;
    EXPECT_NEAR(lightGlow(L - vec3(200, 0, 0), {1, 0, 0}, 1e4f, L, dense.vols.shadow), expected, 2e-3f);

    // From inside the box the march starts at 0: 140 units, 45 steps.
    const float dt2 = 140.0f / 45.0f;
    const float expected2 = 0.012f * (1.0f - std::exp(-dt2)) * (140.0f * 2.0f / 3.0f) / dt2;
    EXPECT_NEAR(lightGlow(L, {1, 0, 0}, 1e4f, L, dense.vols.shadow), expected2, 2e-3f);

    // The scene ends before the box, or too soon after entering it: no steps.
    EXPECT_EQ(lightGlow(L - vec3(200, 0, 0), {1, 0, 0}, 50.0f, L, dense.vols.shadow), 0.0f);
    EXPECT_EQ(lightGlow(L - vec3(200, 0, 0), {1, 0, 0}, 63.0f, L, dense.vols.shadow), 0.0f);
    EXPECT_GT(lightGlow(L - vec3(200, 0, 0), {1, 0, 0}, 64.0f, L, dense.vols.shadow), 0.0f);
    // A ray that misses the box.
    EXPECT_EQ(lightGlow(L + vec3(0, 300, 0), {1, 0, 0}, 1e4f, L, dense.vols.shadow), 0.0f);
    // Corner to corner through the light: 485 units would be 158 steps, capped
    // at 128 longer ones.
    const vec3 diag = normalize({1, 1, 1});
    const float dt3 = 2.0f * 140.0f * std::sqrt(3.0f) / 128.0f;
    const float expected3 = 0.012f * (1.0f - std::exp(-dt3)) * (280.0f * 2.0f / 3.0f) / dt3;
    EXPECT_NEAR(lightGlow(L - diag * 300.0f, diag, 1e4f, L, dense.vols.shadow), expected3, 2e-3f);
}

TEST(ReferenceMainRender, EyeRays) {
    gpu_shared::SceneState s = frameStateAt(20.0f);
    const vec3 right = s.cameraBasis.col[0], forward = s.cameraBasis.col[2];
    // A 1 x 1 launch puts the pixel at ndc (0, 0).
    const EyeRay left = eyeRay(0, 0, 0, s, 1, 1), rightEye = eyeRay(0, 0, 1, s, 1, 1);
    EXPECT_NEAR(length(rightEye.o - left.o), 2.7f, 1e-4f);
    const vec3 mid = (left.o + rightEye.o) * 0.5f;
    EXPECT_NEAR(mid.x, s.cameraPosition.x, 1e-4f);
    EXPECT_NEAR(dot(rightEye.o - left.o, right), 2.7f, 1e-4f);
    EXPECT_NEAR(length(left.d), 1.0f, 1e-6f);
    // Image-plane shift: the left eye (s = -0.5) turns towards +right by 0.0081.
    const float lateral = 0.0081f / std::sqrt(0.0081f * 0.0081f + 1.0913085f * 1.0913085f);
    EXPECT_NEAR(dot(left.d, right), lateral, 1e-6f);
    EXPECT_NEAR(dot(rightEye.d, right), -lateral, 1e-6f);
    EXPECT_GT(dot(left.d, forward), 0.99f);
    // Row 0 is the top of the picture: world +y.
    EXPECT_GT(eyeRay(960, 0, 0, s).d.y, eyeRay(960, 1079, 0, s).d.y);
}

TEST(ReferenceMainRender, ToneMapMergesTheEyes) {
    const vec3 out = toneMap({0.5f, 9.0f, 9.0f}, {9.0f, 0.5f / 0.9f, 0.5f}, 1.0f);
    EXPECT_NEAR(out.x, filmicCurve(0.5f), 1e-6f); // red from the left eye
    EXPECT_NEAR(out.y, filmicCurve(0.5f), 1e-6f); // 0.9 x green from the right eye
    EXPECT_NEAR(out.z, filmicCurve(0.5f), 1e-6f); // blue from the right eye
    const vec3 exposed = toneMap({0.25f, 0, 0}, {0, 0, 0}, 2.0f);
    EXPECT_NEAR(exposed.x, filmicCurve(0.5f), 1e-6f);
    const vec3 black = toneMap({3, 3, 3}, {3, 3, 3}, 0.0f);
    EXPECT_EQ(black.x + black.y + black.z, 0.0f);
}

TEST(ReferenceMainRender, EmptyMediumShowsTheBackdrop) {
    const Overlays ov;
    const Vols v(128, 0); // no shadow density: no glow
    gpu_shared::SceneState s = frameStateAt(90.0f);
    s.backgroundLevel = 0.0f;
    const float t = 90.0f;
    const float k = (t - 85.8f) * 0.09881423f;
    const EyeDetail e = renderEye(3, 2, 0, t, s, v.vols, ov.images, emptyMediumTrace(), 8, 8);
    EXPECT_NEAR(e.colour.x, ov.colour(5).x * k, 1e-5f);
    EXPECT_NEAR(e.colour.y, ov.colour(5).y * k, 1e-5f);
    EXPECT_NEAR(e.colour.z, ov.colour(5).z * k, 1e-5f);
    EXPECT_EQ(e.glow, 0.0f);

    // A medium payload blends its shade over the backdrop by the transmittance.
    s.volumeAmbient = 1.0f;
    s.volumeLighting = 1.0f;
    const TraceFn medium = [](vec3, vec3, float) { return gpu_shared::RadiancePayload{0.3f, 0.25f}; };
    const EyeDetail m = renderEye(3, 2, 0, t, s, v.vols, ov.images, medium, 8, 8);
    EXPECT_NEAR(m.colour.y, 0.6f + (ov.colour(5).y * k - 0.6f) * 0.25f, 1e-5f);

    // Exposure 0: black.
    s.exposure = 0.0f;
    const vec3 px = renderPixel(3, 2, t, s, v.vols, ov.images, emptyMediumTrace(), 8, 8);
    EXPECT_EQ(px.x + px.y + px.z, 0.0f);
}

TEST(ReferenceMainRender, FloorRowsInterlace) {
    const Overlays ov;
    const Vols v(128, 0);
    const gpu_shared::SceneState s = lookingDown();
    const float sky = 0.14f * 1.5f * 128.0f / 255.0f; // constant noise: the same everywhere
    // Rows are those of the 1080-row picture: each row of an 8-row picture
    // covers 135 of them, 68 even ones for rows 0 and 2, 67 for rows 1 and 3.
    for (int py : {0, 1, 2, 3}) {
        const EyeDetail e = renderEye(1, py, 0, 50.0f, s, v.vols, ov.images, emptyMediumTrace(), 8, 8);
        const EyeRay ray = eyeRay(1, py, 0, s, 8, 8);
        const float tFloor = -70.0f / ray.d.y;
        EXPECT_NEAR(e.tScene, tFloor, 1e-3f);
        // The sky blended towards the tinted reflection (itself faded to the
        // sky with distance) by the share of even rows.
        const float share = (py % 2 == 0 ? 68.0f : 67.0f) / 135.0f;
        const vec3 F = ray.o + ray.d * tFloor;
        const float w = std::min(std::sqrt(F.x * F.x + F.z * F.z) * 0.005f, 1.0f);
        ASSERT_LT(w, 0.9f);
        EXPECT_NEAR(e.background.x, sky * (1.0f - 0.6f * (1.0f - w) * share), 1e-5f) << py;
        EXPECT_NEAR(e.background.y, sky * (1.0f - 0.5f * (1.0f - w) * share), 1e-5f) << py;
        EXPECT_NEAR(e.background.z, sky * (1.0f - 0.6f * (1.0f - w) * share), 1e-5f) << py;
    }
    // At 1080 rows the floor interlaces: even rows the reflection alone, odd rows the sky alone.
    for (int py : {540, 541}) {
        const EyeDetail e = renderEye(960, py, 0, 50.0f, s, v.vols, ov.images, emptyMediumTrace(), 1920, 1080);
        const EyeRay ray = eyeRay(960, py, 0, s, 1920, 1080);
        const vec3 F = ray.o + ray.d * (-70.0f / ray.d.y);
        const float w = std::min(std::sqrt(F.x * F.x + F.z * F.z) * 0.005f, 1.0f);
        ASSERT_LT(w, 0.9f);
        EXPECT_NEAR(e.background.x, py % 2 == 0 ? sky * (0.4f + 0.6f * w) : sky, 1e-5f) << py;
    }
}

struct RowShareCase {
    int row, height;
    float share;
};

TEST(ReferenceMainRender, RowsCoverTheEvenRowsOfTheFullPicture) {
    const RowShareCase cases[] = {
        {0, 1080, 1.0f},          {1, 1080, 0.0f},          {1079, 1080, 0.0f},
        {0, 540, 0.5f},           {539, 540, 0.5f},         // never odd rows alone: the mirror stays
        {0, 360, 2.0f / 3.0f},    {1, 360, 1.0f / 3.0f},    {359, 360, 1.0f / 3.0f},
        {0, 720, 2.0f / 3.0f},    {1, 720, 2.0f / 3.0f},    {2, 720, 1.0f / 3.0f},
        {0, 900, 5.0f / 6.0f},    {1, 900, 1.0f / 3.0f},    {3, 900, 2.0f / 3.0f},
        {0, 2160, 1.0f},          {1, 2160, 1.0f},          {2, 2160, 0.0f},
        {0, 8, 68.0f / 135.0f},   {1, 8, 67.0f / 135.0f},
    };
    for (const RowShareCase& c : cases)
        EXPECT_NEAR(evenRowShare(c.row, c.height), c.share, 1e-6f) << "row " << c.row << " of " << c.height;
}

TEST(ReferenceMainRender, MediumTraceWithCells) {
    // The box-list trace feeds the render any-hit march into the pixel.
    OwnedVolume medium(4, 4, 4, 255), noise(4, 4, 4, 0), shadow(4, 4, 4, 0);
    Volumes vols{medium.view(), noise.view(), shadow.view(), {}};
    const std::vector<gpu_shared::CellAabb> boxes = {cellGridBox(32, 32, 32)};
    const TraceFn trace = boxListTrace(boxes, 1.0f, {0, 10, 0}, 1.0f, vols);
    const auto hitPayload = trace({-100, 1, 1}, {1, 0, 0}, 1e4f);
    EXPECT_NEAR(hitPayload.transmittance, std::exp(-0.02f * 5.46875f), 1e-5f);
    EXPECT_GT(hitPayload.inScattered, 0.0f);
    const auto cutPayload = trace({-100, 1, 1}, {1, 0, 0}, 99.0f); // t-max before the cell
    EXPECT_EQ(cutPayload.transmittance, 1.0f);
}
