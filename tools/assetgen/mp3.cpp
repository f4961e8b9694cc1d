// Soundtrack container: a fixed ID3v2.3 tag followed by the raw CBR stream from LAME.
#include <lame/lame.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "assetgen.h"

namespace assetgen {
namespace {

void appendTextFrame(Bytes& out, const char id[4], const std::string& text) {
    // The ten-byte frame header is not counted. "penumbra" gives size 9 and a frame of 19 bytes.
    const std::uint32_t size = std::uint32_t(text.size() + 1);  // encoding byte + text
    out.insert(out.end(), id, id + 4);
    // ID3v2.3 frame sizes are plain big-endian, not sync-safe.
    out.push_back(std::uint8_t(size >> 24));
    out.push_back(std::uint8_t(size >> 16));
    out.push_back(std::uint8_t(size >> 8));
    out.push_back(std::uint8_t(size));
    out.push_back(0);  // flags
    out.push_back(0);
    out.push_back(0);  // ISO-8859-1
    // The bytes are copied without conversion, so the text must already be ISO-8859-1.
    out.insert(out.end(), text.begin(), text.end());
}

Bytes id3Tag() {
    Bytes body;
    appendTextFrame(body, "TIT2", "penumbra");
    appendTextFrame(body, "TPE1", "Umbral Ensemble");
    appendTextFrame(body, "TYER", "2026");
    // kId3TagBytes includes the ten-byte tag header. The three frames take 19 + 26 + 15 = 60
    // bytes, so changing a text's length means changing the constant too.
    if (body.size() != kId3TagBytes - 10)
        throw Failure("ID3 body is " + std::to_string(body.size()) + " bytes");
    Bytes tag = {'I', 'D', '3', 3, 0, 0};
    const std::uint32_t size = std::uint32_t(body.size());
    // The tag size is sync-safe: four 7-bit groups.
    tag.push_back(std::uint8_t((size >> 21) & 0x7f));
    tag.push_back(std::uint8_t((size >> 14) & 0x7f));
    tag.push_back(std::uint8_t((size >> 7) & 0x7f));
    tag.push_back(std::uint8_t(size & 0x7f));
    tag.insert(tag.end(), body.begin(), body.end());
    return tag;
}

// Lets unique_ptr close the encoder on every exit, including the throws below.
struct LameDeleter {
    void operator()(lame_global_flags* gf) const { lame_close(gf); }
};

}  // namespace

// Expects interleaved left/right floats, kMusicSamples per channel, and throws Failure on a wrong
// length or a LAME error.
Bytes encodeSoundtrack(const std::vector<float>& music) {
    if (music.size() != 2 * kMusicSamples)
        throw Failure("music has " + std::to_string(music.size() / 2) + " frames");

    std::unique_ptr<lame_global_flags, LameDeleter> gf(lame_init());
    if (!gf) throw Failure("lame_init failed");
    lame_set_num_channels(gf.get(), 2);
    lame_set_in_samplerate(gf.get(), kSampleRate);
    lame_set_out_samplerate(gf.get(), kSampleRate);
    // A constant bit rate makes the stream length predictable, which the size check at the end
    // relies on.
    lame_set_VBR(gf.get(), vbr_off);
    lame_set_brate(gf.get(), 320);
    lame_set_mode(gf.get(), JOINT_STEREO);
    lame_set_error_protection(gf.get(), 1);
    // LAME's info frame would add a frame to the stream, and its own ID3 tags would duplicate the
    // one built here.
    lame_set_bWriteVbrTag(gf.get(), 0);
    lame_set_write_id3tag_automatic(gf.get(), 0);
    lame_set_quality(gf.get(), 3);
    // Settings have to be made before this call, which validates and applies them.
    if (lame_init_params(gf.get()) < 0) throw Failure("lame_init_params failed");

    Bytes out = id3Tag();
    out.reserve(kSoundtrackBytes + 16384);

    // Skips the first kDecoderDelay sample pairs; the factor 2 is for the two interleaved
    // channels.
    const float* pcm = music.data() + 2 * kDecoderDelay;
    const std::size_t chunk = 64 * kSamplesPerFrame;
    // LAME's worst case is 1.25 bytes per sample plus 7200; the fixed part is doubled here.
    Bytes buffer(std::size_t(1.25 * chunk) + 7200 * 2);
    for (std::size_t pos = 0; pos < kEncoderInputSamples; pos += chunk) {
        const std::size_t n = std::min(chunk, kEncoderInputSamples - pos);
        // The count is per channel, while the pointer advances two floats per position. A result
        // of 0 is normal, as LAME holds samples back until a frame is full.
        const int written = lame_encode_buffer_interleaved_ieee_float(
            gf.get(), pcm + 2 * pos, int(n), buffer.data(), int(buffer.size()));
        if (written < 0) throw Failure("LAME encode error " + std::to_string(written));
        out.insert(out.end(), buffer.begin(), buffer.begin() + written);
    }
    // Writes out the samples LAME still holds; without it the end of the music would be missing.
    const int tail = lame_encode_flush(gf.get(), buffer.data(), int(buffer.size()));
    if (tail < 0) throw Failure("LAME flush error " + std::to_string(tail));
    out.insert(out.end(), buffer.begin(), buffer.begin() + tail);

    if (out.size() != kSoundtrackBytes)
        throw Failure("soundtrack is " + std::to_string(out.size()) + " bytes, expected " +
                      std::to_string(kSoundtrackBytes));
    return out;
}

}  // namespace assetgen
