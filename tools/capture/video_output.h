// mp4 output through ffmpeg: rendered frames are piped raw into an H.264
// encoder while they come; the soundtrack is added once the frames are done,
// cut to the span actually rendered, so that a stopped run still gives a
// complete, playable file.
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

    void write(const void* data, size_t size); // throws CaptureError when the child stopped reading
    void closeInput();
    // Waits for the end; returns the exit status (128 + signal when killed).
    int wait();
    // The last non-empty line the child wrote to its standard error.
    std::string lastErrorLine();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int errors_ = -1;
    int status_ = -1;
};

// The full path of an executable found on PATH, or empty.
std::string findOnPath(const std::string& name);

class VideoOutput {
public:
    // Checks that ffmpeg exists and that the file's directory is writable,
    // without starting anything. Throws CaptureError.
    VideoOutput(std::string target, double fps);
    ~VideoOutput();

    void start();                        // starts the encoder; throws CaptureError
    void addFrame(const uint8_t* rgb);   // 1920x1080 RGB; throws CaptureError
    // Ends the video stream, adds the soundtrack from demo time audioFrom to
    // audioTo and puts the file in place. Throws CaptureError.
    void finish(double audioFrom, double audioTo);
    uint64_t framesWritten() const { return frames_; }

private:
    std::string target_;
    std::string ffmpeg_;
    double fps_;
    std::unique_ptr<StagedFile> muxed_;  // the final file under its temporary name
    std::string videoPath_, audioPath_;
    std::unique_ptr<ChildProcess> encoder_;
    uint64_t frames_ = 0;
};
