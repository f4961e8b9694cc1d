/*
 * Turns a raw stereo mix into a finished one. Echo and reverb returns are added into a caller's
 * buffer, and the mastering half measures loudness, applies gain and limits peaks.
 * masterToLoudness drives that second half: it measures with integratedLoudness, scales a copy,
 * passes it through limit, measures again and corrects the gain. The limiter and truePeak share
 * localPeak, so both judge level by the same interpolated peaks. Filter and delay state lives
 * inside each call, so separate calls do not influence one another.
 */
#include "master.h"

#include <algorithm>
#include <array>
#include <deque>

namespace assetgen::dsp {
namespace {

// Feedback delay line: each tick returns what was written buf.size() ticks earlier. `store` is a
// one-pole low-pass on that output, so high frequencies die away faster as damp grows; at damp 0
// the feedback is unfiltered. The length must be at least 1, because tick reads buf[pos]
// unconditionally.
struct Comb {
    std::vector<float> buf;
    std::size_t pos = 0;
    float store = 0.0f;
    explicit Comb(int n) : buf(std::size_t(n), 0.0f) {}
    float tick(float in, float feedback, float damp) {
        float out = buf[pos];
        store = out * (1.0f - damp) + store * damp;
        buf[pos] = in + store * feedback;
        if (++pos == buf.size()) pos = 0;
        return out;
    }
};

struct Allpass {
    std::vector<float> buf;
    std::size_t pos = 0;
    explicit Allpass(int n) : buf(std::size_t(n), 0.0f) {}
    // The old value is read before the slot is overwritten, so the delay is exactly buf.size()
    // ticks. Half of it is fed back, and the input is subtracted from the output.
    float tick(float in) {
        float b = buf[pos];
        buf[pos] = in + b * 0.5f;
        if (++pos == buf.size()) pos = 0;
        return b - in;
    }
};

// 4x oversampling kernel: windowed sinc, 16 taps per phase, for the fractions
// 1/4, 2/4, 3/4 between two input samples.
struct Interpolator {
    std::array<std::array<float, 16>, 3> taps{};
    Interpolator() {
        for (int p = 0; p < 3; ++p) {
            const double frac = (p + 1) * 0.25;
            for (int j = 0; j < 16; ++j) {
                // With j from 0 to 15 the kernel spans samples n - 7 to n + 8. The distance u
                // stays within ±7.75, inside the window's zeros at ±8.
                const double u = frac - double(j - 7);  // distance to input sample n + j - 7
                const double sinc = std::abs(u) < 1e-9 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
                const double w = 0.5 + 0.5 * std::cos(M_PI * u / 8.0);
                taps[p][j] = float(sinc * w);
            }
        }
    }
    // Peak of the three in-between values after sample n of x.
    float between(const std::vector<float>& x, std::size_t n) const {
        float peak = 0.0f;
        for (int p = 0; p < 3; ++p) {
            float acc = 0.0f;
            for (int j = 0; j < 16; ++j) {
                // Signed arithmetic is needed because n + j - 7 is negative near the start.
                // Positions outside the signal count as zero.
                const std::ptrdiff_t i = std::ptrdiff_t(n) + j - 7;
                if (i >= 0 && std::size_t(i) < x.size()) acc += taps[p][j] * x[std::size_t(i)];
            }
            peak = std::max(peak, std::abs(acc));
        }
        return peak;
    }
};

// The kernel is computed on first use and then shared, since the tap table never changes.
const Interpolator& interpolator() {
    static const Interpolator k;
    return k;
}

// Peak around sample n (the sample and the oversampled values up to the next
// one). Interpolation is skipped where both neighbours are far below `floor`:
// between-sample overshoot stays within a few dB of the samples on music.
float localPeak(const Stereo& s, std::size_t n, float floor) {
    float peak = std::max(std::abs(s.l[n]), std::abs(s.r[n]));
    // The last sample has no successor to interpolate towards, so its own magnitude is the result.
    if (n + 1 < s.size()) {
        const float next = std::max(std::abs(s.l[n + 1]), std::abs(s.r[n + 1]));
        if (std::max(peak, next) > floor) {
            peak = std::max(peak, interpolator().between(s.l, n));
            peak = std::max(peak, interpolator().between(s.r, n));
        }
    }
    return peak;
}

// Second-order filter with coefficients already divided by a0. The state z1 and z2 is part of the
// object, so each channel and each stage needs its own instance.
struct Biquad {
    double b0, b1, b2, a1, a2;
    double z1 = 0.0, z2 = 0.0;
    double tick(double x) {
        double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// The two K-weighting stages of BS.1770 (high-frequency shelf, then the
// "RLB" high-pass), designed for the actual sample rate.
std::array<Biquad, 2> kWeighting() {
    const double fs = kFs;
    double f0 = 1681.974450955533, gainDb = 3.999843853973347, q = 0.7071752369554196;
    double k = std::tan(M_PI * f0 / fs);
    double vh = std::pow(10.0, gainDb / 20.0);
    double vb = std::pow(vh, 0.4996667741545416);
    double a0 = 1.0 + k / q + k * k;
    Biquad shelf{(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0,
                 (vh - vb * k / q + k * k) / a0, 2.0 * (k * k - 1.0) / a0,
                 (1.0 - k / q + k * k) / a0};
    f0 = 38.13547087602444;
    q = 0.5003270373238773;
    k = std::tan(M_PI * f0 / fs);
    a0 = 1.0 + k / q + k * k;
    Biquad highpass{1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    return {shelf, highpass};
}

}  // namespace

// `out` must be at least as long as `send`. Nothing is written past the end of `send`, so a tail
// still ringing there is cut.
void addReverb(const Stereo& send, Stereo& out, float roomSize, float damping, float wet) {
    static const int combTunings[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
    static const int allpassTunings[4] = {556, 441, 341, 225};
    const int spread = 23;
    const int predelay = int(0.018f * kFs);
    std::vector<Comb> combsL, combsR;
    std::vector<Allpass> apL, apR;
    for (int t : combTunings) {
        combsL.emplace_back(t);
        // Right-channel delays are 23 samples longer, so the two sides differ although both are
        // fed the same mono input.
        combsR.emplace_back(t + spread);
    }
    for (int t : allpassTunings) {
        apL.emplace_back(t);
        apR.emplace_back(t + spread);
    }
    // Must stay below 1 or the combs build up without limit. A roomSize of 0.86 gives 0.28 * 0.86
    // + 0.7 = 0.94, and 1.0 gives 0.98.
    const float feedback = 0.28f * roomSize + 0.7f;
    const float damp = 0.4f * damping;
    Svf inputTone;
    inputTone.set(6000.0f, 0.6f);
    Svf lowCut;
    lowCut.set(180.0f, 0.6f);
    const std::size_t n = send.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The comparison comes before the subtraction because the indices are unsigned and would
        // wrap during the pre-delay.
        const std::size_t j = i >= std::size_t(predelay) ? i - predelay : 0;
        float in = i >= std::size_t(predelay) ? (send.l[j] + send.r[j]) * 0.015f : 0.0f;
        inputTone.tick(in);
        lowCut.tick(inputTone.lp);
        in = lowCut.hp;
        float l = 0.0f, r = 0.0f;
        for (int c = 0; c < 8; ++c) {
            l += combsL[std::size_t(c)].tick(in, feedback, damp);
            r += combsR[std::size_t(c)].tick(in, feedback, damp);
        }
        for (int a = 0; a < 4; ++a) {
            l = apL[std::size_t(a)].tick(l);
            r = apR[std::size_t(a)].tick(r);
        }
        out.l[i] += l * wet;
        out.r[i] += r * wet;
    }
}

void addPingPongDelay(const Stereo& send, Stereo& out, int delaySamples, float feedback,
                      float toneHz, float wet) {
    // Must be at least 1, since the lines are read at index 0 straight away.
    const std::size_t d = std::size_t(delaySamples);
    std::vector<float> lineL(d, 0.0f), lineR(d, 0.0f);
    Svf toneL, toneR;
    toneL.set(toneHz, 0.5f);
    toneR.set(toneHz, 0.5f);
    std::size_t pos = 0;
    for (std::size_t i = 0; i < send.size(); ++i) {
        // Both echoes are read before either line is written, which keeps the crossover exactly
        // delaySamples long. With feedback 0.45, an impulse returns on the left after d samples,
        // on the right after 2d at 0.45, then on the left after 3d at about 0.2, before tone
        // filtering.
        const float echoL = lineL[pos];
        const float echoR = lineR[pos];
        // Mono input enters the left line; each line feeds the other.
        toneL.tick(0.5f * (send.l[i] + send.r[i]) + echoR * feedback);
        toneR.tick(echoL * feedback);
        lineL[pos] = toneL.lp;
        lineR[pos] = toneR.lp;
        if (++pos == d) pos = 0;
        out.l[i] += echoL * wet;
        out.r[i] += echoR * wet;
    }
}

// `lookahead` must be at least 1, otherwise the window is empty when its front is read. Both
// channels get the same gain, which keeps the stereo image in place.
void limit(Stereo& s, float ceiling, int lookahead, float releaseSeconds) {
    const std::size_t n = s.size();
    const std::size_t la = std::size_t(lookahead);
    std::vector<float> need(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float p = localPeak(s, i, 0.5f * ceiling);
        // Gain that would bring this peak exactly to the ceiling: a peak at twice the ceiling
        // needs 0.5, and anything under it needs 1.
        need[i] = p > ceiling ? ceiling / p : 1.0f;
    }
    // Minimum of the requirement over the coming `lookahead` samples, then a box
    // average of that over the past `lookahead` samples: the gain is already at
    // or below each peak's requirement when the peak arrives.
    std::vector<float> ahead(n);
    // Holds indices whose `need` values rise from front to back, so the front is the minimum of
    // the window. Each index enters once, which keeps the cost linear whatever the lookahead.
    std::deque<std::size_t> window;
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        while (next < n && next < i + la) {
            while (!window.empty() && need[window.back()] >= need[next]) window.pop_back();
            window.push_back(next++);
        }
        while (window.front() < i) window.pop_front();
        ahead[i] = need[window.front()];
    }
    const float release = 1.0f - std::exp(-1.0f / (releaseSeconds * kFs));
    double sum = 0.0;
    float gain = 1.0f;
    for (std::size_t i = 0; i < n; ++i) {
        sum += ahead[i];
        if (i >= la) sum -= ahead[i - la];
        // Near the start fewer than `la` values have been summed, so the divisor is the actual
        // count. For a lone peak needing 0.5 with la = 256, the average falls by 0.5 / 256 per
        // sample and reaches 0.5 as the peak arrives.
        const float target = float(sum / double(std::min(i + 1, la)));
        // A falling target is followed at once and a rising one is approached from below, so the
        // gain never exceeds the target.
        gain = target < gain ? target : gain + (target - gain) * release;
        s.l[i] *= gain;
        s.r[i] *= gain;
    }
}

double integratedLoudness(const Stereo& s) {
    const std::size_t hop = std::size_t(kFs / 10);  // 100 ms: blocks of 400 ms overlap by 75 %
    // An incomplete hop at the end is left out of the measurement.
    const std::size_t hops = s.size() / hop;
    std::vector<double> hopEnergy(hops, 0.0);
    auto filtersL = kWeighting(), filtersR = kWeighting();
    for (std::size_t h = 0; h < hops; ++h) {
        double e = 0.0;
        for (std::size_t i = h * hop; i < (h + 1) * hop; ++i) {
            const double l = filtersL[1].tick(filtersL[0].tick(s.l[i]));
            const double r = filtersR[1].tick(filtersR[0].tick(s.r[i]));
            e += l * l + r * r;
        }
        hopEnergy[h] = e;
    }
    std::vector<double> blocks;
    // Written as h + 4 <= hops because hops - 4 would wrap for short input. With fewer than four
    // hops there are no blocks and the result is -200.
    for (std::size_t h = 0; h + 4 <= hops; ++h)
        blocks.push_back((hopEnergy[h] + hopEnergy[h + 1] + hopEnergy[h + 2] + hopEnergy[h + 3]) /
                         double(4 * hop));
    auto loudness = [](double meanSquare) { return -0.691 + 10.0 * std::log10(meanSquare); };
    // Mean energy of the blocks louder than the gate, or 0 if none pass. The b > 0 test keeps
    // silent blocks away from the logarithm.
    auto gatedMean = [&](double gate) {
        double sum = 0.0;
        std::size_t count = 0;
        for (double b : blocks)
            if (b > 0.0 && loudness(b) > gate) {
                sum += b;
                ++count;
            }
        return count ? sum / double(count) : 0.0;
    };
    const double absolute = gatedMean(-70.0);
    if (absolute <= 0.0) return -200.0;
    // The second gate sits 10 dB below the mean of the blocks that passed the first. It cannot
    // reject everything, as the loudest block is at least as loud as that mean.
    const double relative = gatedMean(loudness(absolute) - 10.0);
    return loudness(relative);
}

float truePeak(const Stereo& s) {
    float peak = 0.0f;
    for (std::size_t i = 0; i < s.size(); ++i)
        peak = std::max(peak, std::max(std::abs(s.l[i]), std::abs(s.r[i])));
    float tp = 0.0f;
    // The sample peak is found first so that interpolation can be skipped where the signal is
    // below a quarter of it.
    for (std::size_t i = 0; i < s.size(); ++i) tp = std::max(tp, localPeak(s, i, 0.25f * peak));
    return tp;
}

double masterToLoudness(Stereo& mix, double targetLufs, float ceilingDb) {
    const float ceiling = dbGain(ceilingDb);
    double gainDb = targetLufs - integratedLoudness(mix);
    double reached = -200.0;
    Stereo work;
    for (int pass = 0; pass < 4; ++pass) {
        // Each pass restarts from the unlimited mix, so limiting is never applied on top of
        // earlier limiting.
        work = mix;
        const float g = dbGain(float(gainDb));
        for (std::size_t i = 0; i < work.size(); ++i) {
            work.l[i] *= g;
            work.r[i] *= g;
        }
        limit(work, ceiling, 256, 0.12f);
        reached = integratedLoudness(work);
        if (std::abs(reached - targetLufs) < 0.05) break;
        // Adds the shortfall to the gain: reaching -14.4 for a target of -14 raises the next pass
        // by 0.4 dB. After four passes the last result is kept even if it is still outside the
        // 0.05 tolerance.
        gainDb += targetLufs - reached;
    }
    mix = std::move(work);
    return reached;
}

}  // namespace assetgen::dsp
