// The capture executable's command line: help, refusals, and the state dump
// (which runs only the per-frame state pass).
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sys/stat.h>

#include "capture_support.h"
#include "test_paths.h"

namespace {

// A small strict JSON reader for the dump: objects, arrays, numbers only.
struct JsonReader {
    const std::string& text;
    size_t at = 0;
    std::map<std::string, std::vector<double>> fields; // each field flattened to its numbers
    std::vector<std::string> order;

    void space() {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    }
    void expect(char c) {
        space();
        if (at >= text.size() || text[at] != c) throw std::runtime_error(std::string("expected '") + c + "' at " + std::to_string(at));
        ++at;
    }
    bool peek(char c) {
        space();
        return at < text.size() && text[at] == c;
    }
    std::string string() {
        expect('"');
        size_t end = text.find('"', at);
        if (end == std::string::npos) throw std::runtime_error("unterminated string");
        std::string s = text.substr(at, end - at);
        at = end + 1;
        return s;
    }
    void value(std::vector<double>& out) {
        if (peek('[')) {
            expect('[');
            if (!peek(']')) {
                value(out);
                while (peek(',')) expect(','), value(out);
            }
            expect(']');
            return;
        }
        space();
        size_t start = at;
        if (at < text.size() && text[at] == '-') ++at;
        while (at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.' ||
                                    text[at] == 'e' || text[at] == 'E' || text[at] == '+' || text[at] == '-'))
            ++at;
        if (at == start) throw std::runtime_error("expected a number at " + std::to_string(start));
        out.push_back(std::stod(text.substr(start, at - start)));
    }
    void object() {
        expect('{');
        do {
            std::string key = string();
            expect(':');
            if (fields.count(key)) throw std::runtime_error("duplicate key " + key);
            order.push_back(key);
            value(fields[key]);
        } while (peek(',') && (expect(','), true));
        expect('}');
        space();
        if (at != text.size()) throw std::runtime_error("text after the object");
    }
};

TEST(CaptureCli, HelpDescribesBothModes) {
    ProcessResult r = runProcess({captureExecutable(), "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* needle : {"--time T", "--from A --to B --fps N", "A + i/N < B", "--frames-range I:J",
                               "--dump state", "--profile", "FILE.mp4", "Ctrl-C"})
        EXPECT_NE(r.out.find(needle), std::string::npos) << needle;
}

TEST(CaptureCli, VersionIsTheSourceCommit) {
    ProcessResult r = runProcess({captureExecutable(), "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    const std::string prefix = "penumbra-capture ";
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    std::string version = lines[0].substr(prefix.size());
    const std::string dirty = "-dirty";
    std::string commit = version.size() > dirty.size() && version.ends_with(dirty)
                             ? version.substr(0, version.size() - dirty.size())
                             : version;
    ASSERT_EQ(commit.size(), 40u) << version;
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << version;
    // The commit the tree is at: the tests run in the checkout the tool was built
    // from, and git is part of the set-up.
    ProcessResult head = runProcess({"/usr/bin/git", "-C", testSourceDir(), "rev-parse", "HEAD"});
    ASSERT_EQ(head.status, 0) << "git cannot read the checkout's commit: " << head.err;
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
    const char* fragment;
    const char* mustNotExist; // relative to the scratch directory, or empty
};

TEST(CaptureCli, RefusesWithOneLineAndLeavesNothingBehind) {
    const std::string dir = scratchDirectory("cli");
    // A regular file, to put paths beneath it, and a directory to write over.
    FILE* plain = std::fopen((dir + "/plain").c_str(), "wb");
    std::fclose(plain);
    mkdir((dir + "/folder").c_str(), 0755);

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
        for (std::string a : c.arguments) {
            if (a.rfind("@", 0) == 0) a = dir + a.substr(1);
            arguments.push_back(a);
            shown += a + " ";
        }
        ProcessResult r = runProcess(arguments);
        EXPECT_EQ(r.status, c.status) << shown;
        std::vector<std::string> lines = splitLines(r.err);
        ASSERT_EQ(lines.size(), 1u) << shown << "\n" << r.err;
        EXPECT_EQ(lines[0].rfind("penumbra-capture: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.fragment), std::string::npos) << shown << "gave: " << lines[0];
        EXPECT_EQ(r.out, "") << shown;
        if (*c.mustNotExist) {
            EXPECT_FALSE(fileExists(dir + "/" + c.mustNotExist)) << shown;
        }
        // Nothing else appeared: no output, no hidden temporary.
        EXPECT_EQ(directoryEntries(dir), (std::vector<std::string>{"folder", "plain"})) << shown;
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
    EXPECT_EQ(json.order, expectedOrder);
    const std::map<std::string, size_t> sizes = {{"cameraPosition", 3}, {"cameraBasis", 9}, {"lightPosition", 3},
                                                 {"fixedVectorA", 3},   {"fixedVectorB", 3}};
    for (const std::string& key : expectedOrder) {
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
    EXPECT_NE(a.fields["cameraPosition"], b.fields["cameraPosition"]);
}

} // namespace
