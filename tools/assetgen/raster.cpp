/*
 * Turns cairo drawing into float images and those into overlay bytes. A caller's drawing function
 * runs on a temporary full-size surface, whose pixels are copied into a coverage plane or a
 * straight-alpha picture before the surface is released. Coverage can then be blurred and
 * composited in a colour, and the finished picture is packed as RGBA. Lettering is added as a path
 * from inside such a drawing function, with font faces loaded on first use and shared by later
 * calls.
 */
#include "raster.h"

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace assetgen::raster {
namespace {

// Fonts come from explicit files, not from fontconfig, so that the choice does
// not depend on the machine's font configuration.
const char* fontPath(FontId id) {
    // The files must exist at exactly these paths; there is no fallback font, and fontFace throws
    // when one cannot be loaded.
    switch (id) {
        case FontId::Sans: return "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
        case FontId::SansBold: return "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
        case FontId::SansLight: return "/usr/share/fonts/truetype/dejavu/DejaVuSans-ExtraLight.ttf";
        case FontId::SansCondensedBold:
            return "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf";
        case FontId::Serif: return "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
    }
    return "";
}

cairo_font_face_t* fontFace(FontId id) {
    // Loaded once and kept for the life of the process; cairo holds on to faces.
    static FT_Library library = [] {
        // If this throws, the static stays uninitialised and the next call tries again.
        FT_Library lib = nullptr;
        if (FT_Init_FreeType(&lib) != 0) throw Failure("FreeType initialisation failed");
        return lib;
    }();
    static std::map<FontId, cairo_font_face_t*> faces;
    auto it = faces.find(id);
    if (it != faces.end()) return it->second;
    FT_Face face = nullptr;
    if (FT_New_Face(library, fontPath(id), 0, &face) != 0)
        throw Failure(std::string("cannot load font ") + fontPath(id));
    cairo_font_face_t* cf = cairo_ft_font_face_create_for_ft_face(face, 0);
    // cairo reports failure through an error object, not a null pointer, so the status is checked
    // before the face enters the table.
    if (cairo_font_face_status(cf) != CAIRO_STATUS_SUCCESS) throw Failure("cairo font face failed");
    faces[id] = cf;
    return cf;
}

cairo_surface_t* newSurface(cairo_format_t format) {
    cairo_surface_t* s = cairo_image_surface_create(format, W, H);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) throw Failure("cairo surface failed");
    return s;
}

// One blur pass over `count` lines of n samples each. `stride` is the step between samples and
// `lineStride` the step between line starts, so the same code handles rows (1, W) and columns (W,
// 1). tmp must hold at least n values.
void boxPass(std::vector<float>& data, std::vector<float>& tmp, int n, int stride, int count,
             int lineStride, int radius) {
    // Running sum over a window of 2r+1 along each line, edges clamped.
    const float inv = 1.0f / float(2 * radius + 1);
    for (int line = 0; line < count; ++line) {
        float* base = data.data() + std::size_t(line) * std::size_t(lineStride);
        // The line is copied because the sum still has to subtract samples that the output has
        // already replaced.
        for (int i = 0; i < n; ++i) tmp[std::size_t(i)] = base[std::size_t(i) * std::size_t(stride)];
        float sum = 0.0f;
        // For 3, 6, 9 and radius 1 the sum starts at 3 + 3 + 6 = 12, then becomes 18 and 24,
        // giving 4, 6, 8. Starting again on each line keeps rounding errors from building up
        // across the image.
        for (int i = -radius; i <= radius; ++i) sum += tmp[std::size_t(std::clamp(i, 0, n - 1))];
        for (int i = 0; i < n; ++i) {
            base[std::size_t(i) * std::size_t(stride)] = sum * inv;
            sum += tmp[std::size_t(std::min(i + radius + 1, n - 1))] -
                   tmp[std::size_t(std::max(i - radius, 0))];
        }
    }
}

// A full-size surface with `draw` done on it, flushed for reading.
cairo_surface_t* paintedSurface(cairo_format_t format, const std::function<void(cairo_t*)>& draw) {
    // The caller owns the returned surface and has to destroy it.
    cairo_surface_t* s = newSurface(format);
    cairo_t* cr = cairo_create(s);
    draw(cr);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    return s;
}

// The clamp comes first because a value above 255 would wrap in the cast to 8 bits.
std::uint8_t toByte(float v) { return std::uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

}  // namespace

// The other planes take their size from r, so r has to be declared before them. A new picture is
// transparent black.
Picture::Picture()
    : r(std::size_t(W) * H, 0.0f), g(r.size(), 0.0f), b(r.size(), 0.0f), a(r.size(), 0.0f) {}

Plane drawMask(const std::function<void(cairo_t*)>& draw) {
    cairo_surface_t* s = paintedSurface(CAIRO_FORMAT_A8, [&](cairo_t* cr) {
        // An A8 surface keeps only alpha, so an opaque source stores plain coverage. It is set
        // before the callback, which therefore need not choose a colour.
        cairo_set_source_rgba(cr, 1, 1, 1, 1);
        draw(cr);
    });
    Plane p;
    const unsigned char* data = cairo_image_surface_get_data(s);
    // Rows can be padded, so the step between them is cairo's stride and not W.
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) p.at(x, y) = float(data[std::size_t(y) * std::size_t(stride) + std::size_t(x)]) / 255.0f;
    cairo_surface_destroy(s);
    return p;
}

Picture drawColour(const std::function<void(cairo_t*)>& draw) {
    cairo_surface_t* s = paintedSurface(CAIRO_FORMAT_ARGB32, draw);
    Picture p;
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            // One 32-bit word per pixel in the machine's byte order: A in the top
            // byte, then premultiplied R, G, B.
            std::uint32_t word;
            std::memcpy(&word, data + std::size_t(y) * std::size_t(stride) + 4 * std::size_t(x), 4);
            const float alpha = float(word >> 24) / 255.0f;
            const std::size_t i = std::size_t(y) * W + std::size_t(x);
            p.a[i] = alpha;
            if (alpha > 0.0f) {
                // Undoes the premultiplication: a stored 64 under alpha 128 gives 0.5. The limit
                // catches ratios that rounding takes above 1, and pixels with zero alpha are
                // skipped because they would divide by zero.
                p.r[i] = std::min(1.0f, float((word >> 16) & 0xff) / 255.0f / alpha);
                p.g[i] = std::min(1.0f, float((word >> 8) & 0xff) / 255.0f / alpha);
                p.b[i] = std::min(1.0f, float(word & 0xff) / 255.0f / alpha);
            }
        }
    }
    cairo_surface_destroy(s);
    return p;
}

// Three box passes come close to a Gaussian and spread each pixel up to 3 * radius away, 42 pixels
// for radius 14. A radius of 0 or less leaves the plane as it is.
void blur(Plane& p, int radius) {
    if (radius <= 0) return;
    std::vector<float> tmp(std::size_t(std::max(W, H)));
    for (int pass = 0; pass < 3; ++pass) {
        boxPass(p.v, tmp, W, 1, H, W, radius);  // rows
        boxPass(p.v, tmp, H, W, W, 1, radius);  // columns
    }
}

// Source-over in straight alpha: colours are weighted by alpha and divided by the new alpha. White
// at 0.5 over black at 0.5 gives alpha 0.75 and colour 0.5 / 0.75 = 0.67. Skipping empty coverage
// also keeps the divisor above 0.
void paintOver(Picture& dst, const Plane& coverage, Rgb colour, float opacity) {
    for (std::size_t i = 0; i < dst.a.size(); ++i) {
        const float sa = std::clamp(coverage.v[i] * opacity, 0.0f, 1.0f);
        if (sa <= 0.0f) continue;
        const float da = dst.a[i];
        const float oa = sa + da * (1.0f - sa);
        const float keep = da * (1.0f - sa);
        dst.r[i] = (colour.r * sa + dst.r[i] * keep) / oa;
        dst.g[i] = (colour.g * sa + dst.g[i] * keep) / oa;
        dst.b[i] = (colour.b * sa + dst.b[i] * keep) / oa;
        dst.a[i] = oa;
    }
}

// The same rule with a colour per pixel; source alpha is not clamped here, so it must already lie
// within 0 to 1.
void paintOver(Picture& dst, const Picture& src) {
    for (std::size_t i = 0; i < dst.a.size(); ++i) {
        const float sa = src.a[i];
        if (sa <= 0.0f) continue;
        const float da = dst.a[i];
        const float oa = sa + da * (1.0f - sa);
        const float keep = da * (1.0f - sa);
        dst.r[i] = (src.r[i] * sa + dst.r[i] * keep) / oa;
        dst.g[i] = (src.g[i] * sa + dst.g[i] * keep) / oa;
        dst.b[i] = (src.b[i] * sa + dst.b[i] * keep) / oa;
        dst.a[i] = oa;
    }
}

Bytes toRgba8(const Picture& p) {
    Bytes out(kOverlayBytes);
    for (std::size_t i = 0; i < p.a.size(); ++i) {
        const std::uint8_t alpha = toByte(p.a[i]);
        out[4 * i + 3] = alpha;
        // Colour is written only where alpha survives rounding to a byte.
        if (alpha == 0) continue;
        out[4 * i + 0] = toByte(p.r[i]);
        out[4 * i + 1] = toByte(p.g[i]);
        out[4 * i + 2] = toByte(p.b[i]);
    }
    return out;
}

// Adds the text's outline to the path, fitted by its inked extents to the box; the caller then
// fills or strokes it. The text needs visible ink, since its width and height are divisors.
void textPath(cairo_t* cr, FontId font, const std::string& text, double x0, double y0, double x1,
              double y1, bool keepAspect) {
    cairo_save(cr);
    cairo_set_font_face(cr, fontFace(font));
    cairo_font_options_t* options = cairo_font_options_create();
    // Hinting would distort outlines measured at size 100; without it they scale evenly to the
    // box.
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    cairo_set_font_size(cr, 100.0);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text.c_str(), &ext);
    double sx = (x1 - x0) / ext.width, sy = (y1 - y0) / ext.height;
    double ox = x0, oy = y0;
    if (keepAspect) {
        // Ink of 400 by 80 in a box of 700 by 130 allows 1.75 and 1.625. The smaller wins, the
        // text becomes 650 wide, and ox moves by 25 to centre it.
        const double s = std::min(sx, sy);
        ox += 0.5 * ((x1 - x0) - ext.width * s);
        oy += 0.5 * ((y1 - y0) - ext.height * s);
        sx = sy = s;
    }
    cairo_translate(cr, ox, oy);
    cairo_scale(cr, sx, sy);
    // Ink does not start at the text origin; subtracting the bearings puts its top left corner at
    // (ox, oy).
    cairo_move_to(cr, -ext.x_bearing, -ext.y_bearing);
    cairo_text_path(cr, text.c_str());
    cairo_restore(cr);
}

}  // namespace assetgen::raster
