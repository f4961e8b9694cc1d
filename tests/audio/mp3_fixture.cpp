/*
 * Synthesises stereo test signals, encodes them to MP3 in memory with LAME, and reads the result
 * back in two independent ways. A signal from toneSignal or sweepSignal goes into encodeMp3, whose
 * byte vector can then be walked header by header in mp3FrameOffsets or decoded to samples in
 * decodeMp3. Encoder and decoder failures throw std::runtime_error after any open handle is
 * released, while the header walk just stops early. The functions share no state beyond the
 * constant sample rate.
 */
#include "mp3_fixture.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include <lame/lame.h>
#include <miniaudio.h>

StereoSignal toneSignal(double seconds, double hertz, float amplitude) {
    const size_t n = static_cast<size_t>(seconds * kFixtureRate);
    StereoSignal s;
    s.left.resize(n);
    for (size_t i = 0; i < n; ++i) {
        s.left[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hertz * double(i) / kFixtureRate));
    }
    s.right = s.left;
    return s;
}

StereoSignal sweepSignal(double seconds, float amplitude) {
    const size_t n = static_cast<size_t>(seconds * kFixtureRate);
    StereoSignal s;
    s.left.resize(n);
    s.right.resize(n);
    // Phase of a linear sweep from f0 to f1 over the whole signal.
    auto sweep = [&](double f0, double f1, size_t i) {
        const double t = double(i) / kFixtureRate;
        // The frequency is the derivative of the phase, hence the 0.5: without it a 200 to 3000 Hz
        // sweep would end at 5800 Hz.
        return std::sin(2.0 * std::numbers::pi * (f0 * t + 0.5 * (f1 - f0) / seconds * t * t));
    };
    for (size_t i = 0; i < n; ++i) {
        s.left[i] = amplitude * static_cast<float>(sweep(200.0, 3000.0, i));
        s.right[i] = amplitude * static_cast<float>(sweep(2500.0, 300.0, i));
    }
    return s;
}

std::vector<uint8_t> encodeMp3(const StereoSignal& signal) {
    lame_global_flags* lame = lame_init();
    if (lame == nullptr) {
        throw std::runtime_error("lame_init failed");
    }
    lame_set_in_samplerate(lame, kFixtureRate);
    lame_set_out_samplerate(lame, kFixtureRate);
    lame_set_num_channels(lame, 2);
    lame_set_mode(lame, JOINT_STEREO);
    lame_set_VBR(lame, vbr_off);
    lame_set_brate(lame, 320);
    lame_set_error_protection(lame, 1);
    // An Info frame is itself a valid MPEG frame, so mp3FrameOffsets would list it along with the
    // audio.
    lame_set_bWriteVbrTag(lame, 0);
    lame_set_write_id3tag_automatic(lame, 0);
    if (lame_init_params(lame) < 0) {
        lame_close(lame);
        throw std::runtime_error("lame_init_params failed");
    }
    const int n = static_cast<int>(signal.left.size());
    // LAME's documented worst case: 1.25 * samples + 7200 bytes.
    std::vector<uint8_t> out(static_cast<size_t>(1.25 * n) + 7200 + 2 * 7200);
    int written = lame_encode_buffer_ieee_float(lame, signal.left.data(), signal.right.data(), n,
                                                out.data(), static_cast<int>(out.size()));
    if (written < 0) {
        lame_close(lame);
        throw std::runtime_error("lame_encode_buffer_ieee_float failed");
    }
    // The encoder holds back samples until flushed, so the end of the signal would be lost without
    // this; it appends after the bytes already written.
    int flushed = lame_encode_flush(lame, out.data() + written, static_cast<int>(out.size()) - written);
    lame_close(lame);
    if (flushed < 0) {
        throw std::runtime_error("lame_encode_flush failed");
    }
    out.resize(static_cast<size_t>(written + flushed));
    return out;
}

std::vector<size_t> mp3FrameOffsets(const std::vector<uint8_t>& bytes) {
    // MPEG-1 Layer III bit rates in kbit/s by header index.
    static const int kBitrates[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kRates[4] = {44100, 48000, 32000, 0};
    std::vector<size_t> offsets;
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        const uint8_t* h = &bytes[at];
        // The mask drops the lowest bit, which tells whether a CRC follows, so 0xFA and 0xFB both
        // pass.
        const bool sync = h[0] == 0xFF && (h[1] & 0xFE) == 0xFA;  // MPEG-1, Layer III
        const int bitrate = kBitrates[h[2] >> 4];
        const int rate = kRates[(h[2] >> 2) & 3];
        // Table entries of 0 mark indices with no usable rate; this must come before the division
        // by rate below.
        if (!sync || bitrate == 0 || rate == 0) {
            break;
        }
        // Integer division rounds down and the padding bit adds one byte: 320 kbit/s at 44100 Hz
        // gives 1044, or 1045 when padded.
        const size_t size = static_cast<size_t>(144 * bitrate * 1000 / rate + ((h[2] >> 1) & 1));
        // A frame cut off by the end of the block is not listed.
        if (at + size > bytes.size()) {
            break;
        }
        offsets.push_back(at);
        at += size;
    }
    return offsets;
}

DecodedStream decodeMp3(const std::vector<uint8_t>& bytes) {
    ma_decoder decoder;
    if (ma_decoder_init_memory(bytes.data(), bytes.size(), nullptr, &decoder) != MA_SUCCESS) {
        throw std::runtime_error("fixture does not decode");
    }
    DecodedStream out;
    ma_format format = ma_format_unknown;
    ma_decoder_get_data_format(&decoder, &format, &out.channels, &out.sampleRate, nullptr, 0);
    if (format != ma_format_f32) {
        ma_decoder_uninit(&decoder);
        throw std::runtime_error("fixture decodes to an unexpected sample format");
    }
    std::vector<float> chunk(4096 * out.channels);
    for (;;) {
        ma_uint64 got = 0;
        ma_decoder_read_pcm_frames(&decoder, chunk.data(), 4096, &got);
        if (got == 0) {
            break;
        }
        // got counts frames, not floats: 4096 stereo frames are 8192 samples, and a short last
        // read appends only what it filled.
        out.samples.insert(out.samples.end(), chunk.begin(), chunk.begin() + got * out.channels);
    }
    ma_decoder_uninit(&decoder);
    return out;
}
