// Command-line parsing and the frame arithmetic of sequences (no GPU).
#include <gtest/gtest.h>

#include "app/picture_steps.h"
#include "capture_options.h"

namespace {

// The list holds options only, without the program's name: the reject table passes "frame.png" as
// the first element and expects it named as an unexpected argument. Taking the vector by value
// lets each test write its command line as a braced list of literals.
ParsedOptions parse(std::vector<std::string> arguments) { return parseCaptureArguments(arguments); }

// One range with the number of frames it must hold. The times are in seconds; to may equal from or
// lie before it, and then frames is 0.
struct FrameCountCase {
    double from, to, fps;
    uint64_t frames;
};

TEST(CaptureSequence, FrameCountFollowsTheOpenEnd) {
    const FrameCountCase cases[] = {
        {0.0, 0.5, 4.0, 2},      // 0, 0.25; 0.5 is the end, not a frame
        {0.0, 0.3, 4.0, 2},      // 0, 0.25
        {0.0, 0.25, 4.0, 1},     // 0
        {0.0, 0.2500001, 4.0, 2},
        {0.0, 1.0, 3.0, 3},      // 0, 1/3, 2/3
        {0.1, 0.3, 10.0, 2},     // 0.1 + 2/10 rounds above 0.3 in double: not a frame
        {20.0, 21.0, 4.0, 4},
        {0.0, 192.5, 60.0, 11550},
        {5.0, 5.0, 4.0, 0},
        {5.0, 4.0, 4.0, 0},
    };
    for (const FrameCountCase& c : cases) {
        uint64_t n = sequenceFrameCount(c.from, c.to, c.fps);
        EXPECT_EQ(n, c.frames) << c.from << " to " << c.to << " at " << c.fps;
        // The defining property, independently of the expected number.
        if (n > 0) {
            // Last frame inside the range. The guard on n matters because n is unsigned: with n at
            // 0, n - 1 would wrap to the largest 64-bit value.
            EXPECT_LT(sequenceFrameTime(c.from, c.fps, n - 1), c.to);
        }
        // The first frame left out must not lie before the end. With the check above this pins n
        // from both sides; for an empty range it is the only one that runs, and says that frame 0,
        // at the start time itself, is already too late.
        EXPECT_FALSE(sequenceFrameTime(c.from, c.fps, n) < c.to);
    }
}

// Accepted command lines, and the options each must yield. ASSERT_EQ on an empty error comes
// before the field checks of a parsed line, so a refused one ends the test with its reason instead
// of a string of wrong fields. Values are given both as a separate argument and after an equals
// sign, and both spellings must work.
TEST(CaptureOptionsParse, StillAndSequenceForms) {
    ParsedOptions still = parse({"--time", "20.25", "--out", "a.png", "--dump", "state", "--profile"});
    ASSERT_EQ(still.error, "");
    EXPECT_EQ(still.options.mode, CaptureMode::Still);
    EXPECT_DOUBLE_EQ(still.options.time, 20.25);
    EXPECT_EQ(still.options.out, "a.png");
    EXPECT_TRUE(still.options.dumpState);
    EXPECT_TRUE(still.options.profile);

    // The traced way unless --way says otherwise, in both forms.
    EXPECT_EQ(still.options.cellWay, uint32_t(CELL_WAY_TRACED));
    EXPECT_EQ(parse({"--time", "1", "--out", "a.png", "--way", "walk"}).options.cellWay, uint32_t(CELL_WAY_WALK));
    // The device's own choice of the bound skips unless --bound-skips says otherwise.
    EXPECT_EQ(parse({"--time", "1", "--out", "a.png"}).options.boundSkips, -1);
    // boundSkips has three states: -1 when the option is absent, 1 for on and 0 for off. Code that
    // treats it as a plain truth value would take the absent option for on.
    EXPECT_EQ(parse({"--time", "1", "--out", "a.png", "--bound-skips", "on"}).options.boundSkips, 1);
    EXPECT_EQ(parse({"--from", "1", "--to", "2", "--fps", "4", "--out", "d/", "--bound-skips=off"}).options.boundSkips,
              0);
    EXPECT_EQ(parse({"--time", "1", "--out", "a.png", "--way=traced"}).options.cellWay, uint32_t(CELL_WAY_TRACED));
    EXPECT_EQ(parse({"--from", "1", "--to", "2", "--fps", "4", "--out", "d/", "--way=walk"}).options.cellWay,
              uint32_t(CELL_WAY_WALK));
    // Resolved pictures: the walk, from a main render coarser by 2 or 3; no other way resolves.
    struct ResolveCase {
        const char* way;
        // What the one word given to --way must turn into: it sets two options, so resolve2 and
        // resolve3 share the walk and differ only in the factor.
        uint32_t cellWay, coarseFactor;
    };
    const ResolveCase resolveCases[] = {{"traced", CELL_WAY_TRACED, COARSE_FACTOR_NONE},
                                        {"walk", CELL_WAY_WALK, COARSE_FACTOR_NONE},
                                        {"resolve2", CELL_WAY_WALK, 2},
                                        {"resolve3", CELL_WAY_WALK, 3}};
    for (const ResolveCase& c : resolveCases) {
        // No --size here, so resolve3 is checked against the default 1920x1080, whose sides divide
        // by 3 into 640x360.
        const ParsedOptions parsed = parse({"--time", "1", "--out", "a.png", "--way", c.way});
        ASSERT_EQ(parsed.error, "") << c.way;
        EXPECT_EQ(parsed.options.cellWay, c.cellWay) << c.way;
        EXPECT_EQ(parsed.options.coarseFactor, c.coarseFactor) << c.way;
    }
    // 384x216 divides by 3 into 128x72 and is accepted. The reject table holds the counterpart,
    // 320x180, where 320 is not a multiple of 3.
    EXPECT_EQ(parse({"--time", "1", "--out", "a.png", "--way", "resolve3", "--size", "384x216"}).error, "");

    // Every picture step measured at the times listed; the bound skips may be chosen.
    ParsedOptions quality = parse({"--step-quality", "8.5,20,187", "--bound-skips", "off"});
    ASSERT_EQ(quality.error, "");
    EXPECT_EQ(quality.options.mode, CaptureMode::StepQuality);
    EXPECT_EQ(quality.options.qualityTimes, (std::vector<double>{8.5, 20.0, 187.0}));
    EXPECT_EQ(quality.options.boundSkips, 0);
    EXPECT_EQ(parse({"--step-quality=96.4"}).options.qualityTimes, std::vector<double>{96.4});
    // One step of the ladder as the demo shows it, still or sequence; none unless asked.
    EXPECT_EQ(parse({"--time", "1", "--out", "a.png"}).options.pictureStep, -1);
    // pictureStep is the index into the ladder and starts at 0, so -1 is free to mean that no step
    // was asked for.
    EXPECT_EQ(parse({"--time", "1", "--out", "a.png", "--step", "4"}).options.pictureStep, 4);
    EXPECT_EQ(parse({"--from", "1", "--to", "2", "--fps", "4", "--out", "d/", "--step=5"}).options.pictureStep, 5);

    // The upper-case ending must still count as a video, so the extension is matched without
    // regard to case. The range 2:7 is half open: it selects frames 2 to 6, five of the 36 that
    // 1.5 seconds at 24 frames a second hold.
    ParsedOptions sequence = parse({"--from=1.5", "--to", "3", "--fps", "24", "--out", "clip.MP4", "--frames-range", "2:7"});
    ASSERT_EQ(sequence.error, "");
    const CaptureOptions& o = sequence.options;
    EXPECT_EQ(o.mode, CaptureMode::Sequence);
    EXPECT_DOUBLE_EQ(o.from, 1.5);
    EXPECT_DOUBLE_EQ(o.to, 3.0);
    EXPECT_DOUBLE_EQ(o.fps, 24.0);
    EXPECT_TRUE(writesVideo(o));
    EXPECT_TRUE(o.frameRangeGiven);
    EXPECT_EQ(selectedFrames(o).first, 2u);
    EXPECT_EQ(selectedFrames(o).end, 7u);
    EXPECT_EQ(checkCaptureTimes(o, 192.5), "");

    // Without --frames-range the selection is the whole sequence: 1 second at 4 frames a second
    // gives first 0 and end 4. The path ending in a slash is not a video.
    ParsedOptions directory = parse({"--from", "0", "--to", "1", "--fps", "4", "--out", "frames/"});
    ASSERT_EQ(directory.error, "");
    EXPECT_FALSE(writesVideo(directory.options));
    EXPECT_EQ(selectedFrames(directory.options).first, 0u);
    EXPECT_EQ(selectedFrames(directory.options).end, 4u);

    // Help wins over an otherwise incomplete line: --time without an output or a report is refused
    // in the table below.
    EXPECT_EQ(parse({"--time", "3", "--help"}).options.mode, CaptureMode::Help);
}

// One past the ladder's lowest step.
const std::string kStepPastTheLadder = std::to_string(kPictureSteps.size());

// A command line that must be refused. Only a fragment of the message is compared, so the wording
// around it can change without touching the table.
struct RejectCase {
    std::vector<std::string> arguments;
    const char* fragment; // expected in the error line
};

// Covers the parser's own refusals; times beyond the soundtrack pass here and are caught by
// checkCaptureTimes.
TEST(CaptureOptionsParse, RejectsWithOneReason) {
    // A following argument that starts with two dashes is not taken as a value, so "--time --out"
    // reports a missing one, while a single dash is: "-3" reaches the range check of --fps and
    // "-1:2" the range syntax. Several rows break more than one rule, and the expected fragment
    // fixes which is reported: "--time 12x" also lacks an output, yet the bad number is named.
    const RejectCase cases[] = {
        {{}, "nothing to render"},
        {{"--tim", "3"}, "unknown option '--tim'"},
        {{"frame.png"}, "unexpected argument 'frame.png'"},
        {{"--time"}, "--time needs a value"},
        {{"--time", "--out", "a.png"}, "--time needs a value"},
        {{"--time="}, "--time needs a value"},
        {{"--time", "12x"}, "'12x' is not a number"},
        {{"--time", "nan", "--out", "a.png"}, "'nan' is not a number"},
        {{"--time", "inf", "--out", "a.png"}, "'inf' is not a number"},
        {{"--time", "1", "--time", "2", "--out", "a.png"}, "--time given twice"},
        {{"--time", "1"}, "nothing to do"},
        {{"--time", "1", "--dump", "camera"}, "unknown item 'camera'"},
        {{"--time", "1", "--profile=yes"}, "--profile takes no value"},
        {{"--time", "1", "--from", "0", "--to", "1", "--fps", "4", "--out", "d/"}, "not both"},
        {{"--from", "0", "--to", "1", "--out", "d/"}, "needs --from, --to and --fps"},
        {{"--from", "0", "--to", "1", "--fps", "4"}, "needs --out"},
        {{"--from", "0", "--to", "1", "--fps", "0", "--out", "d/"}, "--fps must be above 0"},
        {{"--from", "0", "--to", "1", "--fps", "-3", "--out", "d/"}, "--fps must be above 0"},
        {{"--from", "0", "--to", "1", "--fps", "1e6", "--out", "d/"}, "--fps above"},
        {{"--from", "0", "--to", "1", "--fps", "4", "--out", "d/", "--dump", "state"}, "one frame"},
        {{"--from", "0", "--to", "1", "--fps", "4", "--out", "d/", "--frames-range", "3"}, "is not I:J"},
        {{"--from", "0", "--to", "1", "--fps", "4", "--out", "d/", "--frames-range", "a:2"}, "is not I:J"},
        {{"--from", "0", "--to", "1", "--fps", "4", "--out", "d/", "--frames-range", "-1:2"}, "is not I:J"},
        {{"--from", "0", "--to", "1", "--fps", "4", "--out", "d/", "--frames-range", "2:2"}, "is empty"},
        {{"--time", "1", "--out", "a.png", "--way", "walked"}, "--way: unknown way 'walked'"},
        {{"--time", "1", "--out", "a.png", "--way", "resolve4"}, "--way: unknown way 'resolve4'"},
        {{"--time", "1", "--out", "a.png", "--way", "resolve3", "--size", "320x180"},
         "--way resolve3: the picture's sides must be multiples of 3 (got 320x180)"},
        {{"--time", "1", "--out", "a.png", "--way"}, "--way needs a value"},
        {{"--time", "1", "--out", "a.png", "--way", "walk", "--way", "traced"}, "--way given twice"},
        {{"--time", "1", "--out", "a.png", "--bound-skips", "yes"}, "--bound-skips: unknown setting 'yes'"},
        {{"--time", "1", "--out", "a.png", "--bound-skips", "on", "--bound-skips=off"}, "--bound-skips given twice"},
        {{"--step-quality"}, "--step-quality needs a value"},
        {{"--time", "1", "--out", "a.png", "--step", kStepPastTheLadder}, "is not a step of the picture ladder (0 to"},
        {{"--time", "1", "--out", "a.png", "--step", "-1"}, "--step: '-1' is not a step"},
        {{"--time", "1", "--out", "a.png", "--step", "two"}, "--step: 'two' is not a step"},
        {{"--time", "1", "--out", "a.png", "--step", "4", "--size", "960x540"}, "not with --size or --way"},
        {{"--time", "1", "--out", "a.png", "--step", "4", "--way", "walk"}, "not with --size or --way"},
        {{"--time", "1", "--step", "4", "--profile"}, "not with --step"},
        {{"--step-quality", "20", "--step", "4"}, "prints a table"},
        {{"--step-quality", "8.5,x"}, "--step-quality: 'x' is not a number"},
        {{"--step-quality", "8.5,,20"}, "--step-quality: '' is not a number"},
        {{"--step-quality", "20,"}, "--step-quality: '' is not a number"},
        {{"--step-quality", "20", "--step-quality", "50"}, "--step-quality given twice"},
        {{"--step-quality", "20", "--time", "20"}, "not with --time or a sequence"},
        {{"--step-quality", "20", "--from", "0", "--to", "1", "--fps", "4"}, "not with --time or a sequence"},
        {{"--step-quality", "20", "--out", "a.png"}, "prints a table"},
        {{"--step-quality", "20", "--profile"}, "prints a table"},
        {{"--step-quality", "20", "--size", "960x540"}, "not with --size"},
        {{"--step-quality", "20", "--way", "walk"}, "not with --way"},
    };
    for (const RejectCase& c : cases) {
        ParsedOptions parsed = parse(c.arguments);
        // The whole command line goes into the failure message, since the first row has no
        // arguments and indexing one would read past its end.
        std::string shown;
        for (const std::string& a : c.arguments) shown += a + " ";
        EXPECT_NE(parsed.error.find(c.fragment), std::string::npos) << shown << "gave: '" << parsed.error << "'";
        EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << shown;
    }
}

// A size as typed and what must come of it. A width of 0 marks a refusal, so fragment is only
// looked at then.
struct SizeCase {
    const char* text;
    uint32_t width, height; // 0: refused
    const char* fragment;   // expected in the refusal
};

TEST(CaptureOptionsParse, SizeIsSixteenByNineEvenAndWithinRange) {
    // The refused rows mostly break one rule each, to show which check fires: 288x162 is 16:9 and
    // even (18 times 16 by 9) but too small, and 336x189 is 16:9 and in range but has an odd
    // height. 1921x1080 is both odd and not quite 16:9 (1921 x 9 is 17289, 1080 x 16 is 17280),
    // and the odd side must be reported. The 20-digit width does not fit 64 bits and must be
    // refused as malformed, not wrapped to a small number.
    const SizeCase cases[] = {
        {"1920x1080", 1920, 1080, ""},
        {"320x180", 320, 180, ""},      // the smallest
        {"3840x2160", 3840, 2160, ""},  // the largest
        {"960x540", 960, 540, ""},
        {"480x270", 480, 270, ""},
        {"384x216", 384, 216, ""},
        {"1280x720", 1280, 720, ""},
        {"288x162", 0, 0, "outside 320x180 to 3840x2160"},
        {"3872x2178", 0, 0, "outside 320x180 to 3840x2160"},
        {"7680x4320", 0, 0, "outside 320x180 to 3840x2160"},
        {"1920x1200", 0, 0, "not 16:9"},
        {"1080x1920", 0, 0, "not 16:9"},
        {"640x480", 0, 0, "not 16:9"},
        {"336x189", 0, 0, "must be even"},   // 16:9, odd height
        {"1921x1080", 0, 0, "must be even"},
        {"960", 0, 0, "is not WxH"},
        {"960x", 0, 0, "is not WxH"},
        {"x540", 0, 0, "is not WxH"},
        {"960X540", 0, 0, "is not WxH"},
        {"960x540x2", 0, 0, "is not WxH"},
        {"-960x540", 0, 0, "is not WxH"},
        {" 960x540", 0, 0, "is not WxH"},
        {"960.0x540", 0, 0, "is not WxH"},
        {"0x0", 0, 0, "outside"},
        {"99999999999999999999x540", 0, 0, "is not WxH"},
    };
    for (const SizeCase& c : cases) {
        // Each size is tried for a still, a directory of frames and a video, because the same
        // limits must hold for every kind of output. The first needs --time, the other two a range
        // and a rate.
        for (const char* out : {"a.png", "d/", "clip.mp4"}) {
            std::vector<std::string> arguments = {"--size", c.text, "--out", out};
            if (std::string(out) == "a.png")
                arguments.insert(arguments.end(), {"--time", "3"});
            else
                arguments.insert(arguments.end(), {"--from", "0", "--to", "1", "--fps", "4"});
            ParsedOptions parsed = parse(arguments);
            // A refusal must also name the option. The continue skips the checks below, which
            // would compare the options of a refused line.
            if (c.width == 0) {
                EXPECT_NE(parsed.error.find(c.fragment), std::string::npos) << c.text << " gave: '" << parsed.error << "'";
                EXPECT_NE(parsed.error.find("--size"), std::string::npos) << parsed.error;
                continue;
            }
            ASSERT_EQ(parsed.error, "") << c.text;
            EXPECT_EQ(parsed.options.width, c.width) << c.text;
            EXPECT_EQ(parsed.options.height, c.height) << c.text;
        }
    }
    // Without --size: the demo's own picture.
    ParsedOptions plain = parse({"--time", "3", "--out", "a.png"});
    EXPECT_EQ(plain.options.width, 1920u);
    EXPECT_EQ(plain.options.height, 1080u);
    // Both sizes are valid on their own, so only the repetition can be the reason.
    EXPECT_NE(parse({"--time", "3", "--out", "a.png", "--size", "960x540", "--size", "480x270"}).error.find("given twice"),
              std::string::npos);
}

// Sound is on unless switched off, and switching it off is refused where the output carries none.
// The options that only print something need no time or output beside them.
TEST(CaptureOptionsParse, NoAudioOnlyForAnMp4AndVersionAlone) {
    ParsedOptions segment = parse({"--from", "0", "--to", "1", "--fps", "4", "--out", "part.mp4", "--no-audio"});
    ASSERT_EQ(segment.error, "");
    EXPECT_FALSE(segment.options.audio);
    EXPECT_TRUE(parse({"--from", "0", "--to", "1", "--fps", "4", "--out", "whole.mp4"}).options.audio);
    // The element type is spelled out because nested braces of literals alone give the loop no
    // type to deduce.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--from", "0", "--to", "1", "--fps", "4", "--out", "d/", "--no-audio"},
          std::vector<std::string>{"--time", "1", "--out", "a.png", "--no-audio"}})
        EXPECT_NE(parse(arguments).error.find("--no-audio applies to an .mp4 sequence"), std::string::npos)
            << arguments[0];
    EXPECT_NE(parse({"--from", "0", "--to", "1", "--fps", "4", "--out", "a.mp4", "--no-audio=1"}).error.find("takes no value"),
              std::string::npos);

    EXPECT_EQ(parse({"--version"}).options.mode, CaptureMode::Version);
    EXPECT_NE(parse({"--version=1"}).error.find("takes no value"), std::string::npos);
    EXPECT_EQ(parse({"--device"}).options.mode, CaptureMode::Device);
    EXPECT_NE(parse({"--device=0"}).error.find("takes no value"), std::string::npos);
}

// A line that parses but may not fit the track's length.
struct TimeCase {
    std::vector<std::string> arguments;
    const char* fragment; // empty: accepted
};

// The parser is not given the track's length, so these limits are checked in a second call, after
// parsing. The track's end itself is allowed, both for --time and in the list of --step-quality. A
// range of 0 to 0.5 at 4 frames a second holds frames 0 and 1, so 1:2 picks the last one and 1:3
// goes too far.
TEST(CaptureOptionsTimes, CheckedAgainstTheTrack) {
    const double track = 192.5224489795918; // 8,490,240 frames at 44,100 Hz
    const TimeCase cases[] = {
        {{"--time", "0", "--out", "a.png"}, ""},
        {{"--time", "192.5224489795918", "--out", "a.png"}, ""},
        {{"--time", "192.53", "--out", "a.png"}, "outside the soundtrack"},
        {{"--time", "-0.001", "--out", "a.png"}, "outside the soundtrack"},
        {{"--from", "-1", "--to", "1", "--fps", "4", "--out", "d/"}, "--from -1 is outside"},
        {{"--from", "0", "--to", "200", "--fps", "4", "--out", "d/"}, "--to 200 is outside"},
        {{"--from", "5", "--to", "3", "--fps", "4", "--out", "d/"}, "--from 5 is after --to 3"},
        {{"--from", "3", "--to", "3", "--fps", "4", "--out", "d/"}, "holds no frame"},
        {{"--from", "0", "--to", "0.5", "--fps", "4", "--out", "d/", "--frames-range", "1:2"}, ""},
        {{"--from", "0", "--to", "0.5", "--fps", "4", "--out", "d/", "--frames-range", "1:3"}, "goes past the 2 frames"},
        {{"--step-quality", "0,192.5224489795918"}, ""},
        {{"--step-quality", "20,192.53"}, "--step-quality 192.53 is outside the soundtrack"},
    };
    for (const TimeCase& c : cases) {
        ParsedOptions parsed = parse(c.arguments);
        // Even a reversed range such as 5 to 3 must parse without complaint; its refusal belongs
        // to checkCaptureTimes.
        ASSERT_EQ(parsed.error, "");
        std::string error = checkCaptureTimes(parsed.options, track);
        // An empty fragment needs its own branch: find with an empty string succeeds at position 0
        // in any text, so the search below would accept any error at all.
        if (*c.fragment == '\0')
            EXPECT_EQ(error, "") << c.arguments[1];
        else
            EXPECT_NE(error.find(c.fragment), std::string::npos) << c.arguments[1] << " gave: '" << error << "'";
    }
}

} // namespace
