#include "video_output.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/demo.h"
#include "interrupt.h"
#include "soundtrack_excerpt.h"

extern char** environ;

namespace {

std::string formatNumber(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

} // namespace

std::string findOnPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = std::getenv("PATH");
    std::string directories = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= directories.size()) {
        size_t end = directories.find(':', start);
        if (end == std::string::npos) end = directories.size();
        std::string directory = directories.substr(start, end - start);
        std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        struct stat status{};
        if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, bool pipeInput) {
    char errorsName[] = "/tmp/penumbra-capture-stderr-XXXXXX";
    errors_ = mkostemp(errorsName, O_CLOEXEC);
    if (errors_ < 0) throw CaptureError("cannot make a temporary file for " + arguments[0] + " (" + lastSystemError() + ")");
    unlink(errorsName); // read back through the descriptor only

    int pipeEnds[2] = {-1, -1};
    if (pipeInput && pipe2(pipeEnds, O_CLOEXEC) != 0) throw CaptureError("cannot make a pipe (" + lastSystemError() + ")");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipeInput)
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors_, STDERR_FILENO);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);

    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int result = posix_spawn(&pid_, arguments[0].c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (pipeInput) close(pipeEnds[0]);
    if (result != 0) {
        if (pipeInput) close(pipeEnds[1]);
        close(errors_);
        pid_ = -1;
        errno = result;
        throw CaptureError("cannot start " + arguments[0] + " (" + lastSystemError() + ")");
    }
    input_ = pipeEnds[1];
    registerChildProcess(pid_);
}

ChildProcess::~ChildProcess() {
    closeInput();
    wait();
    if (errors_ >= 0) close(errors_);
}

void ChildProcess::write(const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = ::write(input_, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            std::string reason = lastSystemError();
            closeInput();
            wait();
            std::string line = lastErrorLine();
            throw CaptureError("ffmpeg stopped taking frames (" + (line.empty() ? reason : line) + ")");
        }
        bytes += written;
        size -= size_t(written);
    }
}

void ChildProcess::closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
}

int ChildProcess::wait() {
    if (pid_ < 0) return status_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    unregisterChildProcess(pid_);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

std::string ChildProcess::lastErrorLine() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    off_t offset = 0;
    while ((n = pread(errors_, buffer, sizeof buffer, offset)) > 0) {
        text.append(buffer, size_t(n));
        offset += n;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    size_t newline = text.find_last_of("\r\n");
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

VideoOutput::VideoOutput(std::string target, double fps) : target_(std::move(target)), fps_(fps) {
    ffmpeg_ = findOnPath("ffmpeg");
    if (ffmpeg_.empty()) throw CaptureError("ffmpeg is not on PATH; it is needed for .mp4 output");
    muxed_ = std::make_unique<StagedFile>(target_); // proves the directory writable
    muxed_->closeForOtherWriter();
    videoPath_ = temporaryNameFor(target_, "video", ".mp4");
    audioPath_ = temporaryNameFor(target_, "audio", ".f32");
}

VideoOutput::~VideoOutput() {
    encoder_.reset(); // lets ffmpeg end before its file is removed
    for (const std::string& path : {videoPath_, audioPath_}) {
        unlink(path.c_str());
        unregisterTemporaryFile(path);
    }
}

void VideoOutput::start() {
    registerTemporaryFile(videoPath_);
    // Colour: the frames are display-ready sRGB values; the matrix and the tags
    // say BT.709 so that players convert them back the same way.
    encoder_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ffmpeg_, "-hide_banner", "-nostats", "-loglevel", "error", "-y",
                                 "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                                 std::to_string(SCREEN_WIDTH) + "x" + std::to_string(SCREEN_HEIGHT),
                                 "-r", formatNumber(fps_), "-i", "pipe:0",
                                 "-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
                                 "-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p",
                                 "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "iec61966-2-1",
                                 "-color_range", "tv", "-f", "mp4", videoPath_},
        /*pipeInput=*/true);
}

void VideoOutput::addFrame(const uint8_t* rgb) {
    encoder_->write(rgb, size_t(SCREEN_WIDTH) * SCREEN_HEIGHT * 3);
    ++frames_;
}

void VideoOutput::finish(double audioFrom, double audioTo) {
    encoder_->closeInput();
    if (int status = encoder_->wait(); status != 0)
        throw CaptureError("ffmpeg could not encode the video (status " + std::to_string(status) + ": " +
                           encoder_->lastErrorLine() + ")");
    encoder_.reset();

    SoundtrackFormat format;
    std::vector<float> samples = decodeSoundtrack(audioFrom, audioTo, format);

    registerTemporaryFile(audioPath_);
    FILE* audio = std::fopen(audioPath_.c_str(), "wb");
    if (!audio) throw CaptureError(audioPath_ + ": cannot be written (" + lastSystemError() + ")");
    size_t written = std::fwrite(samples.data(), sizeof(float), samples.size(), audio);
    if (std::fclose(audio) != 0 || written != samples.size())
        throw CaptureError(audioPath_ + ": cannot be written (" + lastSystemError() + ")");

    ChildProcess muxer(
        {ffmpeg_, "-hide_banner", "-nostats", "-nostdin", "-loglevel", "error", "-y", "-i", videoPath_,
         "-f", "f32le", "-ar", std::to_string(format.sampleRate), "-ac", std::to_string(format.channels),
         "-i", audioPath_, "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-c:a", "aac", "-b:a", "256k",
         "-movflags", "+faststart", "-f", "mp4", muxed_->temporaryPath()},
        /*pipeInput=*/false);
    if (int status = muxer.wait(); status != 0)
        throw CaptureError("ffmpeg could not add the soundtrack (status " + std::to_string(status) + ": " +
                           muxer.lastErrorLine() + ")");
    muxed_->commit();
}
