// A test picture and a tally of pixel differences, shared by the tests that
// compare pictures: the GPU passes, the presented bytes and the capture tool.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// RGBA, opaque, with a different red, green and blue in every pixel (red
// across, green down, blue a fast diagonal), so that a swapped, shifted or
// clipped channel shows.
inline std::vector<uint8_t> gradientPicture(uint32_t width, uint32_t height) {
    std::vector<uint8_t> rgba(size_t(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
            p[0] = uint8_t(x * 255 / (width - 1));
            p[1] = uint8_t(y * 255 / (height - 1));
            p[2] = uint8_t((x + 3 * y) * 5 & 255);
            p[3] = 255;
        }
    return rgba;
}

// Compared pixels by their largest channel difference (0, 1, 2, more), and the
// worst of them, named by the caller.
struct PixelTally {
    size_t compared = 0;
    size_t byDifference[4] = {};
    int worst = 0;
    std::string worstWhere;

    size_t offByOne() const { return byDifference[1]; }
    size_t offByMoreThan(int steps) const {
        size_t n = 0;
        for (int d = steps + 1; d < 4; ++d) n += byDifference[d];
        return n;
    }

    // Adds one pixel, the first `channels` channels of each; `where` (text for
    // the pixel) is asked only when the pixel is the worst so far. Returns the
    // pixel's difference.
    template <typename Where> int add(const uint8_t* got, const uint8_t* want, int channels, Where&& where) {
        int diff = 0;
        for (int c = 0; c < channels; ++c) diff = std::max(diff, std::abs(int(got[c]) - int(want[c])));
        ++compared;
        ++byDifference[std::min(diff, 3)];
        if (diff > worst) {
            worst = diff;
            worstWhere = where();
        }
        return diff;
    }

    void add(const PixelTally& other) {
        compared += other.compared;
        for (int d = 0; d < 4; ++d) byDifference[d] += other.byDifference[d];
        if (other.worst > worst) {
            worst = other.worst;
            worstWhere = other.worstWhere;
        }
    }
};

// A picture shown fitted into a larger image (a screen, a swapchain image):
// inside its rectangle compared with what it should show there, on the pixel
// tally; around it, the pixels that are not black.
struct FittedComparison {
    PixelTally inside;
    size_t barsNotBlack = 0;
    std::string firstNotBlack;
};

inline std::string rgbText(const uint8_t* p) {
    return std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]);
}

// shown: width x height pixels of `channels` bytes each, red, green and blue
// first; the rectangle at (x0, y0) of w x h pixels; expected: its pixels as
// they should be, RGBA. A border of the rectangle `edge` pixels wide is left
// out (where drivers may treat the picture's border differently).
inline FittedComparison compareFitted(const uint8_t* shown, int channels, int width, int height, int x0, int y0,
                                      int w, int h, const uint8_t* expected, int edge) {
    FittedComparison c;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = &shown[(size_t(y) * width + x) * channels];
            if (x < x0 || x >= x0 + w || y < y0 || y >= y0 + h) {
                if ((p[0] | p[1] | p[2]) != 0 && c.barsNotBlack++ == 0)
                    c.firstNotBlack = "(" + std::to_string(x) + ", " + std::to_string(y) + "): " + rgbText(p);
                continue;
            }
            if (x < x0 + edge || x >= x0 + w - edge || y < y0 + edge || y >= y0 + h - edge) continue;
            const uint8_t* e = &expected[(size_t(y - y0) * w + (x - x0)) * 4];
            c.inside.add(p, e, 3, [&] {
                return "(" + std::to_string(x) + ", " + std::to_string(y) + "): shown " + rgbText(p) +
                       ", expected " + rgbText(e);
            });
        }
    return c;
}
