// The capture executable's command line: help, refusals, the state dump
// (which runs only the per-frame state pass), and the commands the README
// shows, run as a user types them.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sys/stat.h>

#include "capture_support.h"
#include "png_file.h"
#include "test_paths.h"

namespace {

// A small strict JSON reader for the dump: objects, arrays, numbers only.
struct JsonReader {
    // A reference, so the string must outlive the reader. The tests pass the `out` of a
    // ProcessResult they keep in a local variable.
    const std::string& text;
    size_t at = 0;
    std::map<std::string, std::vector<double>> fields; // each field flattened to its numbers
    // Keys in the order they were read. The map sorts its keys, so it cannot show the order in
    // which the dump wrote them.
    std::vector<std::string> order;

    // The cast matters: std::isspace is undefined for a negative char, which a byte above 127 can
    // be.
    void space() {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    }
    // Consumes one required character after any white space. A mismatch or the end of the text
    // throws with the offset, and the exception is how malformed JSON reaches the tests.
    void expect(char c) {
        space();
        if (at >= text.size() || text[at] != c) throw std::runtime_error(std::string("expected '") + c + "' at " + std::to_string(at));
        ++at;
    }
    // Looks at the next character without consuming it, though it does move `at` past white space.
    // At the end of the text it answers false, so loops built on it stop there.
    bool peek(char c) {
        space();
        return at < text.size() && text[at] == c;
    }
    // Takes everything up to the next quote as it stands. Escapes are not interpreted, which is
    // enough for plain field names.
    std::string string() {
        expect('"');
        size_t end = text.find('"', at);
        if (end == std::string::npos) throw std::runtime_error("unterminated string");
        std::string s = text.substr(at, end - at);
        at = end + 1;
        return s;
    }
    // Calls itself for nested arrays and appends every number to the same vector, so the shape is
    // lost and only the sequence stays: [[1, 2], [3]] gives 1, 2, 3, and [] adds nothing.
    void value(std::vector<double>& out) {
        if (peek('[')) {
            expect('[');
            // The empty array is handled first, because value() insists on finding a number or
            // another array.
            if (!peek(']')) {
                value(out);
                while (peek(',')) expect(','), value(out);
            }
            expect(']');
            return;
        }
        // White space goes before `start` is taken, so that `at == start` below means that no
        // number character was found.
        space();
        size_t start = at;
        if (at < text.size() && text[at] == '-') ++at;
        while (at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.' ||
                                    text[at] == 'e' || text[at] == 'E' || text[at] == '+' || text[at] == '-'))
            ++at;
        // Words such as true, null or nan, and quoted strings, end up here, since none of them
        // starts with a character the scan accepts.
        if (at == start) throw std::runtime_error("expected a number at " + std::to_string(start));
        out.push_back(std::stod(text.substr(start, at - start)));
    }
    // Reads the whole text as one object and fills `fields` and `order`. At least one member is
    // required, and a trailing comma fails because string() then finds no opening quote. Call it
    // once per reader: it starts at `at` and ends with the text used up.
    void object() {
        expect('{');
        do {
            std::string key = string();
            expect(':');
            // This must come before fields[key] below, which creates the entry. Without it a
            // repeated key would append its numbers to the first one's.
            if (fields.count(key)) throw std::runtime_error("duplicate key " + key);
            order.push_back(key);
            value(fields[key]);
        } while (peek(',') && (expect(','), true));
        expect('}');
        space();
        // Anything printed after the closing brace, such as a log line on stdout, makes the dump
        // invalid.
        if (at != text.size()) throw std::runtime_error("text after the object");
    }
};

// Help that was asked for is a success: status 0, the text on stdout and nothing on stderr. The
// needles are matched literally, so rewording one of these phrases in the help breaks the test.
TEST(CaptureCli, HelpDescribesBothModes) {
    ProcessResult r = runProcess({captureExecutable(), "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* needle : {"--time T", "--from A --to B --fps N", "A + i/N < B", "--frames-range I:J",
                               "--dump state", "--profile", "FILE.mp4", "Ctrl-C"})
        EXPECT_NE(r.out.find(needle), std::string::npos) << needle;
}

// The line must be the prefix, then 40 lowercase hexadecimal digits, then perhaps "-dirty" for a
// changed tree. The digits are then compared with what git reports for the checkout.
TEST(CaptureCli, VersionIsTheSourceCommit) {
    ProcessResult r = runProcess({captureExecutable(), "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    const std::string prefix = "penumbra-capture ";
    // rfind with position 0 can match only at the start, so this is a starts-with test that does
    // not search the rest of the line.
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    std::string version = lines[0].substr(prefix.size());
    const std::string dirty = "-dirty";
    // The suffix is cut off only when something stands before it: a 46-character version ending in
    // "-dirty" leaves the 40 characters of the commit.
    std::string commit = version.size() > dirty.size() && version.ends_with(dirty)
                             ? version.substr(0, version.size() - dirty.size())
                             : version;
    ASSERT_EQ(commit.size(), 40u) << version;
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << version;
    // The commit the tree is at: the tests run in the checkout the tool was built
    // from, and git is part of the set-up.
    ProcessResult head = runProcess({"/usr/bin/git", "-C", testSourceDir(), "rev-parse", "HEAD"});
    // Fatal, because with a failed git there may be no line for at(0) to return, and the message
    // here names the real cause.
    ASSERT_EQ(head.status, 0) << "git cannot read the checkout's commit: " << head.err;
    // An executable left over from an earlier commit fails here, so rebuild after committing
    // before running this test.
    EXPECT_EQ(commit, splitLines(head.out).at(0)) << "penumbra-capture was built from another commit";
}

// The device and driver frames are rendered on, as hosts rendering parts of
// one video compare them: here lavapipe, with Mesa's driver and its version.
TEST(CaptureCli, DeviceNamesTheDeviceAndTheDriverVersion) {
    ProcessResult r = runProcess({captureExecutable(), "--device"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0].rfind("penumbra-capture device llvmpipe", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("; driver llvmpipe, Mesa "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(", version "), std::string::npos) << lines[0];
}

struct ErrorCase {
    std::vector<std::string> arguments; // "@" stands for the scratch directory
    int status;
    // Looked for anywhere in the single stderr line, so the rest of the wording is free to change.
    const char* fragment;
    const char* mustNotExist; // relative to the scratch directory, or empty
};

// All cases share one scratch directory that must hold just "folder" and "plain" after each run. A
// file left by one case would therefore also fail the cases after it.
TEST(CaptureCli, RefusesWithOneLineAndLeavesNothingBehind) {
    const std::string dir = scratchDirectory("cli");
    // A regular file, to put paths beneath it, and a directory to write over.
    FILE* plain = std::fopen((dir + "/plain").c_str(), "wb");
    std::fclose(plain);
    mkdir((dir + "/folder").c_str(), 0755);

    // Status 2 goes with arguments refused for what they say, status 1 with an output path that
    // cannot be used. In the range case, 1 to 2 s at 4 fps makes 4 frames, so 0:5 asks for one too
    // many; 336x189 has an odd height.
    const ErrorCase cases[] = {
        {{"--bogus"}, 2, "unknown option '--bogus'", ""},
        {{"--time"}, 2, "--time needs a value", ""},
        {{"--time", "noon", "--out", "@/a.png"}, 2, "'noon' is not a number", "a.png"},
        {{"--time", "1e9", "--out", "@/a.png"}, 2, "outside the soundtrack", "a.png"},
        {{"--time", "-1", "--out", "@/a.png"}, 2, "outside the soundtrack", "a.png"},
        {{"--from", "9", "--to", "8", "--fps", "4", "--out", "@/seq/"}, 2, "--from 9 is after --to 8", "seq"},
        {{"--from", "1", "--to", "2", "--fps", "0", "--out", "@/seq/"}, 2, "--fps must be above 0", "seq"},
        {{"--from", "1", "--to", "2", "--fps", "4", "--out", "@/seq/", "--frames-range", "0:5"}, 2,
         "goes past the 4 frames", "seq"},
        // One size refusal reaching the command line; the sizes themselves are capture_options_test's.
        {{"--from", "1", "--to", "2", "--fps", "4", "--size", "336x189", "--out", "@/clip.mp4"}, 2, "must be even",
         "clip.mp4"},
        {{"--from", "1", "--to", "2", "--fps", "4", "--no-audio", "--out", "@/seq/"}, 2,
         "--no-audio applies to an .mp4 sequence", "seq"},
        {{"--time", "1", "--out", "@/missing/a.png"}, 1, "cannot be written", "missing"},
        {{"--time", "1", "--out", "@/plain/a.png"}, 1, "cannot be written", ""},
        {{"--time", "1", "--out", "@/folder"}, 1, "is a directory", ""},
        {{"--from", "1", "--to", "2", "--fps", "4", "--out", "@/missing/clip.mp4"}, 1, "cannot be written", "missing"},
        {{"--from", "1", "--to", "2", "--fps", "4", "--out", "@/missing/deeper/"}, 1, "cannot make the directory",
         "missing"},
        {{"--from", "1", "--to", "2", "--fps", "4", "--out", "@/plain"}, 1, "not a directory", ""},
    };
    for (const ErrorCase& c : cases) {
        std::vector<std::string> arguments{captureExecutable()};
        std::string shown;
        // Taken by value, since the "@" is replaced in the copy while the table stays const.
        for (std::string a : c.arguments) {
            // "@/a.png" becomes the scratch directory followed by "/a.png". Only a leading "@" is
            // replaced.
            if (a.rfind("@", 0) == 0) a = dir + a.substr(1);
            arguments.push_back(a);
            shown += a + " ";
        }
        ProcessResult r = runProcess(arguments);
        EXPECT_EQ(r.status, c.status) << shown;
        std::vector<std::string> lines = splitLines(r.err);
        // Fatal, as the checks below read lines[0]. It also ends the whole test, so later cases do
        // not run after a refusal of no lines or several.
        ASSERT_EQ(lines.size(), 1u) << shown << "\n" << r.err;
        EXPECT_EQ(lines[0].rfind("penumbra-capture: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.fragment), std::string::npos) << shown << "gave: " << lines[0];
        EXPECT_EQ(r.out, "") << shown;
        // An empty string means the case has no path of its own to check; the directory listing
        // below still applies.
        if (*c.mustNotExist) {
            EXPECT_FALSE(fileExists(dir + "/" + c.mustNotExist)) << shown;
        }
        // Nothing else appeared: no output, no hidden temporary.
        EXPECT_EQ(directoryEntries(dir), (std::vector<std::string>{"folder", "plain"})) << shown;
        // The listing above does not look inside "folder", so a temporary file written there would
        // show only here.
        EXPECT_TRUE(directoryEntries(dir + "/folder").empty()) << shown;
    }
}

TEST(CaptureCli, DumpsTheStateAtTimeZeroAsJson) {
    ProcessResult r = runProcess({captureExecutable(), "--time", "0", "--dump", "state"});
    ASSERT_EQ(r.status, 0) << r.err;
    JsonReader json{r.out};
    ASSERT_NO_THROW(json.object()) << r.out;

    const std::vector<std::string> expectedOrder = {
        "cameraPosition", "cameraBasis",   "lightPosition", "focalLength",  "volumeAmbient", "backgroundLevel",
        "volumeLighting", "exposure",      "fixedVectorA",  "fixedVectorB", "lightIntensity"};
    // Comparing the whole list also catches a missing or an additional field, not just a changed
    // order.
    EXPECT_EQ(json.order, expectedOrder);
    const std::map<std::string, size_t> sizes = {{"cameraPosition", 3}, {"cameraBasis", 9}, {"lightPosition", 3},
                                                 {"fixedVectorA", 3},   {"fixedVectorB", 3}};
    for (const std::string& key : expectedOrder) {
        // A field absent from `sizes` is a scalar, which the reader stores as a vector of one
        // number. The 9 of cameraBasis is a flattened 3 by 3.
        size_t size = sizes.count(key) ? sizes.at(key) : 1;
        EXPECT_EQ(json.fields[key].size(), size) << key;
    }
    // Values of the opening shot, computed by the per-frame state pass on the GPU.
    const std::vector<double> camera{0.0, -20.0, 250.0}, light{0.0, 70.0, 80.0};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(json.fields["cameraPosition"][k], camera[k], 1e-4) << k;
        EXPECT_NEAR(json.fields["lightPosition"][k], light[k], 1e-4) << k;
    }
    ASSERT_EQ(json.fields["exposure"].size(), 1u);
    EXPECT_NEAR(json.fields["exposure"][0], 8.0, 1e-6);
}

TEST(CaptureCli, StateDumpFollowsTheDemoTime) {
    // A second time must give another camera: the dump reads this frame's state.
    ProcessResult zero = runProcess({captureExecutable(), "--time", "0", "--dump", "state"});
    ProcessResult later = runProcess({captureExecutable(), "--time", "30", "--dump", "state"});
    ASSERT_EQ(zero.status, 0) << zero.err;
    ASSERT_EQ(later.status, 0) << later.err;
    JsonReader a{zero.out}, b{later.out};
    a.object();
    b.object();
    // Whole vectors are compared exactly, so one differing component is enough.
    EXPECT_NE(a.fields["cameraPosition"], b.fields["cameraPosition"]);
}

// The capture examples of README.md, each run in an empty working directory
// with its relative output name, as a user types them. Where the page's range
// or size would take minutes here, the range is two frames long and the size
// 320x180; every option and output form is the page's. The default size with
// --time and --out is also the window tests' reference still; --version and
// --device are tested in full above. Each row names the page's line, which
// tests/scripts/documented_commands_test.sh looks for.
struct DocumentedCommand {
    const char* documented; // the page's line, as written there
    std::vector<std::string> arguments;
    // Compared with the full listing, so a leftover temporary fails the row as surely as a missing
    // output. Empty for commands that only print.
    std::vector<std::string> made; // the working directory's entries afterwards
    // Runs only after the status and the listing were looked at, and gets the captured output for
    // commands that write no file.
    std::function<void(const std::string& dir, const ProcessResult& r)> check;
};

// Expects the 320x180 that the table's video rows ask for. A failed ASSERT in here leaves this
// function only, not the calling test.
void expectVideo(const std::string& path, long frames, bool withSound) {
    std::map<std::string, StreamInfo> streams = probe(path);
    ASSERT_EQ(streams.count("video"), 1u) << path;
    EXPECT_EQ(streams["video"].codec, "h264") << path;
    EXPECT_EQ(streams["video"].frames, frames) << path;
    EXPECT_EQ(streams["video"].width, 320) << path;
    EXPECT_EQ(streams["video"].height, 180) << path;
    // Counted before streams["audio"] is used, because operator[] would add an empty entry for a
    // missing stream.
    EXPECT_EQ(streams.count("audio"), withSound ? 1u : 0u) << path;
    if (withSound) {
        EXPECT_EQ(streams["audio"].codec, "aac") << path;
    }
}

void expectPng(const std::string& path) {
    RgbImage image = readPngRgb(path);
    EXPECT_EQ(image.width, 320u) << path;
    EXPECT_EQ(image.height, 180u) << path;
}

TEST(CaptureCli, CommandsAsTheReadmeShowsThem) {
    // The shortened ranges give two frames by the rule A + i/N < B: from 20 to 20.05 at 30 fps,
    // frames lie at 20 and 20.033 while 20.067 is past the end; from 0 to 0.03 at 60 fps, 0 and
    // 0.0167 count and 0.0333 does not.
    const DocumentedCommand commands[] = {
        {"build/penumbra-capture --time 50 --out frame.png",
         {"--time", "50", "--size", "320x180", "--out", "frame.png"},
         {"frame.png"},
         [](const std::string& dir, const ProcessResult&) { expectPng(dir + "/frame.png"); }},
        {"build/penumbra-capture --time 50 --size 960x540 --out small.png",
         {"--time", "50", "--size", "320x180", "--out", "small.png"},
         {"small.png"},
         [](const std::string& dir, const ProcessResult&) { expectPng(dir + "/small.png"); }},
        {"build/penumbra-capture --from 20 --to 30 --fps 30 --out dir/",
         {"--from", "20", "--to", "20.05", "--fps", "30", "--size", "320x180", "--out", "dir/"},
         {"dir"},
         [](const std::string& dir, const ProcessResult&) {
             ASSERT_EQ(directoryEntries(dir + "/dir"),
                       (std::vector<std::string>{"frame-000000.png", "frame-000001.png"}));
             for (const char* name : {"/dir/frame-000000.png", "/dir/frame-000001.png"}) expectPng(dir + name);
         }},
        {"build/penumbra-capture --from 0 --to 192.5 --fps 60 --out penumbra.mp4",
         {"--from", "0", "--to", "0.03", "--fps", "60", "--size", "320x180", "--out", "penumbra.mp4"},
         {"penumbra.mp4"},
         [](const std::string& dir, const ProcessResult&) { expectVideo(dir + "/penumbra.mp4", 2, true); }},
        {"build/penumbra-capture --time 50 --dump state",
         {"--time", "50", "--dump", "state"},
         {},
         [](const std::string&, const ProcessResult& r) {
             JsonReader json{r.out};
             EXPECT_NO_THROW(json.object()) << r.out;
         }},
        {"build/penumbra-capture --time 50 --profile",
         {"--time", "50", "--size", "320x180", "--profile"},
         {},
         [](const std::string&, const ProcessResult& r) {
             for (const char* row : {"main render", "frame total", "march samples", "transcendentals, all"})
                 EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
         }},
        // The skips a GPU makes: the main render looks its bounds up.
        {"build/penumbra-capture --time 50 --bound-skips on --profile",
         {"--time", "50", "--size", "320x180", "--bound-skips", "on", "--profile"},
         {},
         [](const std::string&, const ProcessResult& r) {
             // The leading newline ties the match to the start of a line, so the same words
             // further along a row do not count.
             const size_t row = r.out.find("\nmain render: bound lookups");
             ASSERT_NE(row, std::string::npos) << r.out;
             unsigned long long traced = 0;
             // Cuts out the row without its newlines: with `row` at 10 and the next newline at 50,
             // it takes 39 characters from 11 to 49. If no newline follows, the huge length is
             // clamped to the end of the text.
             const std::string line = r.out.substr(row + 1, r.out.find('\n', row + 1) - row - 1);
             ASSERT_EQ(std::sscanf(line.c_str(), "main render: bound lookups %llu", &traced), 1) << line;
             EXPECT_GT(traced, 0u) << line;
         }},
        {"build/penumbra-capture --time 50 --way walk --out walked.png",
         {"--time", "50", "--size", "320x180", "--way", "walk", "--out", "walked.png"},
         {"walked.png"},
         [](const std::string& dir, const ProcessResult&) { expectPng(dir + "/walked.png"); }},
        {"build/penumbra-capture --time 50 --way resolve2 --out resolved.png",
         {"--time", "50", "--size", "320x180", "--way", "resolve2", "--out", "resolved.png"},
         {"resolved.png"},
         [](const std::string& dir, const ProcessResult&) { expectPng(dir + "/resolved.png"); }},
        // A third of the grid needs sides that 3 divides: the smallest such size allowed.
        {"build/penumbra-capture --time 50 --way resolve3 --out resolved3.png",
         {"--time", "50", "--size", "384x216", "--way", "resolve3", "--out", "resolved3.png"},
         {"resolved3.png"},
         [](const std::string& dir, const ProcessResult&) {
             // Not expectPng, which insists on 320x180: 320 is not divisible by 3, while 384 / 3 =
             // 128 and 216 / 3 = 72.
             RgbImage image = readPngRgb(dir + "/resolved3.png");
             EXPECT_EQ(image.width, 384u);
             EXPECT_EQ(image.height, 216u);
         }},
        {"build/penumbra-capture --time 50 --way resolve2 --profile",
         {"--time", "50", "--size", "320x180", "--way", "resolve2", "--profile"},
         {},
         [](const std::string&, const ProcessResult& r) {
             for (const char* row : {"re-traced pixels", "main render, resolved and exact"})
                 EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
         }},
        // What the demo shows at a step: always a 1080p file (no --size with --step).
        {"build/penumbra-capture --time 8.5 --step 5 --out step5-8.5.png",
         {"--time", "8.5", "--step", "5", "--out", "step5-8.5.png"},
         {"step5-8.5.png"},
         [](const std::string& dir, const ProcessResult&) {
             RgbImage image = readPngRgb(dir + "/step5-8.5.png");
             EXPECT_EQ(image.width, 1920u);
             EXPECT_EQ(image.height, 1080u);
         }},
        {"build/penumbra-capture --from 0 --to 10 --fps 30 --frames-range 0:150 --size 480x270 --no-audio --out part-0.mp4",
         {"--from", "0", "--to", "10", "--fps", "30", "--frames-range", "0:2", "--size", "320x180", "--no-audio",
          "--out", "part-0.mp4"},
         {"part-0.mp4"},
         [](const std::string& dir, const ProcessResult&) { expectVideo(dir + "/part-0.mp4", 2, false); }},
        {"build/penumbra-capture --version",
         {"--version"},
         {},
         [](const std::string&, const ProcessResult& r) {
             EXPECT_EQ(r.out.rfind("penumbra-capture ", 0), 0u) << r.out;
         }},
        {"build/penumbra-capture --device",
         {"--device"},
         {},
         [](const std::string&, const ProcessResult& r) {
             EXPECT_EQ(r.out.rfind("penumbra-capture device ", 0), 0u) << r.out;
         }},
    };
    for (const DocumentedCommand& command : commands) {
        SCOPED_TRACE(command.documented);
        const std::string dir = scratchDirectory("documented");
        // The shell takes the directory as $0 and the tool with its options as "$@", so no
        // argument needs quoting. A failed cd skips the tool and gives a nonzero status, and exec
        // makes the status the tool's own. The executable's path must be absolute, as it is
        // resolved after the cd.
        std::vector<std::string> arguments = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir, captureExecutable()};
        arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
        ProcessResult r = runProcess(arguments);
        // Ends the test at the first command that fails, and the trace above names the README line
        // it came from.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(directoryEntries(dir), command.made);
        command.check(dir, r);
    }
}

} // namespace
