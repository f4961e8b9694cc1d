/*
 * Turns the command line into checked settings in two stages, where a problem is reported as a
 * line of text and an empty string means there is none. parseCaptureArguments looks at the words
 * alone: it fills the options one argument at a time, then picks the mode and refuses options that
 * do not go together. checkCaptureTimes also needs the soundtrack's length, so it runs afterwards,
 * and it has to pass before selectedFrames is used, because that takes a given frame range as it
 * stands. Both get the length of a sequence from sequenceFrameCount, so the check and the
 * selection agree on its last frame.
 */
#include "capture_options.h"

#include "app/picture_steps.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace {

// Strings go in as c_str(), since the values are handed straight to snprintf. A line longer than
// 511 characters is cut there, so a very long argument shortens the message instead of overrunning
// the buffer.
std::string format(const char* pattern, auto... values) {
    char line[512];
    std::snprintf(line, sizeof line, pattern, values...);
    return line;
}

// Whole string, finite value; strtod alone would accept "12abc", "nan" and "inf".
bool parseNumber(const std::string& text, double& value) {
    if (text.empty()) return false;
    // strtod sets errno on a range error but never clears it, so a value left by an earlier call
    // would make a good number fail.
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // For "12abc" the end pointer stops at the "a", short of the text's end, and the number is
    // refused. A refused text may still have changed value, so callers must go by the result.
    return end == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
}

// The digit test comes before strtoull because that function accepts a sign and would turn "-1"
// into 18446744073709551615. A number too large for 64 bits passes the digit test and is caught by
// errno.
bool parseIndex(const std::string& text, uint64_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

// The text must be longer than the suffix, so a bare ".mp4" with no name in front does not match,
// while "clip.MP4" does.
bool endsWithIgnoringCase(const std::string& text, const char* suffix) {
    size_t n = std::char_traits<char>::length(suffix);
    return text.size() > n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

} // namespace

// The width and height are written only once all the tests have passed, so a refused size leaves
// the caller's values alone. The cap of 100000 on each side also keeps the products of the ratio
// test far from wrapping.
std::string parsePictureSize(const std::string& text, uint32_t& width, uint32_t& height) {
    size_t x = text.find('x');
    uint64_t w = 0, h = 0;
    // Digits only on both sides: no sign, no spaces, no "960x540x2".
    if (x == std::string::npos || !parseIndex(text.substr(0, x), w) || !parseIndex(text.substr(x + 1), h) ||
        w > 100000 || h > 100000)
        return format("--size: '%s' is not WxH (e.g. 960x540)", text.c_str());
    // The ratio alone does not ensure this: 336x189 is exactly 16:9 but has an odd height.
    if (w % 2 != 0 || h % 2 != 0) return format("--size %s: width and height must be even", text.c_str());
    // Cross-multiplied to stay in whole numbers: 960 * 9 and 540 * 16 are both 8640, so 960x540 is
    // exactly 16:9, with no rounding to allow for.
    if (w * 9 != h * 16) return format("--size %s is not 16:9 (the overlay pictures are)", text.c_str());
    // Testing the width is enough, as the ratio already fixes the height: 320 means 180 and 3840
    // means 2160. This also refuses 0x0, which passes the tests above.
    if (w < kMinPictureWidth || w > kMaxPictureWidth)
        return format("--size %s is outside 320x180 to 3840x2160", text.c_str());
    width = uint32_t(w);
    height = uint32_t(h);
    return {};
}

// The loop only reads values and notes which options were seen. Whatever depends on two options
// waits until after it, so the order on the command line makes no difference.
ParsedOptions parseCaptureArguments(const std::vector<std::string>& arguments) {
    ParsedOptions parsed;
    CaptureOptions& o = parsed.options;
    // On failure the options may be half filled, so a caller has to look at error before using
    // them.
    auto fail = [&](std::string message) {
        parsed.error = std::move(message);
        return parsed;
    };

    // Kept apart from the values because a default can also be a real request: --time 0 leaves
    // o.time at 0.0, just as if it had not been given. --frames-range uses o.frameRangeGiven
    // instead, since later functions need to know it too.
    bool hasTime = false, hasFrom = false, hasTo = false, hasFps = false, hasOut = false, hasDump = false,
         hasProfile = false, hasWay = false, hasBoundSkips = false, hasHelp = false, hasVersion = false,
         hasDevice = false, hasSize = false, hasNoAudio = false, hasStepQuality = false,
         hasStep = false;
    for (size_t k = 0; k < arguments.size(); ++k) {
        std::string name = arguments[k];
        std::string value;
        bool inlineValue = false;
        if (name.rfind("--", 0) == 0) {
            // Split at the first '=', so a value may contain more of them: --out=a=b.png names the
            // file "a=b.png".
            size_t equals = name.find('=');
            if (equals != std::string::npos) {
                value = name.substr(equals + 1);
                name = name.substr(0, equals);
                inlineValue = true;
            }
        } else {
            return fail(format("unexpected argument '%s' (see --help)", name.c_str()));
        }

        // Like the two helpers below, returns an error line, or empty when the option is fine.
        auto flag = [&](bool& seen) -> std::string {
            if (inlineValue) return format("%s takes no value", name.c_str());
            if (seen) return format("%s given twice", name.c_str());
            seen = true;
            return {};
        };
        // The option's value: the text after '=' or the next argument. Another
        // option in its place means the value was left out.
        auto takeValue = [&](bool& seen, std::string& out) -> std::string {
            if (seen) return format("%s given twice", name.c_str());
            seen = true;
            if (!inlineValue) {
                // Only a double dash counts as another option, so "--time -1" is read as a number
                // here and refused later by checkCaptureTimes. A value that does begin with "--"
                // can still be given after an '='.
                if (k + 1 >= arguments.size() || arguments[k + 1].rfind("--", 0) == 0)
                    return format("%s needs a value", name.c_str());
                // Moves the outer loop on as well; otherwise the value would be read next as an
                // argument of its own and refused as unexpected.
                value = arguments[++k];
            }
            // Catches "--out=" and an argument that is an empty string.
            if (value.empty()) return format("%s needs a value", name.c_str());
            out = value;
            return {};
        };
        auto takeNumber = [&](bool& seen, double& out) -> std::string {
            std::string text;
            if (std::string error = takeValue(seen, text); !error.empty()) return error;
            if (!parseNumber(text, out)) return format("%s: '%s' is not a number", name.c_str(), text.c_str());
            return {};
        };

        std::string error;
        // Each branch leaves its complaint in error and may store a setting even when there is
        // one. That does no harm, because the test after the chain ends the parse before the
        // options are used.
        if (name == "--help") {
            error = flag(hasHelp);
        } else if (name == "--version") {
            error = flag(hasVersion);
        } else if (name == "--device") {
            error = flag(hasDevice);
        } else if (name == "--size") {
            std::string size;
            error = takeValue(hasSize, size);
            if (error.empty()) error = parsePictureSize(size, o.width, o.height);
        } else if (name == "--no-audio") {
            error = flag(hasNoAudio);
            o.audio = false;
        } else if (name == "--time") {
            error = takeNumber(hasTime, o.time);
        } else if (name == "--from") {
            error = takeNumber(hasFrom, o.from);
        } else if (name == "--to") {
            error = takeNumber(hasTo, o.to);
        } else if (name == "--fps") {
            error = takeNumber(hasFps, o.fps);
        } else if (name == "--out") {
            error = takeValue(hasOut, o.out);
        } else if (name == "--way") {
            std::string way;
            error = takeValue(hasWay, way);
            if (error.empty() && way == "traced")
                o.cellWay = CELL_WAY_TRACED;
            else if (error.empty() && way == "walk")
                o.cellWay = CELL_WAY_WALK;
            else if (error.empty() && (way == "resolve2" || way == "resolve3")) {
                // Only these two ways move coarseFactor off its default, which is how the check
                // after the loop recognises them.
                o.cellWay = CELL_WAY_WALK;
                o.coarseFactor = way == "resolve2" ? 2u : 3u;
            } else if (error.empty())
                error = format("--way: unknown way '%s' (traced, walk, resolve2 or resolve3)", way.c_str());
        } else if (name == "--bound-skips") {
            // Without this option boundSkips stays at -1, and main then leaves the renderer's own
            // setting untouched.
            std::string skips;
            error = takeValue(hasBoundSkips, skips);
            if (error.empty() && skips == "on")
                o.boundSkips = 1;
            else if (error.empty() && skips == "off")
                o.boundSkips = 0;
            else if (error.empty())
                error = format("--bound-skips: unknown setting '%s' (on or off)", skips.c_str());
        } else if (name == "--step-quality") {
            std::string list;
            error = takeValue(hasStepQuality, list);
            // The <= makes a trailing comma an error: for "1," the second pass starts at 2, the
            // list's size, and finds an empty item, which is not a number. For "1" the start moves
            // from 0 to 2, past the size of 1, and the loop ends.
            for (size_t start = 0; error.empty() && start <= list.size();) {
                size_t comma = list.find(',', start);
                if (comma == std::string::npos) comma = list.size();
                const std::string item = list.substr(start, comma - start);
                double t = 0;
                if (!parseNumber(item, t))
                    error = format("--step-quality: '%s' is not a number (times are T1,T2,...)", item.c_str());
                else
                    o.qualityTimes.push_back(t);
                start = comma + 1;
            }
        } else if (name == "--step") {
            std::string step;
            // This k is the step's number and hides the loop's k inside this branch. takeValue
            // still advances the loop's k, which it captured before this one existed.
            uint64_t k = 0;
            error = takeValue(hasStep, step);
            if (error.empty() && (!parseIndex(step, k) || k >= kPictureSteps.size()))
                error = format("--step: '%s' is not a step of the picture ladder (0 to %zu)", step.c_str(),
                               kPictureSteps.size() - 1);
            o.pictureStep = int(k);
        } else if (name == "--profile") {
            error = flag(hasProfile);
            o.profile = true;
        } else if (name == "--dump") {
            std::string what;
            error = takeValue(hasDump, what);
            if (error.empty() && what != "state")
                error = format("--dump: unknown item '%s' (only 'state')", what.c_str());
            o.dumpState = true;
        } else if (name == "--frames-range") {
            std::string range;
            error = takeValue(o.frameRangeGiven, range);
            if (error.empty()) {
                // Split at the first colon, so "1:2:3" leaves "2:3" for the end, which fails the
                // digit test. Whether the range fits the sequence is left to checkCaptureTimes, as
                // --from, --to and --fps may come later on the line.
                size_t colon = range.find(':');
                if (colon == std::string::npos || !parseIndex(range.substr(0, colon), o.rangeFirst) ||
                    !parseIndex(range.substr(colon + 1), o.rangeEnd))
                    error = format("--frames-range: '%s' is not I:J (two frame numbers)", range.c_str());
                else if (o.rangeFirst >= o.rangeEnd)
                    error = format("--frames-range: '%s' is empty (I must be below J)", range.c_str());
            }
        } else {
            error = format("unknown option '%s' (see --help)", name.c_str());
        }
        // The first error ends the parse, so the message is about the leftmost faulty argument.
        if (!error.empty()) return fail(error);
    }

    // These three need nothing else and skip the combination checks below, so "--time 5 --help"
    // prints the help although --time alone would be incomplete. An argument that is faulty in
    // itself has already failed in the loop, even next to --help.
    if (hasHelp) {
        o.mode = CaptureMode::Help;
        return parsed;
    }
    if (hasVersion) {
        o.mode = CaptureMode::Version;
        return parsed;
    }
    if (hasDevice) {
        o.mode = CaptureMode::Device;
        return parsed;
    }
    // For example, 320x180 is an accepted size but fails with resolve3, because 320 is not a
    // multiple of 3; 960x540 works with both factors.
    if (o.coarseFactor != COARSE_FACTOR_NONE && (o.width % o.coarseFactor != 0 || o.height % o.coarseFactor != 0))
        return fail(format("--way resolve%u: the picture's sides must be multiples of %u (got %ux%u)", o.coarseFactor,
                           o.coarseFactor, o.width, o.height));
    // One of these options is enough to mean a sequence. A partly given one can then be told what
    // is missing, or that it clashes with --time.
    bool sequence = hasFrom || hasTo || hasFps || o.frameRangeGiven;
    if (hasStep && (hasSize || hasWay))
        return fail("--step renders the step's own picture and way on a 1920x1080 screen: not with --size or --way");
    if (hasStep && hasProfile) return fail("--profile times the picture as rendered: not with --step");
    // Comes before the still and sequence branches so that a clash is explained in terms of
    // --step-quality. Of the other rendering options, only --bound-skips is let through.
    if (hasStepQuality) {
        // It renders every step itself, on 1920x1080 images, and prints a table.
        o.mode = CaptureMode::StepQuality;
        if (hasTime || sequence) return fail("--step-quality renders its own frames: not with --time or a sequence");
        if (hasOut || hasDump || hasProfile || hasNoAudio || hasStep)
            return fail("--step-quality prints a table: not with --out, --dump, --profile, --no-audio or --step");
        if (hasSize) return fail("--step-quality measures the steps on a 1920x1080 screen: not with --size");
        if (hasWay) return fail("--step-quality measures every step in its own way: not with --way");
        return parsed;
    }
    if (hasTime && sequence) return fail("--time renders one frame; --from/--to/--fps/--frames-range a sequence: not both");
    if (hasTime) {
        o.mode = CaptureMode::Still;
        // Any one of the three gives a still something to produce, so --dump state or --profile
        // works without a file.
        if (!hasOut && !hasDump && !hasProfile) return fail("nothing to do: give --out, --dump state or --profile");
        if (hasNoAudio) return fail("--no-audio applies to an .mp4 sequence");
        return parsed;
    }
    if (sequence) {
        // Has to be set before the --no-audio test below, because writesVideo answers false in any
        // other mode.
        o.mode = CaptureMode::Sequence;
        if (!hasFrom || !hasTo || !hasFps) return fail("a sequence needs --from, --to and --fps");
        if (!hasOut) return fail("a sequence needs --out DIR/ or --out FILE.mp4");
        if (hasDump) return fail("--dump state works on one frame (--time)");
        // parseNumber has already refused NaN and infinity, so these two tests leave a finite rate
        // above 0, which sequenceFrameTime can divide by.
        if (o.fps <= 0.0) return fail(format("--fps must be above 0 (got %g)", o.fps));
        if (o.fps > kMaxFps) return fail(format("--fps above %g is not supported (got %g)", kMaxFps, o.fps));
        if (hasNoAudio && !writesVideo(o)) return fail("--no-audio applies to an .mp4 sequence");
        return parsed;
    }
    // Reached when no option chose a mode, for example with --size alone.
    return fail("nothing to render: give --time T or --from A --to B --fps N (see --help)");
}

uint64_t sequenceFrameCount(double from, double to, double fps) {
    // Written as negated comparisons so that a NaN also gives 0 frames.
    if (!(from < to) || !(fps > 0.0)) return 0;
    // Start from the estimate, then settle the boundary with the defining test.
    uint64_t n = static_cast<uint64_t>(std::ceil((to - from) * fps));
    while (n > 0 && !(sequenceFrameTime(from, fps, n - 1) < to)) --n;
    while (sequenceFrameTime(from, fps, n) < to) ++n;
    return n;
}

std::string checkCaptureTimes(const CaptureOptions& o, double trackSeconds) {
    auto outside = [&](const char* name, double t) {
        return format("%s %g is outside the soundtrack [0, %.3f] s", name, t, trackSeconds);
    };
    if (o.mode == CaptureMode::Still) {
        // Both ends are allowed, so a time equal to the soundtrack's length passes.
        if (o.time < 0.0 || o.time > trackSeconds) return outside("--time", o.time);
    } else if (o.mode == CaptureMode::StepQuality) {
        for (double t : o.qualityTimes)
            if (t < 0.0 || t > trackSeconds) return outside("--step-quality", t);
    } else if (o.mode == CaptureMode::Sequence) {
        if (o.from < 0.0 || o.from > trackSeconds) return outside("--from", o.from);
        if (o.to < 0.0 || o.to > trackSeconds) return outside("--to", o.to);
        if (o.from > o.to) return format("--from %g is after --to %g", o.from, o.to);
        uint64_t count = sequenceFrameCount(o.from, o.to, o.fps);
        // Since from > to is refused above, this is the case of equal times: with from below to,
        // frame 0 lies at from and counts.
        if (count == 0) return format("--from %g to --to %g holds no frame", o.from, o.to);
        // rangeEnd is exclusive, so with 30 frames 0:30 fits and 0:31 does not. The parser made
        // sure rangeFirst is below rangeEnd, so testing the end covers both.
        if (o.frameRangeGiven && o.rangeEnd > count)
            return format("--frames-range %llu:%llu goes past the %llu frames of this sequence (0:%llu)",
                          static_cast<unsigned long long>(o.rangeFirst), static_cast<unsigned long long>(o.rangeEnd),
                          static_cast<unsigned long long>(count), static_cast<unsigned long long>(count));
    }
    // Help, Version and Device carry no times and come straight here.
    return {};
}

// Frame numbers stay those of the whole sequence: --frames-range 10:20 starts at 10, not 0, so
// sequenceFrameTime gives a frame the same time as in a full run. Modes other than Sequence count
// as a single frame.
FrameSpan selectedFrames(const CaptureOptions& o) {
    if (o.mode != CaptureMode::Sequence) return {0, 1};
    if (o.frameRangeGiven) return {o.rangeFirst, o.rangeEnd};
    return {0, sequenceFrameCount(o.from, o.to, o.fps)};
}

// The letter case of the ending does not matter, but "clip.mp4/" ends in a slash and so means a
// directory.
bool writesVideo(const CaptureOptions& o) { return o.mode == CaptureMode::Sequence && endsWithIgnoringCase(o.out, ".mp4"); }

// The size limits and exit statuses are written out by hand in this text, so a change to
// kMinPictureWidth, kMaxPictureWidth or the kExit constants has to be made here too. The literal
// opens right after the parenthesis so that the output does not begin with an empty line.
const char* captureUsage() {
    return R"(Usage:
  penumbra-capture --time T [--out FILE.png] [--size WxH | --step K] [--way W] [--dump state]
                   [--profile]
  penumbra-capture --from A --to B --fps N --out DIR/|FILE.mp4 [--size WxH | --step K] [--way W]
                   [--frames-range I:J] [--no-audio] [--profile]
  penumbra-capture --step-quality T1[,T2,...] [--bound-skips S]
  penumbra-capture --help | --version | --device

Renders the demo offline with its own start-up and frame code: no window, no
audio device. Times are demo times in seconds, from 0 to the soundtrack's
length (about 192.5 s). Options also take the form --name=value.

One frame:
  --time T          render the frame at demo time T
  --out FILE        write it as an 8-bit RGB PNG (exactly the presented bytes)
  --dump state      print the frame's SceneState as JSON on stdout; alone, only
                    the per-frame state pass runs
  --profile         print each pass's GPU time and the frame total on stdout,
                    then the frame's work per pass, counted in a second render,
                    and the medium's work and frame-time estimate of both ways
                    side by side (two more counted renders)

A sequence:
  --from A --to B --fps N
                    frame i is rendered at T = A + i/N for i = 0, 1, 2, ...
                    while A + i/N < B (B itself is never rendered); N > 0
  --out DIR/        PNG files DIR/frame-000000.png, ... numbered by i; DIR is
                    made if its parent exists
  --out FILE.mp4    H.264 (yuv420p) + AAC through ffmpeg, with the soundtrack
                    from the first frame's time to B (or to the end of the last
                    frame rendered, when stopped early)
  --frames-range I:J
                    render only frames I <= i < J, under the same numbers and
                    times: split one sequence across processes or machines
  --no-audio        with FILE.mp4: H.264 only, no soundtrack (a segment to be
                    joined with others and given its sound afterwards)
  --profile         print the GPU times of every frame

Picture steps:
  --step-quality T1,T2,...
                    at each time, render the exact picture, then every step of
                    the demo's picture ladder as the demo shows it on a
                    1920x1080 screen, and print per step against the exact
                    picture: PSNR (red, green, blue), SSIM on luma, the share
                    of pixels within 3/255, and the worst 32x32 tile's PSNR
                    and place. Each time costs several 1080p frames.

Both kinds:
  --way W           how rays visit the medium's cells: traced (the default, the
                    reference picture: a trace call through the acceleration
                    structures) or walk (a walk of the cell grid, front to
                    back: no structure is built; the same picture up to the
                    order of the cells' contributions), or resolve2 / resolve3
                    (the walk on a grid coarser by 2 or 3 per axis, each pixel
                    of the full picture taking the medium from the coarse
                    samples around it, and tracing its own where they
                    disagree; the sides of --size must then be multiples of
                    2 or 3)
  --bound-skips S   on or off: skip the medium's and the glow's reads that
                    per-frame bounds show to be idle (the same picture to the
                    byte; on by default on a GPU, off on a CPU renderer, where
                    it costs more time than it saves)
  --size WxH        render and write W x H pixels instead of 1920x1080: the
                    same picture, finer or coarser (every pass at that size).
                    16:9, even, from 320x180 to 3840x2160 (e.g. 960x540, 480x270)
  --step K          write what the demo shows on a 1920x1080 screen at step K
                    of its picture ladder, counted from 0, the exact picture,
                    down to the cheapest (--step-quality lists them): the main
                    render at the step's size and way, scaled up, the rest at
                    1080p. Not with --size, --way or --profile
  --version         print the build (the source's git commit) and stop
  --device          print the Vulkan device and driver frames are rendered on
                    and stop (frames are byte-identical only on the same ones)

Progress goes to stderr. Ctrl-C stops after the frame in progress and keeps
the frames done (an mp4 is finished with them); a second Ctrl-C ends at once.

Exit status: 0 done, 1 failure, 2 bad command line, 130 stopped by Ctrl-C.
)";
}
