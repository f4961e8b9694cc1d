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
