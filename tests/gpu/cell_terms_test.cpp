// The per-frame state pass's CellTerms on lavapipe against the factors worked
// out in double from the same float arguments: every coordinate's waves,
// finer pattern, wobble, ripple and sways, and the frame's tube centres and
// square frames, at moments that show each of them. (That the cell pass reads
// them to the byte as it would have computed them is CellPass.CutsKeepEveryByte.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// The driver's sines and powers against double ones: lavapipe's stray by
// about one unit in the last place of their argument (a sway's reaches 270 at
// 140 s); allowed four, and no less than for an argument of 4. A wrong
// factor, constant or place is off by far more.
double tolerance(double argument) { return 5e-7 * std::max(4.0, std::fabs(argument)); }

struct Term {
    int index; // in CellTerms
    double expected;
    const char* what;
    double argument = 1.0; // of its sine or cosine
};

std::vector<Term> expectedTerms(float T, bool fine, bool wobble, bool tubes, bool frames, const std::vector<float>& gpu) {
    const float scaledT = T * 1.01f;
    std::vector<Term> terms;
    auto axis = [](int v, int k) { return v * CELL_AXIS_TERMS + k; };
    auto whole = [](int k) { return MEDIUM_SIZE * CELL_AXIS_TERMS + k; };
    // A sine or cosine of a float argument, worked out in double.
    auto sine = [&](int index, float argument, const char* what) {
        terms.push_back({index, std::sin(double(argument)), what, double(argument)});
    };
    auto cosine = [&](int index, float argument, const char* what) {
        terms.push_back({index, std::cos(double(argument)), what, double(argument)});
    };
    for (int v = 0; v < MEDIUM_SIZE; ++v) {
        const float p = float(v) * 0.001953125f;
        sine(axis(v, CELL_TERM_WAVE_X), std::fma(p, 3.01f, T * 0.404f), "wave x");
        cosine(axis(v, CELL_TERM_WAVE_Z), std::fma(p, 4.01f, T * 0.2525f), "wave z");
        sine(axis(v, CELL_TERM_WAVE_Y), std::fma(scaledT, 0.1f, p), "wave y");
        if (fine) {
            cosine(axis(v, CELL_TERM_FINE_X), std::fma(p, 8.01f, T * 0.101f), "fine x");
            sine(axis(v, CELL_TERM_FINE_Z), std::fma(p, 10.01f, T * 0.202f), "fine z");
            cosine(axis(v, CELL_TERM_FINE_Y), std::fma(p, 20.0f, T * -0.303f), "fine y");
        }
        if (wobble) {
            sine(axis(v, CELL_TERM_WOBBLE_X), std::fma(p, 10.0f, T), "wobble x");
            cosine(axis(v, CELL_TERM_WOBBLE_Z), std::fma(p, 10.0f, T * 0.6f), "wobble z");
        }
        if (tubes) {
            sine(axis(v, CELL_TERM_TUBE_RIPPLE), p * 64.0f + T * -4.04f, "ripple");
            for (int m = 0; m < 6; ++m) {
                const float fm = float(m);
                const float inner = std::fma(p, 6.0f + float(std::cos(double(fm))), scaledT * (fm + 0.2f));
                sine(axis(v, CELL_TERM_TUBE_SWAY_FIRST + m), 0.5f * inner, "sway");
            }
        }
    }
    if (tubes)
        for (int m = 0; m < 6; ++m) {
            const float alpha = float(m) * 1.0471976f + T * 0.202f;
            terms.push_back({whole(CELL_FRAME_TUBE_CENTRE_FIRST + 2 * m), std::cos(double(alpha)) * 0.25 + 0.5, "tube centre x"});
            terms.push_back({whole(CELL_FRAME_TUBE_CENTRE_FIRST + 2 * m + 1), std::sin(double(alpha)) * 0.25 + 0.5, "tube centre z"});
        }
    if (frames)
        for (int j = 0; j < 6; ++j) {
            const float x = scaledT * -204.80002f + float((512 * j) / 6);
            const float slice = std::trunc(x - 512.0f * std::floor(x / 512.0f));
            const float theta = std::fma(scaledT, 1.5600001f, 2.0f * float(j));
            terms.push_back({whole(CELL_FRAME_SQUARE_SLICE_FIRST + j), double(slice), "frame slice"});
            cosine(whole(CELL_FRAME_SQUARE_COS_FIRST + j), theta, "frame cos");
            sine(whole(CELL_FRAME_SQUARE_SIN_FIRST + j), theta, "frame sin");
            // From the slice the pass made, whose own check is the row above.
            const float zj = gpu[whole(CELL_FRAME_SQUARE_SLICE_FIRST + j)];
            const double base = double((zj - 256.0f) * 0.001953125f + 0.5f);
            terms.push_back({whole(CELL_FRAME_SQUARE_BRIGHTNESS_FIRST + j), 1.0 - std::pow(base, 8.0), "frame brightness"});
        }
    return terms;
}

} // namespace

TEST(CellTerms, TheStatePassMakesEveryFactorOfTheFrame) {
    GpuHarness& h = GpuHarness::get();
    const uint32_t messagesBefore = h.validationMessages();
    const struct {
        float T;
        bool fine, wobble, tubes, frames;
    } moments[] = {
        {50.0f, true, true, true, false},
        {140.0f, false, false, true, true},
    };
    for (const auto& at : moments) {
        SCOPED_TRACE("T = " + std::to_string(at.T));
        h.runFrame(at.T, FrameScope::FrameState);
        const std::vector<uint8_t> bytes =
            h.readBuffer(h.demo().descriptors.cellTerms.buffer, VkDeviceSize(CELL_TERM_FLOATS) * sizeof(float));
        std::vector<float> gpu(CELL_TERM_FLOATS);
        std::memcpy(gpu.data(), bytes.data(), bytes.size());
        double largest = 0;
        size_t off = 0;
        const std::vector<Term> terms = expectedTerms(at.T, at.fine, at.wobble, at.tubes, at.frames, gpu);
        for (const Term& t : terms) {
            const double error = std::fabs(double(gpu[t.index]) - t.expected);
            largest = std::max(largest, error / tolerance(t.argument));
            if (!(error <= tolerance(t.argument)) && off++ < 5)
                ADD_FAILURE() << t.what << " at " << t.index << ": " << gpu[t.index] << ", expected " << t.expected;
        }
        std::printf("T = %.1f: %zu factors, largest difference from double %.2f of its tolerance, %zu beyond\n",
                    at.T, terms.size(), largest, off);
        EXPECT_EQ(off, 0u);
    }
    EXPECT_EQ(h.validationMessages(), messagesBefore);
}
