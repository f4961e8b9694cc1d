/*
 * Decodes the embedded soundtrack with miniaudio and cuts out the samples between two demo times.
 * Both public functions that need the stream build a Decoder, which opens it, measures it and
 * closes it again at the end of the call, so no state outlives a call. decodeSoundtrack turns its
 * times into PCM frames with soundtrackFrameAt, then seeks and reads.
 */
#include "soundtrack_excerpt.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <miniaudio.h>

#include "assets/embedded.h"
#include "audio/soundtrack.h"
#include "png_file.h"

namespace {

// The demo opens the stream with no configuration (its own format); asking for
// 32-bit floats keeps its channels and rate and converts nothing when the
// stream is float already, as the MP3 decoder's output is.
struct Decoder {
    ma_decoder decoder;
    SoundtrackFormat format;

    Decoder() {
        ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 0, 0);
        ma_result result = ma_decoder_init_memory(assetTable()[kSoundtrackEntry], kSoundtrackSize, &config, &decoder);
        if (result != MA_SUCCESS)
            throw CaptureError(std::string("the soundtrack cannot be decoded (") + ma_result_description(result) + ")");
        ma_format sampleFormat = ma_format_unknown;
        ma_decoder_get_data_format(&decoder, &sampleFormat, &format.channels, &format.sampleRate, nullptr, 0);
        result = queryTrackLength(decoder, format.lengthFrames);
        // The destructor does not run when the constructor throws, so the opened decoder is closed
        // here. Refusing zero channels or rate lets callers divide by both.
        if (result != MA_SUCCESS || format.channels == 0 || format.sampleRate == 0) {
            ma_decoder_uninit(&decoder);
            throw CaptureError("the soundtrack's length cannot be determined");
        }
    }
    ~Decoder() { ma_decoder_uninit(&decoder); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
};

} // namespace

SoundtrackFormat measureSoundtrack() { return Decoder().format; }

uint64_t soundtrackFrameAt(double T, uint32_t sampleRate) {
    // Times before the start count as 0. At 44100 Hz, T = 1.5 gives frame 66150.
    return static_cast<uint64_t>(std::llround(std::max(0.0, T) * sampleRate));
}

std::vector<float> decodeSoundtrack(double from, double to, SoundtrackFormat& format) {
    Decoder d;
    format = d.format;
    // Both ends are clipped to the track. At 48000 Hz with 100000 frames, 1 s to 3 s gives frames
    // 48000 to 100000: 52000 frames, or 104000 floats in stereo.
    uint64_t first = std::min(soundtrackFrameAt(from, format.sampleRate), format.lengthFrames);
    uint64_t end = std::min(soundtrackFrameAt(to, format.sampleRate), format.lengthFrames);
    uint64_t count = end > first ? end - first : 0;
    std::vector<float> samples(count * format.channels);
    if (count == 0) return samples;
    if (ma_decoder_seek_to_pcm_frame(&d.decoder, first) != MA_SUCCESS)
        throw CaptureError("the soundtrack cannot be read at frame " + std::to_string(first));
    ma_uint64 read = 0;
    ma_result result = ma_decoder_read_pcm_frames(&d.decoder, samples.data(), count, &read);
    // Reaching the end is no error in itself; the frame count decides whether the excerpt is
    // complete.
    if ((result != MA_SUCCESS && result != MA_AT_END) || read != count)
        throw CaptureError("the soundtrack ended early while decoding");
    return samples;
}
