// The thirteen overlay pictures. Graphics and lettering are drawn with cairo as
// coverage masks, softened, and composited in straight alpha; overlays 5, 6 and 7
// are the opaque rendered pictures.
#include <algorithm>
#include <cmath>
#include <vector>

#include "noise.h"
#include "pictures.h"
#include "raster.h"

namespace assetgen {
namespace {

using namespace raster;

constexpr double kTau = 6.283185307179586;
const Rgb kWhite = {1.0f, 1.0f, 1.0f};

// Adds an ellipse to the current path by drawing a unit circle under a scaled matrix. The path is
// not part of the state that cairo saves, so it survives the restore, while a later stroke keeps
// an even line width. The new sub-path stops cairo from joining the arc to whatever point came
// before.
void ellipsePath(cairo_t* cr, double cx, double cy, double rx, double ry) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0.0, 0.0, 1.0, 0.0, kTau);
    cairo_restore(cr);
}

float smoothstep(float a, float b, float x) {
    const float t = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// Overlay 0: a wide elliptical veil, barely there (alpha 1 or 2 of 255, in
// rings), around one line of lettering.
Picture veilWithLettering() {
    Plane veil = drawMask([](cairo_t* cr) {
        // Even-odd filling makes the inner ellipse a hole, so the veil is a ring and the lettering
        // stands in the clear middle.
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        ellipsePath(cr, 990, 564, 812, 382);
        ellipsePath(cr, 990, 564, 470, 222);
        cairo_fill(cr);
    });
    blur(veil, 14);
    Picture p;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const float m = veil.at(x, y);
            // The blurred edge is used as a distance: below 0.03 the pixel stays fully
            // transparent, up to 0.5 it gets the faint level, and only beyond that do the rings
            // show.
            if (m < 0.03f) continue;
            const float dx = (float(x) - 990.0f) / 850.0f, dy = (float(y) - 564.0f) / 420.0f;
            // One light and dark pair takes 2 pi / 60, about 0.105 of the scaled radius, which is
            // roughly 89 pixels across and 44 down.
            const bool band = std::sin(std::sqrt(dx * dx + dy * dy) * 60.0f) > 0.0f;
            const std::size_t i = std::size_t(y) * W + std::size_t(x);
            // Whole multiples of 1/255 come out of toRgba8 as exactly 1 or 2; anything under half
            // a step would round to 0 and vanish.
            p.a[i] = (m > 0.5f && band ? 2.0f : 1.0f) / 255.0f;
            p.r[i] = 0.86f;
            p.g[i] = 0.9f;
            p.b[i] = 0.92f;
        }
    }
    Plane text = drawMask([](cairo_t* cr) {
        textPath(cr, FontId::Sans, "into the half light", 600, 520, 1380, 610, true);
        cairo_fill(cr);
    });
    paintOver(p, text, kWhite);
    return p;
}

// Overlays 1 and 2: the title under an eclipse emblem. The two variants differ
// in the side of the shadow and in a few displaced slices, so that alternating
// them makes the title flicker without jumping.
Picture title(int variant) {
    Plane m = drawMask([variant](cairo_t* cr) {
        const double cx = 962, cy = 462, r = 258;
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        ellipsePath(cr, cx, cy, r, r);
        ellipsePath(cr, cx, cy, 0.72 * r, 0.72 * r);
        cairo_fill(cr);
        // The umbra: a crescent, clipped to its own disc.
        const double inner = 0.66 * r;
        // Two equal discs under the even-odd rule leave a crescent on each side, and the clip to
        // the first disc keeps only the left one. Variant 0 shifts the second disc by 0.35 * 258,
        // about 90 pixels; variant 1 shifts it by about 70 and raises it by about 15.
        const double shift = (variant == 0 ? 0.35 : 0.27) * r;
        cairo_save(cr);
        ellipsePath(cr, cx, cy, inner, inner);
        cairo_clip(cr);
        // cairo_clip clears the path, so the disc has to be added again before it can be filled.
        ellipsePath(cr, cx, cy, inner, inner);
        ellipsePath(cr, cx + shift, cy - (variant == 0 ? 0.0 : 0.06 * r), inner, inner);
        cairo_fill(cr);
        // Lifts the clip; the title box lies wholly below the disc and would otherwise be cut
        // away.
        cairo_restore(cr);
        textPath(cr, FontId::Sans, "penumbra", 612, 746, 1312, 876, true);
        cairo_fill(cr);
    });
    if (variant == 1) {
        // Slices of the picture pushed sideways, a broken-signal look.
        const int slices[][3] = {{300, 318, 14}, {540, 552, -18}, {790, 806, 12}, {836, 842, -9}};
        // Each entry is first row, one past the last row, and shift, where a positive shift moves
        // the row to the right. The first two slices cross the emblem, the last two the title box.
        for (const auto& s : slices) {
            for (int y = s[0]; y < s[1]; ++y) {
                // The row is copied first because a shift to the right would otherwise read pixels
                // already overwritten. Reads past either end repeat the edge pixel.
                std::vector<float> row(m.v.begin() + std::ptrdiff_t(y) * W, m.v.begin() + std::ptrdiff_t(y + 1) * W);
                for (int x = 0; x < W; ++x) m.at(x, y) = row[std::size_t(std::clamp(x - s[2], 0, W - 1))];
            }
        }
    }
    Picture p;
    paintOver(p, m, kWhite);
    return p;
}

// Overlay 3: a light-source emblem in the anaglyph's colours: diamond frame,
// a ring shading from red to cyan, spokes and a bright core.
Picture lightEmblem() {
    // Later shapes cover earlier ones. The frame's inner edge comes within about 194 pixels of the
    // centre and the ring reaches out to 218, so the ring must be drawn after the frame to lie on
    // top where they meet. Spokes (92 to 168) and core (64) stay clear of both.
    return drawColour([](cairo_t* cr) {
        const double cx = 962, cy = 540;
        cairo_move_to(cr, cx, cy - 300);
        cairo_line_to(cr, cx + 320, cy);
        cairo_line_to(cr, cx, cy + 300);
        cairo_line_to(cr, cx - 320, cy);
        cairo_close_path(cr);
        cairo_set_line_width(cr, 50);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
        cairo_set_source_rgba(cr, 0.95, 0.95, 0.95, 1.0);
        cairo_stroke(cr);

        // Both ends have the same y, so the colour varies only from left to right. Beyond the two
        // stops cairo extends the end colours, which covers the outer half of the ring's stroke.
        cairo_pattern_t* ring = cairo_pattern_create_linear(cx - 200, 0, cx + 200, 0);
        cairo_pattern_add_color_stop_rgba(ring, 0.0, 1.0, 0.25, 0.2, 1.0);
        cairo_pattern_add_color_stop_rgba(ring, 1.0, 0.2, 0.9, 1.0, 1.0);
        cairo_set_source(cr, ring);
        cairo_set_line_width(cr, 36);
        cairo_new_sub_path(cr);
        cairo_arc(cr, cx, cy, 200, 0, kTau);
        cairo_stroke(cr);
        // The context holds its own reference to the pattern, so this one can be dropped here.
        cairo_pattern_destroy(ring);

        cairo_set_source_rgba(cr, 1.0, 1.0, 1.0, 0.9);
        cairo_set_line_width(cr, 8);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        for (int k = 0; k < 16; ++k) {
            const double a = kTau * k / 16.0;
            cairo_move_to(cr, cx + 92 * std::cos(a), cy + 92 * std::sin(a));
            cairo_line_to(cr, cx + 168 * std::cos(a), cy + 168 * std::sin(a));
        }
        cairo_stroke(cr);

        cairo_pattern_t* core = cairo_pattern_create_radial(cx, cy, 0, cx, cy, 64);
        cairo_pattern_add_color_stop_rgba(core, 0.0, 1.0, 1.0, 1.0, 1.0);
        cairo_pattern_add_color_stop_rgba(core, 1.0, 0.8, 0.85, 0.9, 1.0);
        cairo_set_source(cr, core);
        cairo_arc(cr, cx, cy, 64, 0, kTau);
        cairo_fill(cr);
        cairo_pattern_destroy(core);
    });
}

// Overlay 4: a wide waveform of rounded bars around a centre line.
Picture waveform() {
    Plane m = drawMask([](cairo_t* cr) {
        const double pitch = 15, width = 8, top = 204, bottom = 876, mid = 540;
        // With these sizes: int(1552 / 15) + 1 = 104 bars, which take 103 * 15 + 8 = 1553 of the
        // 1560 pixels. The 7 left over are split, so x0 is 183.5.
        const int bars = int((1560 - width) / pitch) + 1;
        const double x0 = 180 + 0.5 * (1560 - ((bars - 1) * pitch + width));
        std::vector<double> level(static_cast<std::size_t>(bars), 0.0);
        for (int i = 0; i < bars; ++i) {
            const double u = double(i) / double(bars - 1);
            const double envelope = std::sqrt(std::sin(M_PI * u));
            const double n = 0.35 + 0.65 * noise::lattice(i, 0, 0, 404u);
            const double swell = 0.75 + 0.25 * std::sin(u * 19.0);
            // The envelope falls to 0 at both ends. The 0.06 floor still leaves each bar at least
            // 40 pixels high, more than the 8 its two round caps need.
            level[std::size_t(i)] = 0.06 + 0.94 * envelope * n * swell;
        }
        // The tallest bar spans the whole height.
        const double tallest = *std::max_element(level.begin(), level.end());
        for (int i = 0; i < bars; ++i) {
            const double h = (bottom - top) * level[std::size_t(i)] / tallest;
            const double x = x0 + i * pitch, r = width / 2;
            cairo_new_sub_path(cr);
            // With y pointing down, the arc from pi to 2 pi is the top cap and the one from 0 to
            // pi the bottom cap. cairo joins them with a straight side, and closing the path adds
            // the other.
            cairo_arc(cr, x + r, mid - h / 2 + r, r, M_PI, 2 * M_PI);
            cairo_arc(cr, x + r, mid + h / 2 - r, r, 0, M_PI);
            cairo_close_path(cr);
        }
        cairo_fill(cr);
        cairo_rectangle(cr, 180, mid - 2, 1560, 4);
        cairo_fill(cr);
    });
    Picture p;
    paintOver(p, m, kWhite);
    return p;
}

// Overlay 8: a soft sunburst filling a wide ellipse.
Picture sunburst() {
    Picture p;
    const float cx = 970.0f, cy = 538.0f, rx = 870.0f, ry = 538.0f;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const float qx = (float(x) + 0.5f - cx) / rx, qy = (float(y) + 0.5f - cy) / ry;
            const float rho = std::sqrt(qx * qx + qy * qy);
            if (rho >= 1.0f) continue;
            const float theta = std::atan2(qy, qx);
            // The factor 24 is a whole number, so the pattern has no seam where atan2 jumps from
            // pi to -pi. The rho term twists the rays by 2.2 / 24 radians, about 5 degrees,
            // between centre and rim.
            const float rays = smoothstep(-0.72f, 0.3f, std::cos(24.0f * theta + 2.2f * rho));
            const float core = smoothstep(0.22f, 0.1f, rho);
            const float edge = smoothstep(1.0f, 0.9f, rho);
            // Taking the larger of rays and core, not their sum, keeps alpha within 1. In the
            // middle of a ray at rho = 0.5 this gives 0.3 + 0.35 = 0.65.
            const float a = edge * std::max(rays * (0.3f + 0.7f * (1.0f - rho)), core);
            const std::size_t i = std::size_t(y) * W + std::size_t(x);
            p.a[i] = a;
            p.r[i] = 1.0f;
            p.g[i] = 0.96f;
            p.b[i] = 0.92f;
        }
    }
    return p;
}

// Overlay 9: the end title inside a soft halo.
Picture endTitle() {
    Plane halo = drawMask([](cairo_t* cr) {
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        ellipsePath(cr, 972, 562, 796, 382);
        ellipsePath(cr, 972, 562, 0.62 * 836, 0.62 * 422);
        cairo_fill(cr);
    });
    blur(halo, 16);
    Picture p;
    // The halo goes down first so that the white lettering lies over it.
    paintOver(p, halo, {0.85f, 0.95f, 1.0f}, 0.8f);
    Plane text = drawMask([](cairo_t* cr) {
        textPath(cr, FontId::SansLight, "penumbra", 560, 450, 1384, 630, true);
        cairo_fill(cr);
        textPath(cr, FontId::Sans, "thank you for watching", 800, 676, 1144, 706, true);
        cairo_fill(cr);
    });
    blur(text, 1);
    paintOver(p, text, kWhite);
    return p;
}

// Overlays 10 and 11: one short centred line each.
Picture line(const char* text) {
    // The box only sets limits: the line is scaled to fit and centred, so texts of different
    // lengths can come out at different sizes.
    Plane m = drawMask([text](cairo_t* cr) {
        textPath(cr, FontId::Sans, text, 592, 540, 1296, 576, true);
        cairo_fill(cr);
    });
    Picture p;
    paintOver(p, m, kWhite);
    return p;
}

// Overlay 12: a wide band of heavy capitals, used as a red/cyan mask.
Picture maskBand() {
    Plane m = drawMask([](cairo_t* cr) {
        // Without keepAspect the capitals are stretched to fill the box exactly, 1552 by 112
        // pixels.
        textPath(cr, FontId::SansBold, "PENUMBRA", 184, 484, 1736, 596, false);
        cairo_set_line_width(cr, 8);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        // A plain fill would clear the path and leave nothing to stroke. The stroke thickens the
        // letters by 4 pixels on each side, so the band spans about 180 to 1740 across before the
        // blur.
        cairo_fill_preserve(cr);
        cairo_stroke(cr);
    });
    blur(m, 1);
    Picture p;
    paintOver(p, m, kWhite);
    return p;
}

// Overlays 5 to 7 map to rendered pictures 0 to 2. A number outside 0 to 12 ends in the exception,
// never in an empty picture.
Picture overlayPicture(int k) {
    switch (k) {
        case 0: return veilWithLettering();
        case 1: return title(0);
        case 2: return title(1);
        case 3: return lightEmblem();
        case 4: return waveform();
        case 5: return renderPicture(0);
        case 6: return renderPicture(1);
        case 7: return renderPicture(2);
        case 8: return sunburst();
        case 9: return endTitle();
        case 10: return line("every light leaves a shadow");
        case 11: return line("and every shadow keeps a light");
        case 12: return maskBand();
    }
    throw Failure("no overlay " + std::to_string(k));
}

}  // namespace

// The one entry point of these drawings: every call draws the picture afresh in floats and
// converts it to bytes last.
Bytes makeOverlay(int k) { return toRgba8(overlayPicture(k)); }

}  // namespace assetgen
