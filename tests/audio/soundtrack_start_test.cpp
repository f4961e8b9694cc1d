// Starting playback: what a good stream yields, and which step a bad one fails at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "audio_test_support.h"
#include "mp3_fixture.h"

namespace {

// Encodes on the first call only and then hands out the same vector. It lives until the program
// ends, so a test may keep a pointer into it, as OneWayStream does.
const std::vector<uint8_t>& toneFixture() {
    static const std::vector<uint8_t> mp3 = encodeMp3(toneSignal(2.0, 440.0, 0.5f));
    return mp3;
}

// Requires n <= bytes.size(); beyond that the end iterator would be invalid.
std::vector<uint8_t> prefix(const std::vector<uint8_t>& bytes, size_t n) {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// A 70-byte ID3v2.3 tag with an empty body, like the one before the real track.
std::vector<uint8_t> id3Tag() {
    // Ten header bytes, the last four of them the body size: 60. Header plus body makes the 70
    // that resize fills up to with zeros.
    std::vector<uint8_t> tag = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 60};
    tag.resize(70, 0);
    return tag;
}

}  // namespace

TEST(SoundtrackStart, FixtureYieldsItsLengthAndFormatAndPlays) {
    const auto& mp3 = toneFixture();
    // For 88200 samples the integer division gives 77, and one more makes 78, the count that the
    // Id3TagThenWholeFixture case below relies on.
    const size_t frames = mp3FrameOffsets(mp3).size();
    // LAME writes ceil(N / 1152) + 1 frames for N samples per channel.
    ASSERT_EQ(frames, (88200 + 1151) / 1152 + 1);

    PlayingTrack playing(mp3);
    // Fatal on failure, because the checks below go through the device pointer.
    ASSERT_TRUE(playing.start.ok()) << playing.start.message;
    EXPECT_EQ(playing.start.message, nullptr);
    EXPECT_EQ(playing.start.code, MA_SUCCESS);
    const Soundtrack& track = *playing.track;
    // Counted in PCM frames: 78 * 1152 = 89856, more than the 88200 encoded, since the encoder's
    // padding counts as well.
    EXPECT_EQ(track.trackLength, frames * 1152);
    EXPECT_EQ(track.sampleRate, 44100u);
    // The device plays the decoder's own format, so nothing is converted.
    EXPECT_EQ(track.playbackDecoder.outputFormat, ma_format_f32);
    EXPECT_EQ(track.playbackDevice.load()->playback.format, track.playbackDecoder.outputFormat);
    EXPECT_EQ(track.playbackDevice.load()->playback.channels, 2u);
    EXPECT_EQ(track.playbackDevice.load()->sampleRate, 44100u);
    EXPECT_EQ(track.playbackDevice.load()->pUserData, &track);
    EXPECT_TRUE(ma_device_is_started(playing.track->playbackDevice.load()));
}

struct DamagedCase {
    const char* name;
    // A plain function pointer, so the lambdas below capture nothing and the bytes are built when
    // the test runs, not during static initialisation.
    std::vector<uint8_t> (*make)();
    SoundtrackStep failedStep;
    uint64_t trackLength;  // when the block still plays
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DamagedCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

// Offsets count frames from 0: a prefix up to [1] holds one whole frame, and one up to [5] + 500
// holds five and a piece of the sixth, so 5 * 1152 = 5760 PCM frames are expected.
const DamagedCase kDamagedCases[] = {
    {"Empty", [] { return std::vector<uint8_t>(); }, SoundtrackStep::decode, 0},
    {"AllZeros", [] { return std::vector<uint8_t>(65536, 0); }, SoundtrackStep::decode, 0},
    {"RandomBytes",
     [] {
         // A fixed seed gives the same bytes on every run, so the outcome cannot vary by chance.
         std::mt19937 rng(20240601);
         std::vector<uint8_t> b(65536);
         for (auto& x : b) x = static_cast<uint8_t>(rng());
         return b;
     },
     SoundtrackStep::decode, 0},
    {"FrameHeaderOnly", [] { return prefix(toneFixture(), 4); }, SoundtrackStep::decode, 0},
    {"FrameHeaderThenZeros",
     [] {
         auto b = prefix(toneFixture(), 4);
         b.resize(4096, 0);
         return b;
     },
     SoundtrackStep::decode, 0},
    {"Id3TagOnly", [] { return id3Tag(); }, SoundtrackStep::decode, 0},
    // A cut stream still plays, up to its last whole frame.
    {"FirstFrameOnly", [] { return prefix(toneFixture(), mp3FrameOffsets(toneFixture())[1]); },
     SoundtrackStep::none, 1152},
    {"CutInsideSixthFrame",
     [] { return prefix(toneFixture(), mp3FrameOffsets(toneFixture())[5] + 500); },
     SoundtrackStep::none, 5 * 1152},
    {"Id3TagThenWholeFixture",
     [] {
         // The tag adds bytes but no sound, so the expected length is that of the bare fixture.
         auto b = id3Tag();
         b.insert(b.end(), toneFixture().begin(), toneFixture().end());
         return b;
     },
     SoundtrackStep::none, 78 * 1152},
};

class SoundtrackStartDamaged : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(SoundtrackStartDamaged, ReportsTheStepThatFailed) {
    const DamagedCase& c = GetParam();
    PlayingTrack playing(c.make());
    EXPECT_EQ(playing.start.failedStep, c.failedStep);
    // Branches on the expected step, not the reported one; trackLength of the case counts only
    // here, while a failed start must leave 0.
    if (c.failedStep == SoundtrackStep::none) {
        EXPECT_EQ(playing.start.message, nullptr);
        EXPECT_EQ(playing.track->trackLength, c.trackLength);
    } else {
        EXPECT_NE(playing.start.code, MA_SUCCESS);
        ASSERT_NE(playing.start.message, nullptr);
        EXPECT_STREQ(playing.start.message, "soundtrack cannot be decoded");
        EXPECT_EQ(playing.track->trackLength, 0u);
    }
}

// The case names become part of the test names, so each must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Blocks, SoundtrackStartDamaged, ::testing::ValuesIn(kDamagedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QueryTrackLength, LeavesADecoderThatWasReadAtFrameZero) {
    const auto& mp3 = toneFixture();
    const DecodedStream reference = decodeMp3(mp3);
    ma_decoder decoder;
    ASSERT_EQ(ma_decoder_init_memory(mp3.data(), mp3.size(), nullptr, &decoder), MA_SUCCESS);
    std::vector<float> chunk(2 * 3000);
    // Moves the decoder off frame zero, into the middle of the third MP3 frame (2304 to 3456), so
    // that a missing rewind would show below.
    ma_decoder_read_pcm_frames(&decoder, chunk.data(), 3000, nullptr);

    uint64_t length = 0;
    ASSERT_EQ(queryTrackLength(decoder, length), MA_SUCCESS);
    EXPECT_EQ(length, reference.samples.size() / 2);
    // Starts at 1 so that the 0 expected below has to come from the call.
    ma_uint64 cursor = 1;
    ma_decoder_get_cursor_in_pcm_frames(&decoder, &cursor);
    EXPECT_EQ(cursor, 0u);
    // And the samples that follow are the stream's first ones again.
    ma_uint64 got = 0;
    ma_decoder_read_pcm_frames(&decoder, chunk.data(), 3000, &got);
    // Needed before the comparison: chunk still holds the same samples from the first read, so a
    // read that delivered nothing would otherwise compare equal.
    ASSERT_EQ(got, 3000u);
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), reference.samples.begin()));
    ma_decoder_uninit(&decoder);
}

// A stream that can be opened but not rewound cannot be measured; the MP3
// back-end reports that as a length of 0, which must not pass for a length.
struct OneWayStream {
    const std::vector<uint8_t>* bytes;
    // Next byte to read; must not pass the size of bytes, because onRead subtracts it as an
    // unsigned number.
    size_t at = 0;
    bool canSeek = true;
};

TEST(QueryTrackLength, FailsOnAStreamThatCannotBeMeasured) {
    OneWayStream stream{&toneFixture()};
    auto onRead = [](ma_decoder* d, void* out, size_t n, size_t* got) -> ma_result {
        auto* s = static_cast<OneWayStream*>(d->pUserData);
        const size_t take = std::min(n, s->bytes->size() - s->at);
        std::memcpy(out, s->bytes->data() + s->at, take);
        s->at += take;
        *got = take;
        // A short read still succeeds; the end is reported only once no byte is left to give.
        return take == 0 ? MA_AT_END : MA_SUCCESS;
    };
    auto onSeek = [](ma_decoder* d, ma_int64 offset, ma_seek_origin origin) -> ma_result {
        auto* s = static_cast<OneWayStream*>(d->pUserData);
        if (!s->canSeek) return MA_BAD_SEEK;
        const ma_int64 base = origin == ma_seek_origin_start ? 0
                              : origin == ma_seek_origin_current ? static_cast<ma_int64>(s->at)
                                                                 : static_cast<ma_int64>(s->bytes->size());
        s->at = static_cast<size_t>(base + offset);
        return MA_SUCCESS;
    };
    ma_decoder decoder;
    ASSERT_EQ(ma_decoder_init(onRead, onSeek, &stream, nullptr, &decoder), MA_SUCCESS);
    // Cleared only after the decoder is open, since ma_decoder_init may itself seek while it
    // probes the format.
    stream.canSeek = false;
    // Not 0, so the check below proves that queryTrackLength overwrites the caller's value even
    // when it fails.
    uint64_t length = 12345;
    EXPECT_NE(queryTrackLength(decoder, length), MA_SUCCESS);
    EXPECT_EQ(length, 0u);
    ma_decoder_uninit(&decoder);
}

TEST(RealSoundtrack, DecodesToStereo44100WithTheExpectedLength) {
    const std::vector<uint8_t> mp3 = readSoundtrackAsset();
    // Pins the exact asset, so a replaced file fails here before the length below is put in doubt.
    ASSERT_EQ(mp3.size(), 7700968u);
    ma_decoder decoder;
    ASSERT_EQ(ma_decoder_init_memory(mp3.data(), mp3.size(), nullptr, &decoder), MA_SUCCESS)
        << "soundtrack.mp3 does not decode";
    ma_format format = ma_format_unknown;
    ma_uint32 channels = 0, rate = 0;
    ma_decoder_get_data_format(&decoder, &format, &channels, &rate, nullptr, 0);
    EXPECT_EQ(format, ma_format_f32);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(rate, 44100u);
    uint64_t length = 0;
    EXPECT_EQ(queryTrackLength(decoder, length), MA_SUCCESS);
    // 7370 * 1152 = 8490240 PCM frames, which at 44100 per second gives the 192.52245 s below.
    EXPECT_EQ(length, 7370u * 1152u);
    // At 44.1 kHz that is the demo's running time, about 192.5 s.
    EXPECT_FLOAT_EQ(demoTimeFromPosition(length, rate), 192.52245f);
    ma_decoder_uninit(&decoder);
}
