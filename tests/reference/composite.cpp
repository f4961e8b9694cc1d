// Composite pass: fade-in, timed overlays, blackout, red/blue exchange.
#include "reference.h"

#include <cmath>

namespace reference {

// Computes one output pixel from the rendered colour, the overlays and the time. compositePixel
// calls compositeColour, which fades the scene in, asks compositeRow which timed effect is active,
// mixes that effect's overlay over the scene and finally applies the blackout; compositePixel then
// swaps red and blue. The overlay readers each return a colour with a mixing weight, and the cases
// shape that weight over time. The flicker bit changes every 0.11 of t: 0.05 gives 0, 0.15 gives
// 1.
int flickerBit(float t) {
    return static_cast<int>(std::trunc(glslMod(t * 9.090909f, 2.0f)));
}

// With Repeat, filtering at a border of slot 1 blends in the opposite border; the other slots hold
// their edge texel.
Address overlayAddress(int slot) { return slot == 1 ? Address::Repeat : Address::ClampToEdge; }

namespace {

float max3(vec3 c) { return glslMax(c.x, glslMax(c.y, c.z)); }

std::array<float, 4> readOverlay(const Image2D overlays[OVERLAY_COUNT], int slot, float u, float v,
                                 const FilterOptions& filter) {
    return sampleLinear(overlays[slot], u, v, overlayAddress(slot), filter);
}

} // namespace

// Returns -1 between the windows, which leaves the scene without an overlay. Whether an end is
// included differs from row to row, so the comparisons matter at exact boundary times.
int compositeRow(float t) {
    // The first four rows form one block, split inside it.
    if (t >= 1.32f && t < 17.6f) {
        // The upper ends are inclusive: t = 8.8 is still row 0 and t = 11.0 still row 1.
        if (t <= 8.8f) return 0;
        if (t <= 11.0f) return 1;
        if (t <= 14.08f) return 2;
        return 3;
    }
    if (t >= 36.96f && t <= 42.24f) return 4;
    if (t >= 85.8f && t < 98.56f) return 5;
    if (t >= 103.84f && t <= 107.36f) return 6;
    if (t >= 128.92f && t < 130.68f) return 7;
    if (t >= 176.88f && t <= 178.64f) return 8;
    if (t >= 179.96f && t <= 181.72f) return 9;
    if (t >= 186.22f) return 10;
    return -1;
}

OverlayRead plainOverlay(const Image2D overlays[OVERLAY_COUNT], int slot, float u, float v,
                         const FilterOptions& filter) {
    const auto s = readOverlay(overlays, slot, u, v, filter);
    const vec3 colour{s[0], s[1], s[2]};
    // Limiting alpha by the brightest channel lets dark texels show the scene: opaque black has
    // weight 0, opaque (0.2, 0.6, 0.1) has 0.6.
    return {colour, glslMin(s[3], max3(colour))};
}

OverlayRead splitOverlay(const Image2D overlays[OVERLAY_COUNT], int slot, float u, float v,
                         float delta, float g, const FilterOptions& filter) {
    const auto A = readOverlay(overlays, slot, u - delta, v, filter);
    const auto B = readOverlay(overlays, slot, u + delta, v, filter);
    // Red comes from the read at u - delta, green and blue from u + delta, which leaves coloured
    // fringes. Adding the alphas gives full weight where either copy is opaque.
    return {{A[0], g * B[1], B[2]}, glslMin(A[3] + B[3], 1.0f)};
}

OverlayRead splitMask(const Image2D overlays[OVERLAY_COUNT], int slot, float u, float v,
                      float delta, const FilterOptions& filter) {
    const auto A = readOverlay(overlays, slot, u - delta, v, filter);
    const auto B = readOverlay(overlays, slot, u + delta, v, filter);
    // Only alpha is used: where just the first read is covered the result is red, where just the
    // second is, cyan, and where both are, white.
    return {{A[3], B[3], B[3]}, glslMin(A[3] + B[3], 1.0f)};
}

vec3 compositeColour(int x, int y, float t, const uint8_t renderTargetRGBA[4],
                     const Image2D overlays[OVERLAY_COUNT], const FilterOptions& filter, int width,
                     int height) {
    // The half moves the coordinate to the pixel's centre.
    const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(width);
    const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(height);
    vec3 c{unormFloat(renderTargetRGBA[0]), unormFloat(renderTargetRGBA[1]),
           unormFloat(renderTargetRGBA[2])};

    // The factor is t / 11, so t = 5.5 gives half brightness and the ramp meets full brightness at
    // 11. It precedes the overlays, which are therefore not dimmed.
    if (t <= 11.0f) c = (c * t) * 0.09090909f;

    const int fb = flickerBit(t);
    const int row = compositeRow(t);
    switch (row) {
    case 0:
    case 2: {
        // The flicker bit alternates between slots 1 and 2.
        const OverlayRead o = plainOverlay(overlays, 1 + fb, u, v, filter);
        c = glslMix(c, o.colour, o.weight);
        break;
    }
    case 1: {
        const OverlayRead o = splitOverlay(overlays, 3, u, v, 0.001f, 1.0f, filter);
        // The split read weighs by alpha alone; this adds the brightness limit that plainOverlay
        // applies itself.
        const float w2 = glslMin(o.weight, max3(o.colour));
        c = glslMix(c, o.colour, w2);
        break;
    }
    case 3: {
        const OverlayRead o4 = plainOverlay(overlays, 4, u, v, filter);
        // Fades out from t = 14 to 16; the row starts just after 14.08, so the factor begins at
        // about 0.96.
        c = glslMix(c, o4.colour, o4.weight * (1.0f - glslClamp((t - 14.0f) * 0.5f, 0.0f, 1.0f)));
        const OverlayRead o12 = splitMask(overlays, 12, u, v, 0.001f, filter);
        // The second overlay peaks at t = 14.96 and falls linearly over 3 either side: about 0.71
        // at 14.08 and 0.12 at 17.6. It is mixed over the first.
        c = glslMix(c, o12.colour,
                    o12.weight * glslClamp(1.0f - std::fabs(t - 14.96f) * 0.33333334f, 0.0f, 1.0f));
        break;
    }
    case 4: {
        const OverlayRead o = splitOverlay(overlays, 0, u, v, 0.004f, 0.95f, filter);
        // The weight fades out over 4, and is halved while the flicker bit is 0.
        const float m = (o.weight * (1.0f - glslClamp((t - 36.96f) * 0.25f, 0.0f, 1.0f))) *
                        (0.5f + 0.5f * static_cast<float>(fb));
        // The scene is darkened before the mix so that the overlay keeps its brightness. With m =
        // 0.5 the result is 0.375 of the scene plus half the overlay.
        c = c * glslMix(1.0f, 0.5f, m);
        c = glslMix(c, o.colour, m);
        break;
    }
    case 5: {
        const OverlayRead o = splitOverlay(overlays, 5, u, v, 0.002f, 0.95f, filter);
        // The overlay's own weight is not used, so the whole picture crosses over. The factor is 1
        // / 12.76, the row's length, so it stays below or about 1 without a clamp.
        c = glslMix(c, o.colour, (t - 85.8f) * 0.07836991f);
        break;
    }
    case 6: {
        const OverlayRead o = splitOverlay(overlays, 6, u, v, 0.004f, 0.95f, filter);
        // The operands are reversed: the row opens on the overlay alone and returns to the scene
        // within 2.
        c = glslMix(o.colour, c, glslMin((t - 103.84f) * 0.5f, 1.0f));
        break;
    }
    case 7: {
        const OverlayRead o = splitOverlay(overlays, 8, u, v, 0.004f, 0.95f, filter);
        const float m = o.weight * (1.0f - glslClamp((t - 128.92f) * 0.5f, 0.0f, 1.0f));
        // Only the darkening flickers here; the overlay's weight m fades smoothly.
        c = c * glslMix(1.0f, 0.5f, m * static_cast<float>(fb));
        c = glslMix(c, o.colour, m);
        break;
    }
    case 8:
    case 9: {
        const OverlayRead o = splitMask(overlays, row == 8 ? 10 : 11, u, v, 0.001f, filter);
        c = glslMix(c, o.colour, o.weight);
        break;
    }
    case 10: {
        const OverlayRead o = splitOverlay(overlays, 9, u, v, 0.004f, 0.95f, filter);
        const float d = t - 186.22f;
        // The scene reaches black after 2, the overlay disappears after 4, so from t = 190.22 the
        // picture stays black.
        c = c * (1.0f - glslMin(d * 0.5f, 1.0f));
        c = glslMix(c, o.colour, o.weight * (1.0f - glslMin(d * 0.25f, 1.0f)));
        break;
    }
    default: break;
    }

    // Black is reached at t = 111.25 and held until 114.44, when the scene returns at once.
    if (t >= 110.0f && t < 114.44f) c = c * (1.0f - glslMin((t - 110.0f) * 0.8f, 1.0f));
    return c;
}

std::array<uint8_t, 4> compositePixel(int x, int y, float t, const uint8_t renderTargetRGBA[4],
                                      const Image2D overlays[OVERLAY_COUNT],
                                      const FilterOptions& filter, int width, int height) {
    const vec3 c = compositeColour(x, y, t, renderTargetRGBA, overlays, filter, width, height);
    // Blue is stored first: pure red becomes 0, 0, 255, 255.
    return {unormByte(c.z), unormByte(c.y), unormByte(c.x), 255};
}

} // namespace reference
