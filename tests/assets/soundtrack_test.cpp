// The soundtrack: container layout parsed byte by byte, then the decoded music
// checked against the picture's timeline and the mastering targets.
#include <gtest/gtest.h>
#include <lame/lame.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "asset_files.h"

using namespace assettest;

namespace {

// Checks the soundtrack twice over: first as bytes, then as sound. The byte tests read the ID3 tag
// and step from frame to frame with parseHeader(), verifying each checksum with frameCrc(). The
// audio tests share decoded(), which decodes the stream once per process and keeps both channels
// as floats. From these, small filters and meters derive loudness, true peak, kick timing and
// section levels. Those meters index by time or beat without checking the start, so the tests
// assert the track length before using them.
constexpr std::size_t kTagBytes = 70;
constexpr double kRate = 44100.0;

struct FrameHeader {
    bool sync, mpeg1, layer3, crcProtected, jointStereo;
    int bitrateIndex, rateIndex, padding;
    // Integer division gives 1044 bytes, or 1045 with padding. The bitrate and sample rate are
    // fixed here rather than taken from the parsed indices, so the result holds only for 320
    // kbit/s at 44,100 Hz.
    std::size_t size() const { return 144 * 320000 / 44100 + std::size_t(padding); }
};

// Reads four bytes, which the caller must have available. For example ff fa e2 40 parses as MPEG-1
// Layer III with a CRC, bitrate index 14, rate index 0, one padding byte and joint stereo.
FrameHeader parseHeader(const std::uint8_t* p) {
    FrameHeader h;
    h.sync = p[0] == 0xff && (p[1] & 0xe0) == 0xe0;
    h.mpeg1 = ((p[1] >> 3) & 3) == 3;
    h.layer3 = ((p[1] >> 1) & 3) == 1;
    h.crcProtected = (p[1] & 1) == 0;  // the bit is 0 when a CRC follows
    h.bitrateIndex = p[2] >> 4;        // 14 = 320 kbit/s for MPEG-1 Layer III
    h.rateIndex = (p[2] >> 2) & 3;     // 0 = 44,100 Hz
    h.padding = (p[2] >> 1) & 1;
    h.jointStereo = (p[3] >> 6) == 1;
    return h;
}

// CRC-16 of an MPEG audio frame (polynomial 0x8005, start 0xffff) over the last
// two header bytes and the 32 bytes of MPEG-1 stereo side information.
std::uint16_t frameCrc(const std::uint8_t* frame) {
    std::uint16_t crc = 0xffff;
    auto feed = [&crc](std::uint8_t byte) {
        for (int i = 7; i >= 0; --i) {
            // Bits enter highest first, and the polynomial is applied when the incoming bit
            // differs from the register's top bit. From 0xffff, a 1 gives 0xfffe, while a 0 gives
            // 0xfffe ^ 0x8005 = 0x7ffb.
            const bool bit = (byte >> i) & 1, top = (crc & 0x8000) != 0;
            crc = std::uint16_t(crc << 1);
            if (bit != top) crc ^= 0x8005;
        }
    };
    feed(frame[2]);
    feed(frame[3]);
    // Bytes 4 and 5 hold the stored checksum and are skipped; the side information follows at 6 to
    // 37, so a caller needs 38 readable bytes.
    for (int i = 6; i < 6 + 32; ++i) feed(frame[i]);
    return crc;
}

// ---------------------------------------------------------------- decoded audio

struct Audio {
    std::vector<float> left, right;
    double seconds() const { return double(left.size()) / kRate; }
};

// The whole stream through LAME's decoder; sample n of the result is what a player
// outputs at n / 44,100 s (decoders keep the encoder and decoder delays in).
const Audio& decoded() {
    static const Audio audio = [] {
        Audio a;
        const Bytes& mp3 = asset("soundtrack.mp3");
        hip_t hip = hip_decode_init();
        std::array<short, 1152 * 4> l{}, r{};
        auto take = [&](int n) {
            for (int i = 0; i < n; ++i) {
                // Dividing by 32768 maps 16-bit samples to the range from -1 up to just below 1.
                a.left.push_back(float(l[std::size_t(i)]) / 32768.0f);
                a.right.push_back(float(r[std::size_t(i)]) / 32768.0f);
            }
        };
        // Starts behind the ID3 tag, so the decoder is fed frames only.
        std::size_t pos = kTagBytes;
        while (pos + 4 <= mp3.size()) {
            // Clamped to the bytes left, so a cut last frame is not read past the end of the file.
            const std::size_t len = std::min(parseHeader(&mp3[pos]).size(), mp3.size() - pos);
            // The decoder may return 0 while it still needs data, or a negative value on error;
            // take() adds nothing in either case.
            take(hip_decode1(hip, const_cast<std::uint8_t*>(&mp3[pos]), len, l.data(), r.data()));
            pos += len;
        }
        // Empty input drains the frames the decoder still holds; without it the end of the track
        // could be missing.
        for (int n; (n = hip_decode1(hip, nullptr, 0, l.data(), r.data())) > 0;) take(n);
        hip_decode_exit(hip);
        return a;
    }();
    return audio;
}

// Rounds to the nearest sample: 0.010 s is 441 and 0.22 s is 9702.
std::size_t at(double t) { return std::size_t(std::llround(t * kRate)); }

double rmsDb(const std::vector<float>& l, const std::vector<float>& r, double t0, double t1) {
    double e = 0.0;
    // Only the end is clipped to the signal, so t0 must lie before the signal's end.
    const std::size_t a = at(t0), b = std::min(at(t1), l.size());
    for (std::size_t i = a; i < b; ++i) e += double(l[i]) * l[i] + double(r[i]) * r[i];
    // The mean runs over both channels, so full scale in both reads 0 dB. The added 1e-20 keeps
    // digital silence at -200 dB instead of minus infinity.
    return 10.0 * std::log10(e / (2.0 * double(b - a)) + 1e-20);
}

// Mono signal through two one-pole low-passes at 120 Hz: kick and bass only.
std::vector<float> lowBand(const Audio& a) {
    std::vector<float> out(a.left.size());
    // Share of the remaining distance each stage moves per sample, about 0.017 at 120 Hz.
    const float k = float(1.0 - std::exp(-2.0 * M_PI * 120.0 / kRate));
    float s1 = 0.0f, s2 = 0.0f;
    for (std::size_t i = 0; i < out.size(); ++i) {
        s1 += k * (0.5f * (a.left[i] + a.right[i]) - s1);
        s2 += k * (s1 - s2);
        out[i] = s2;
    }
    return out;
}

// Second-order filter with its coefficients already divided by a0. z1 and z2 carry over between
// calls, so samples must arrive in order and each channel needs its own instance.
struct Biquad {
    double b0, b1, b2, a1, a2, z1 = 0, z2 = 0;
    double operator()(double x) {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// Integrated loudness after ITU-R BS.1770-4: K-weighting (shelf + high-pass),
// 400 ms blocks every 100 ms, absolute gate at -70 LUFS, relative gate at -10 LU.
double integratedLoudness(const Audio& a) {
    // Derives both filter stages for kRate, since the coefficients tabulated in the standard apply
    // to 48 kHz only.
    auto kFilters = [] {
        double f0 = 1681.974450955533, g = 3.999843853973347, q = 0.7071752369554196;
        double k = std::tan(M_PI * f0 / kRate), vh = std::pow(10.0, g / 20.0), vb = std::pow(vh, 0.4996667741545416);
        double a0 = 1.0 + k / q + k * k;
        Biquad shelf{(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                     2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
        f0 = 38.13547087602444;
        q = 0.5003270373238773;
        k = std::tan(M_PI * f0 / kRate);
        a0 = 1.0 + k / q + k * k;
        Biquad high{1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
        return std::array<Biquad, 2>{shelf, high};
    };
    auto fl = kFilters(), fr = kFilters();
    const std::size_t hop = std::size_t(kRate / 10);
    std::vector<double> hops;
    for (std::size_t start = 0; start + hop <= a.left.size(); start += hop) {
        double e = 0.0;
        for (std::size_t i = start; i < start + hop; ++i) {
            const double l = fl[1](fl[0](a.left[i])), r = fr[1](fr[0](a.right[i]));
            // Channel energies are added, not averaged, as the standard weights left and right by
            // 1 each.
            e += l * l + r * r;
        }
        hops.push_back(e);
    }
    std::vector<double> blocks;
    // Each block joins four neighbouring 4410-sample hops, and the next starts one hop later,
    // giving 75 percent overlap. 1925 hops make 1922 blocks; fewer than four make none.
    for (std::size_t h = 0; h + 4 <= hops.size(); ++h)
        blocks.push_back((hops[h] + hops[h + 1] + hops[h + 2] + hops[h + 3]) / double(4 * hop));
    auto lufs = [](double ms) { return -0.691 + 10.0 * std::log10(ms); };
    auto gated = [&](double gate) {
        double sum = 0.0;
        int n = 0;
        for (double b : blocks)
            if (b > 0 && lufs(b) > gate) {
                sum += b;
                ++n;
            }
        // With no block above the gate this returns 0, whose loudness is minus infinity.
        return n ? sum / n : 0.0;
    };
    // The inner pass averages the blocks above -70 LUFS, and the outer pass gates the same blocks
    // 10 LU below that average. A first result of -13 puts the second gate at -23.
    return lufs(gated(lufs(gated(-70.0)) - 10.0));
}

// Highest absolute value of the signal upsampled 4x with a windowed sinc.
double truePeak(const std::vector<float>& x) {
    std::array<std::array<double, 16>, 3> taps{};
    for (int p = 0; p < 3; ++p)
        for (int j = 0; j < 16; ++j) {
            // Distance from tap j to a point 1/4, 1/2 or 3/4 of the way to the next sample. It is
            // never 0, so the sinc needs no special case, and it stays within 7.75, inside the
            // window that reaches zero at 8.
            const double u = (p + 1) * 0.25 - (j - 7);
            taps[std::size_t(p)][std::size_t(j)] =
                std::sin(M_PI * u) / (M_PI * u) * (0.5 + 0.5 * std::cos(M_PI * u / 8.0));
        }
    double peak = 0.0;
    // The taps reach from x[n - 7] to x[n + 8], and these limits keep both ends inside the signal.
    for (std::size_t n = 7; n + 9 < x.size(); ++n) {
        peak = std::max(peak, double(std::abs(x[n])));
        // Skips the costly interpolation between two quiet samples. 0.4 is about -8 dB, below the
        // -6 dB to -1 dB range in which the test expects the peak.
        if (std::max(std::abs(x[n]), std::abs(x[n + 1])) < 0.4f) continue;
        for (const auto& t : taps) {
            double v = 0.0;
            for (int j = 0; j < 16; ++j) v += t[std::size_t(j)] * x[n + std::size_t(j) - 7];
            peak = std::max(peak, std::abs(v));
        }
    }
    return peak;
}

// Median delay (ms) between the grid times 0.22 + 0.44 n, for beats n in
// [first, last], and the attack of the low band around each of them: the first
// moment its peak envelope passes half of its maximum near that beat.
double medianKickDelayMs(int first, int last) {
    static const std::vector<float> low = lowBand(decoded());
    std::vector<double> delays;
    for (int n = first; n <= last; ++n) {
        const std::size_t beat = at(0.22 + 0.44 * n);
        // Looks from 441 samples before the beat to 2646 after it. Beat 41 falls at 18.26 s,
        // sample 805,266; beats must leave room for this window inside the track.
        const std::size_t from = beat - at(0.010), to = beat + at(0.060);
        float env = 0.0f, peak = 0.0f;
        std::vector<float> e;
        for (std::size_t i = from; i < to; ++i) {
            env = std::max(std::abs(low[i]), env * 0.9989f);  // ~20 ms release
            e.push_back(env);
            peak = std::max(peak, env);
        }
        std::size_t i = 0;
        while (i < e.size() && e[i] < 0.5f * peak) ++i;
        // Converted to double before subtracting because an attack ahead of the beat must give a
        // negative delay, where unsigned values would wrap. Index 461 means 20 samples late, about
        // 0.45 ms.
        delays.push_back((double(i) - double(beat - from)) * 1000.0 / kRate);
    }
    // The median keeps a few beats with a misread attack from shifting the result. For an even
    // count this picks the upper of the two middle values.
    std::nth_element(delays.begin(), delays.begin() + std::ptrdiff_t(delays.size() / 2), delays.end());
    return delays[delays.size() / 2];
}

}  // namespace

TEST(Soundtrack, FileHasTheExactSize) { EXPECT_EQ(asset("soundtrack.mp3").size(), kSoundtrackBytes); }

TEST(Soundtrack, Id3v23TagHoldsThreeTextFramesIn60Bytes) {
    const Bytes& f = asset("soundtrack.mp3");
    ASSERT_GE(f.size(), kTagBytes);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 3), "ID3");
    EXPECT_EQ(f[3], 3);  // version 2.3.0
    EXPECT_EQ(f[4], 0);
    EXPECT_EQ(f[5], 0);  // no flags
    // The tag size stores seven bits per byte, so a body of 60 is written as 0, 0, 0, 60. With the
    // 10-byte header that makes kTagBytes.
    const std::size_t bodySize = (std::size_t(f[6]) << 21) | (std::size_t(f[7]) << 14) | (std::size_t(f[8]) << 7) | f[9];
    EXPECT_EQ(bodySize, 60u);
    std::vector<std::string> ids, texts;
    std::size_t pos = 10;
    while (pos + 10 <= kTagBytes) {
        // Frame sizes in version 2.3 use all eight bits of each byte, unlike the tag size above.
        const std::size_t size = (std::size_t(f[pos + 4]) << 24) | (std::size_t(f[pos + 5]) << 16) |
                                 (std::size_t(f[pos + 6]) << 8) | f[pos + 7];
        ASSERT_LE(pos + 10 + size, kTagBytes) << "frame " << ids.size() << " overruns the tag";
        // One encoding byte and at least one character; this also keeps the text range below from
        // running backwards.
        ASSERT_GE(size, 2u);
        ids.emplace_back(f.begin() + std::ptrdiff_t(pos), f.begin() + std::ptrdiff_t(pos) + 4);
        EXPECT_EQ(f[pos + 10], 0) << "text encoding of " << ids.back();
        texts.emplace_back(f.begin() + std::ptrdiff_t(pos) + 11, f.begin() + std::ptrdiff_t(pos + 10 + size));
        pos += 10 + size;
    }
    EXPECT_EQ(pos, kTagBytes) << "the frames do not fill the body exactly";
    ASSERT_EQ(ids, (std::vector<std::string>{"TIT2", "TPE1", "TYER"}));
    EXPECT_EQ(texts[0], "penumbra");
    EXPECT_FALSE(texts[1].empty());
    EXPECT_EQ(texts[2], "2026");
}

TEST(Soundtrack, StreamIs7370CrcProtectedFramesOf320kJointStereo) {
    const Bytes& f = asset("soundtrack.mp3");
    ASSERT_EQ(f.size(), kSoundtrackBytes);
    std::size_t pos = kTagBytes;
    int frames = 0;
    while (pos < f.size()) {
        // Four header bytes, two checksum bytes and 32 of side information: all that the parsing
        // and frameCrc() below read.
        ASSERT_LE(pos + 38, f.size()) << "truncated frame " << frames;
        const FrameHeader h = parseHeader(&f[pos]);
        ASSERT_TRUE(h.sync) << "no sync at frame " << frames << ", offset " << pos;
        ASSERT_TRUE(h.mpeg1) << "frame " << frames;
        ASSERT_TRUE(h.layer3) << "frame " << frames;
        ASSERT_TRUE(h.crcProtected) << "frame " << frames;
        ASSERT_EQ(h.bitrateIndex, 14) << "frame " << frames;
        ASSERT_EQ(h.rateIndex, 0) << "frame " << frames;
        ASSERT_TRUE(h.jointStereo) << "frame " << frames;
        const std::uint16_t stored = std::uint16_t((f[pos + 4] << 8) | f[pos + 5]);
        ASSERT_EQ(frameCrc(&f[pos]), stored) << "CRC of frame " << frames;
        // Stepping by size() is valid because the bitrate and sample rate it assumes were asserted
        // just above.
        pos += h.size();
        ++frames;
    }
    EXPECT_EQ(pos, f.size()) << "the last frame does not end at the last byte";
    // Together with the exact file size this fixes the padding: 7370 * 1044 bytes leave 6618 over,
    // so that many frames carry a padding byte.
    EXPECT_EQ(frames, kSoundtrackFrames);
}

TEST(Soundtrack, FirstFrameIsMusicNotAnXingOrInfoTag) {
    const Bytes& f = asset("soundtrack.mp3");
    ASSERT_EQ(f.size(), kSoundtrackBytes);
    const std::size_t size = parseHeader(&f[kTagBytes]).size();
    // Built from a range, so zero bytes inside the frame do not cut the search short.
    const std::string first(f.begin() + kTagBytes, f.begin() + std::ptrdiff_t(kTagBytes + size));
    EXPECT_EQ(first.find("Xing"), std::string::npos);
    EXPECT_EQ(first.find("Info"), std::string::npos);
}

TEST(SoundtrackAudio, DecodesTo192AndAHalfSeconds) {
    const Audio& a = decoded();
    // An MPEG-1 Layer III frame holds 1152 samples per channel, so the total is 8,490,240 samples,
    // or 192.52 s.
    EXPECT_EQ(a.left.size(), std::size_t(kSoundtrackFrames) * 1152);
    EXPECT_NEAR(a.seconds(), 192.5, 0.05);
}

TEST(SoundtrackAudio, MasteredToAbout14LufsWithHeadroom) {
    const Audio& a = decoded();
    ASSERT_GT(a.seconds(), 190.0);
    const double lufs = integratedLoudness(a);
    EXPECT_NEAR(lufs, -14.0, 1.0);
    // Amplitude ratios take 20 * log10, so the -1 dB ceiling equals a peak of about 0.891.
    const double peakDb = 20.0 * std::log10(std::max(truePeak(a.left), truePeak(a.right)));
    EXPECT_LE(peakDb, -1.0);
    EXPECT_GT(peakDb, -6.0) << "mastered far below its ceiling";
}

TEST(SoundtrackAudio, KicksLandOnTheBeatGrid) {
    ASSERT_GT(decoded().seconds(), 190.0);
    // Beats 41..62 (17.8 to 27.5 s) and 261..296 (115 to 130.5 s): the attack comes
    // within a few milliseconds after 0.22 + 0.44 n. A missing delay compensation
    // (1,105 samples, 25 ms) would put it far outside.
    for (auto [first, last] : {std::pair{41, 62}, {261, 296}}) {
        const double delay = medianKickDelayMs(first, last);
        // The lower limit admits a slightly early reading, as half the peak may be passed before
        // the grid time.
        EXPECT_GE(delay, -2.0) << "beats " << first << ".." << last;
        EXPECT_LE(delay, 10.0) << "beats " << first << ".." << last;
    }
}

TEST(SoundtrackAudio, SectionsFollowTheTimeline) {
    const Audio& a = decoded();
    ASSERT_GT(a.seconds(), 192.0);
    const std::vector<float> low = lowBand(a);
    auto level = [&](double t0, double t1) { return rmsDb(a.left, a.right, t0, t1); };
    // The low band is mono, so it stands in for both channels and rmsDb's division by two still
    // fits.
    auto lowLevel = [&](double t0, double t1) { return rmsDb(low, low, t0, t1); };

    EXPECT_LT(level(0.0, 0.3), -40.0) << "the fade-in starts from silence";
    // Compares two parts of the same track, so the overall gain cancels out; 12 dB is about a
    // fourfold amplitude difference.
    EXPECT_LT(lowLevel(2.0, 13.5), lowLevel(18.0, 27.0) - 12.0) << "drums before 14.08 s";
    EXPECT_GT(level(44.0, 60.0), level(142.5, 149.0) + 5.0) << "breakdown not below the groove";
    EXPECT_LT(level(64.5, 68.5), level(44.0, 60.0) - 1.5) << "the filtered section is not down";
    EXPECT_LT(level(110.9, 111.2), -35.0) << "blackout is not near-silent";
    EXPECT_GT(level(115.0, 131.0), level(110.9, 111.2) + 25.0) << "no new section after the blackout";
    EXPECT_LT(level(192.45, 192.5), -60.0) << "the track does not end in silence";
}
