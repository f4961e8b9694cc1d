// mp4 output through ffmpeg: rendered frames are piped raw into an H.264
// encoder while they come; the soundtrack is added once the frames are done,
// cut to the span actually rendered, so that a stopped run still gives a
// complete, playable file. The file takes its name only after ffprobe has
// found in it exactly what was rendered.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "png_file.h"

// A child process in a process group of its own (a Ctrl-C at the terminal
// reaches only this tool, which then ends the child's input cleanly), its
// standard error kept for the error message.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& arguments, bool pipeInput); // throws CaptureError
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False when the child stopped reading (it has then been waited for).
    bool write(const void* data, size_t size);
    void closeInput();
    // Waits for the end; returns the exit status (128 + signal when killed).
    int wait();
    // False once the child has ended (then waited for), without blocking.
    bool running();
    // The last non-empty line the child wrote to its standard error.
    std::string lastErrorLine();
    // Everything the child wrote to its standard output.
    std::string output();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    int status_ = -1;
};

// The full path of an executable found on PATH, or empty.
std::string findOnPath(const std::string& name);

// What ffprobe finds in an mp4.
struct ProbedStream {
    std::string type, codec; // "video" / "audio", "h264" / "aac"
    uint32_t width = 0, height = 0;
    uint64_t packets = 0;
    double duration = -1.0;  // seconds; -1 when the container gives none
};
// Parses ffprobe's compact output (one "key=value|key=value" line per stream).
std::vector<ProbedStream> parseProbedStreams(const std::string& text);

// Checks that the streams are one H.264 video of width x height with exactly
// `frames` frames and, when audioSeconds >= 0, one AAC track that long (within
// its framing); otherwise none. Returns what is wrong, or empty.
std::string checkProbedStreams(const std::vector<ProbedStream>& streams, uint32_t width, uint32_t height,
                               uint64_t frames, double audioSeconds);

// "no space left on device" when the child's message says so or the file
// system holding `path` is (nearly) full; empty otherwise.
std::string noSpaceCause(const std::string& path, const std::string& childMessage = "");

class VideoOutput {
public:
    // Checks that ffmpeg and ffprobe exist and that the file's directory is
    // writable, without starting anything. Throws CaptureError.
    VideoOutput(std::string target, double fps, uint32_t width, uint32_t height, bool audio);
    ~VideoOutput();

    void start();                        // starts the encoder unless it runs; throws CaptureError
    // Throws CaptureError when the encoder has ended already, so that a frame
    // is not rendered for nothing.
    void checkEncoderRunning();
    void addFrame(const uint8_t* rgb);   // width x height RGB; throws CaptureError
    // Ends the video stream, adds the soundtrack from demo time audioFrom to
    // audioTo (unless video only), proves the file whole and puts it in place.
    // Throws CaptureError.
    void finish(double audioFrom, double audioTo);
    uint64_t framesWritten() const { return frames_; }

private:
    // Throws the failure of a step: the full disk when that is the cause.
    [[noreturn]] void fail(const std::string& what, const std::string& detail);
    void proveWhole(const std::string& path, double audioSeconds);

    std::string target_;
    std::string ffmpeg_, ffprobe_;
    double fps_;
    uint32_t width_, height_;
    bool audio_;
    std::unique_ptr<StagedFile> muxed_;  // the final file under its temporary name
    std::string videoPath_, audioPath_;
    std::unique_ptr<ChildProcess> encoder_;
    uint64_t frames_ = 0;
};
