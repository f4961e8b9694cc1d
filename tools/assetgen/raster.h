// 2D raster helpers for the overlays: coverage planes drawn with cairo, blurs,
// straight-alpha compositing and the conversion to the RGBA8 byte layout.
#pragma once

#include <cairo.h>

#include <functional>
#include <string>
#include <vector>

#include "assetgen.h"

namespace assetgen::raster {

constexpr int W = kOverlayWidth;
constexpr int H = kOverlayHeight;

// One channel of coverage (0..1) over the whole overlay.
struct Plane {
    std::vector<float> v = std::vector<float>(std::size_t(W) * H, 0.0f);
    float& at(int x, int y) { return v[std::size_t(y) * W + std::size_t(x)]; }
    float at(int x, int y) const { return v[std::size_t(y) * W + std::size_t(x)]; }
};

// Straight (not premultiplied) colour with alpha, all 0..1.
struct Picture {
    std::vector<float> r, g, b, a;
    Picture();
};

struct Rgb {
    float r, g, b;
};

// Runs `draw` on a cleared 8-bit alpha surface (anything painted is coverage)
// and returns the coverage.
Plane drawMask(const std::function<void(cairo_t*)>& draw);

// Runs `draw` on a cleared ARGB32 surface and converts cairo's premultiplied,
// native-endian pixels to straight RGBA.
Picture drawColour(const std::function<void(cairo_t*)>& draw);

// Three box passes: close to a Gaussian of sigma ~ radius.
void blur(Plane& p, int radius);

// Paints `colour` through `coverage` (times `opacity`) over the picture, with
// straight-alpha "over" compositing.
void paintOver(Picture& dst, const Plane& coverage, Rgb colour, float opacity = 1.0f);
void paintOver(Picture& dst, const Picture& src);

// Rounds to the byte layout: R, G, B, A per texel, row 0 first. Texels with
// alpha 0 get colour 0 so that identical pictures always give identical bytes.
Bytes toRgba8(const Picture& p);

enum class FontId { Sans, SansBold, SansLight, SansCondensedBold, Serif };

// Lays `text` out so that its inked bounding box fills the box (x0, y0)-(x1, y1);
// with `keepAspect` it is scaled uniformly and centred in the box instead.
// Adds the glyph outlines to the current path.
void textPath(cairo_t* cr, FontId font, const std::string& text, double x0, double y0, double x1,
              double y1, bool keepAspect);

}  // namespace assetgen::raster
