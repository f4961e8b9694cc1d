// Helpers of the capture tests: running the tool and ffmpeg's tools as child
// processes, scratch directories, comparing pictures.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

// The built capture tool (PENUMBRA_BUILD_DIR/penumbra-capture).
std::string captureExecutable();

// A fresh empty directory under /tmp, removed with its contents at exit.
std::string scratchDirectory(const std::string& tag);

// Names in a directory (not . and ..), sorted.
std::vector<std::string> directoryEntries(const std::string& directory);

bool fileExists(const std::string& path);
std::string readWholeFile(const std::string& path);

struct ProcessResult {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
};

// A child process with stdout and stderr going to files, in a process group of
// its own (so that a signal to the group is what a Ctrl-C at a terminal sends).
class Child {
public:
    explicit Child(const std::vector<std::string>& arguments);
    ~Child();
    pid_t pid() const { return pid_; }
    std::string errSoFar() const;
    // Waits until stderr contains text or the child ended; false on timeout or end.
    bool waitForErr(const std::string& text, std::chrono::seconds timeout);
    ProcessResult wait();

private:
    pid_t pid_ = -1;
    std::string outPath_, errPath_;
    bool finished_ = false;
    ProcessResult result_;
};

ProcessResult runProcess(const std::vector<std::string>& arguments);

// Lines of text, without their newlines; a last line without newline counts.
std::vector<std::string> splitLines(const std::string& text);

// Peak signal-to-noise ratio of two equally long 8-bit pictures, in dB
// (infinity when equal).
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// What ffprobe finds in a file, by stream type ("video", "audio"); frames are
// counted by decoding.
struct StreamInfo {
    std::string codec, pixelFormat;
    int width = 0, height = 0;
    long frames = -1;
    double duration = -1.0;
};
std::map<std::string, StreamInfo> probe(const std::string& path);

// The file decoded by ffmpeg with the given output options, as raw bytes.
std::vector<uint8_t> decodeOutput(const std::string& path, const std::vector<std::string>& format);

// A directory of small scripts standing in for ffmpeg, placed first on PATH by
// the tests that use it; /usr/bin/ffprobe is linked in beside them.
struct FakeTools {
    std::string directory;
    // Writes `name` into the directory as an executable /bin/sh script with this body.
    void script(const std::string& name, const std::string& body) const;
};
FakeTools fakeTools(const std::string& tag);
