/*
 * Makes an mp4 by running ffmpeg and ffprobe as child processes. VideoOutput must be started
 * before frames are added: start launches the encoder, addFrame pipes raw pixels into it, and
 * finish closes the pipe and waits. With sound, finish then writes the decoded samples to a file
 * and runs a second ffmpeg that joins both; without sound, the encoder has written the staged file
 * directly. Either way proveWhole compares ffprobe's findings with the size, frame count and sound
 * length before the staged file is committed. Failed steps go through fail, which puts a full disk
 * ahead of the child's own message.
 */
#include "video_output.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "interrupt.h"
#include "soundtrack_excerpt.h"

extern char** environ;

namespace {

// Seventeen significant digits are enough to carry a double through text unchanged, so ffmpeg gets
// the frame rate without rounding.
std::string formatNumber(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// An unlinked temporary file for a child's output, read back through the descriptor.
int anonymousTemporaryFile(const std::string& forWhom) {
    char name[] = "/tmp/penumbra-capture-child-XXXXXX";
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) throw CaptureError("cannot make a temporary file for " + forWhom + " (" + lastSystemError() + ")");
    // The file has no name from here on and disappears when its last descriptor closes, so no
    // later clean-up is needed.
    unlink(name);
    return fd;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    off_t offset = 0;
    // The child's output descriptor shares its file position with this one. pread leaves that
    // position alone, where lseek and read would move the place at which a running child writes
    // next.
    while ((n = pread(fd, buffer, sizeof buffer, offset)) > 0) {
        text.append(buffer, size_t(n));
        offset += n;
    }
    return text;
}

// Below this much free space a failed write is taken for a full disk: one
// more frame or a few seconds of sound would not fit.
constexpr unsigned long long kNearlyFullBytes = 1ull << 20;

} // namespace

std::string findOnPath(const std::string& name) {
    // A name with a slash is a path already and is not searched for.
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = std::getenv("PATH");
    std::string directories = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The <= lets a trailing colon yield one last empty entry, which PATH rules take as the
    // current directory: "/bin:" tries /bin and then ".".
    while (start <= directories.size()) {
        size_t end = directories.find(':', start);
        if (end == std::string::npos) end = directories.size();
        std::string directory = directories.substr(start, end - start);
        std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        struct stat status{};
        // Directories can pass the X_OK test too, so the candidate must also be a regular file.
        if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// Needs a non-empty argument list whose first entry is a path, since posix_spawn does not search
// PATH. Output goes to files and not pipes: nobody reads it while the child runs, and a full pipe
// would block the child while this side blocks writing frames.
ChildProcess::ChildProcess(const std::vector<std::string>& arguments, bool pipeInput) {
    output_ = anonymousTemporaryFile(arguments[0]);
    errors_ = anonymousTemporaryFile(arguments[0]);

    int pipeEnds[2] = {-1, -1};
    // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
    // open and not see its end. The copies made by dup2 do not carry the flag.
    if (pipeInput && pipe2(pipeEnds, O_CLOEXEC) != 0) throw CaptureError("cannot make a pipe (" + lastSystemError() + ")");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipeInput)
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output_, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors_, STDERR_FILENO);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults, none;
    // Ignored signals stay ignored across exec, and the signal mask is inherited too, so the child
    // gets default handling and an empty mask whatever this process has set.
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
    // With the read end open here too, a write after the child's death could block forever instead
    // of failing.
    if (pipeInput) close(pipeEnds[0]);
    if (result != 0) {
        if (pipeInput) close(pipeEnds[1]);
        close(output_);
        close(errors_);
        output_ = errors_ = -1;
        pid_ = -1;
        // posix_spawn returns its error number, while lastSystemError reads errno.
        errno = result;
        throw CaptureError("cannot start " + arguments[0] + " (" + lastSystemError() + ")");
    }
    input_ = pipeEnds[1];
    registerChildProcess(pid_);
}

ChildProcess::~ChildProcess() {
    // The input is closed before the wait: a child reading until end of input would otherwise not
    // finish, and neither would this destructor.
    closeInput();
    wait();
    if (output_ >= 0) close(output_);
    if (errors_ >= 0) close(errors_);
}

bool ChildProcess::write(const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // A pipe may take only part of the data. If 65536 bytes of a 1920x1080 frame (6220800
        // bytes) go through, the loop carries on with the remaining 6155264.
        ssize_t written = ::write(input_, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // Once the child is reaped its error output is complete and its status is stored, so
            // the caller can report both.
            closeInput();
            wait();
            return false;
        }
        bytes += written;
        size -= size_t(written);
    }
    return true;
}

void ChildProcess::closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
}

int ChildProcess::wait() {
    // A child can be reaped once, so later calls return the stored status.
    if (pid_ < 0) return status_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    unregisterChildProcess(pid_);
    // The system may give a reaped pid to another process, so it must not be waited for or kept
    // registered. A child killed by signal 9 is reported as 137.
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

bool ChildProcess::running() {
    if (pid_ < 0) return false;
    int status = 0;
    pid_t ended = waitpid(pid_, &status, WNOHANG);
    // WNOHANG gives 0 while the child still runs.
    if (ended != pid_) return true;
    unregisterChildProcess(pid_);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

std::string ChildProcess::lastErrorLine() {
    std::string text = readAll(errors_);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // Trailing line ends are gone by now, so "first\nlast\n" gives "last" and not an empty string.
    // Text of a single line is returned whole.
    size_t newline = text.find_last_of("\r\n");
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

std::string ChildProcess::output() { return readAll(output_); }

std::vector<ProbedStream> parseProbedStreams(const std::string& text) {
    std::vector<ProbedStream> streams;
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = text.size();
        std::string line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (line.empty()) continue;
        ProbedStream stream;
        size_t at = 0;
        while (at <= line.size()) {
            size_t end = line.find('|', at);
            if (end == std::string::npos) end = line.size();
            std::string field = line.substr(at, end - at);
            at = end + 1;
            size_t equals = field.find('=');
            // Fields without "=" are skipped and unknown keys ignored.
            // "codec_type=video|width=640" sets the type and the width and leaves the other
            // members at their defaults.
            if (equals == std::string::npos) continue;
            std::string key = field.substr(0, equals), value = field.substr(equals + 1);
            char* rest = nullptr;
            if (key == "codec_type") stream.type = value;
            if (key == "codec_name") stream.codec = value;
            if (key == "width") stream.width = uint32_t(std::strtoul(value.c_str(), &rest, 10));
            if (key == "height") stream.height = uint32_t(std::strtoul(value.c_str(), &rest, 10));
            if (key == "nb_read_packets") stream.packets = std::strtoull(value.c_str(), &rest, 10);
            if (key == "duration") {
                double seconds = std::strtod(value.c_str(), &rest);
                // The whole value must be a number; "N/A" leaves the duration at -1.
                if (rest != value.c_str() && *rest == '\0') stream.duration = seconds;
            }
        }
        streams.push_back(stream);
    }
    return streams;
}

std::string checkProbedStreams(const std::vector<ProbedStream>& streams, uint32_t width, uint32_t height,
                               uint64_t frames, double audioSeconds) {
    const ProbedStream *video = nullptr, *audio = nullptr;
    for (const ProbedStream& s : streams) {
        // A second video stream fails both tests and is rejected as unexpected, just like a
        // subtitle or data stream.
        if (s.type == "video" && !video)
            video = &s;
        else if (s.type == "audio" && !audio)
            audio = &s;
        else
            return "an unexpected " + (s.type.empty() ? std::string("unknown") : s.type) + " stream";
    }
    if (!video) return "no video stream";
    if (video->codec != "h264") return "the video is " + video->codec + ", not H.264";
    if (video->width != width || video->height != height)
        return "the video is " + std::to_string(video->width) + "x" + std::to_string(video->height) + ", not " +
               std::to_string(width) + "x" + std::to_string(height);
    // Each frame is expected as one packet, so a lost or doubled frame shows up here.
    if (video->packets != frames)
        return std::to_string(video->packets) + " frames instead of " + std::to_string(frames);
    // A negative length means video only; zero still demands a sound track.
    if (audioSeconds < 0.0) return audio ? "a sound track in a video-only file" : "";
    if (!audio) return "no sound track";
    if (audio->codec != "aac") return "the sound is " + audio->codec + ", not AAC";
    // AAC comes in frames of 1024 samples; the container may count a partial last one in full.
    if (!(std::abs(audio->duration - audioSeconds) <= 0.05)) {
        char text[96];
        std::snprintf(text, sizeof text, "the sound lasts %.3f s instead of %.3f s", audio->duration, audioSeconds);
        return text;
    }
    return "";
}

std::string noSpaceCause(const std::string& path, const std::string& childMessage) {
    std::string lower = childMessage;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("no space left on device") != std::string::npos) return "no space left on device";
    size_t slash = path.rfind('/');
    // The directory is asked because the file itself may not exist: "a.mp4" gives ".", "/a.mp4"
    // gives "/" and "out/a.mp4" gives "out".
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct statvfs fileSystem{};
    // f_bavail counts blocks of f_frsize bytes: 200 blocks of 4096 are 819200 bytes, below the
    // 1048576 of the limit.
    if (statvfs(directory.c_str(), &fileSystem) == 0 &&
        (unsigned long long)fileSystem.f_bavail * fileSystem.f_frsize < kNearlyFullBytes)
        return "no space left on device";
    return "";
}

VideoOutput::VideoOutput(std::string target, double fps, uint32_t width, uint32_t height, bool audio)
    : target_(std::move(target)), fps_(fps), width_(width), height_(height), audio_(audio) {
    ffmpeg_ = findOnPath("ffmpeg");
    if (ffmpeg_.empty()) throw CaptureError("ffmpeg is not on PATH; it is needed for .mp4 output");
    ffprobe_ = findOnPath("ffprobe");
    if (ffprobe_.empty()) throw CaptureError("ffprobe is not on PATH; it is needed to check the .mp4 output");
    muxed_ = std::make_unique<StagedFile>(target_); // proves the directory writable
    // ffmpeg will write to this path itself, so the handle is not needed; the empty file stays and
    // holds the name.
    muxed_->closeForOtherWriter();
    // Video only: the encoder writes the final file itself.
    videoPath_ = audio_ ? temporaryNameFor(target_, "video", ".mp4") : muxed_->temporaryPath();
    if (audio_) audioPath_ = temporaryNameFor(target_, "audio", ".f32");
}

VideoOutput::~VideoOutput() {
    // The staged file is a member and goes after this body, so the encoder has ended before that
    // file is removed as well.
    encoder_.reset(); // lets ffmpeg end before its file is removed
    if (!audio_) return; // the encoder's file is the staged file, removed by it
    for (const std::string& path : {videoPath_, audioPath_}) {
        unlink(path.c_str());
        unregisterTemporaryFile(path);
    }
}

void VideoOutput::fail(const std::string& what, const std::string& detail) {
    // A full disk often shows up as some other ffmpeg complaint, so it is looked for before the
    // detail is reported.
    std::string cause = noSpaceCause(target_, detail);
    if (!cause.empty()) throw CaptureError(target_ + ": cannot be written (" + cause + ")");
    throw CaptureError(what + " (" + detail + ")");
}

void VideoOutput::start() {
    if (encoder_) return;
    // Raw frames carry no header, so size, pixel format and rate must match what addFrame sends.
    // "-y" is needed because the staged file already exists in the video-only case, and "-f mp4"
    // because its temporary name does not end in .mp4.
    registerTemporaryFile(videoPath_);
    // Colour: the frames are display-ready sRGB values; the matrix and the tags
    // say BT.709 so that players convert them back the same way.
    encoder_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ffmpeg_, "-hide_banner", "-nostats", "-loglevel", "error", "-y",
                                 "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                                 std::to_string(width_) + "x" + std::to_string(height_),
                                 "-r", formatNumber(fps_), "-i", "pipe:0",
                                 "-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
                                 "-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p",
                                 "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "iec61966-2-1",
                                 "-color_range", "tv", "-movflags", "+faststart", "-f", "mp4", videoPath_},
        /*pipeInput=*/true);
}

void VideoOutput::checkEncoderRunning() {
    // Needs start to have been called. When running returns false the child is already reaped, so
    // the wait below returns the stored status at once.
    if (encoder_->running()) return;
    std::string line = encoder_->lastErrorLine();
    fail("ffmpeg ended before taking " + std::string(frames_ ? "all frames" : "a frame"),
         "status " + std::to_string(encoder_->wait()) + (line.empty() ? "" : ": " + line));
}

void VideoOutput::addFrame(const uint8_t* rgb) {
    if (!encoder_->write(rgb, size_t(width_) * height_ * 3)) {
        std::string line = encoder_->lastErrorLine();
        fail("ffmpeg stopped taking frames", line.empty() ? "it ended with status " + std::to_string(encoder_->wait())
                                                          : line);
    }
    // Counted only after the whole frame went into the pipe; proveWhole expects exactly this many
    // in the file.
    ++frames_;
}

void VideoOutput::finish(double audioFrom, double audioTo) {
    // End of input is what tells ffmpeg to encode its last frames and complete the file; waiting
    // first would block both sides.
    encoder_->closeInput();
    if (int status = encoder_->wait(); status != 0)
        fail("ffmpeg could not encode the video", "status " + std::to_string(status) + ": " + encoder_->lastErrorLine());
    encoder_.reset();
    if (!audio_) {
        // The commit comes after the proof, so a file that fails it does not replace an existing
        // target.
        proveWhole(videoPath_, -1.0);
        muxed_->commit();
        return;
    }

    SoundtrackFormat format;
    std::vector<float> samples = decodeSoundtrack(audioFrom, audioTo, format);

    registerTemporaryFile(audioPath_);
    FILE* audio = std::fopen(audioPath_.c_str(), "wb");
    if (!audio) fail(audioPath_ + ": cannot be written", lastSystemError());
    size_t written = std::fwrite(samples.data(), sizeof(float), samples.size(), audio);
    bool flushed = std::fflush(audio) == 0;
    // Read before fclose, which may change errno.
    std::string reason = lastSystemError();
    if (std::fclose(audio) != 0 || !flushed || written != samples.size())
        fail(audioPath_ + ": cannot be written", reason);

    // The sample file is headerless too, so format, rate and channels are passed along. The video
    // is copied without encoding it again, and the maps take one video stream from the first input
    // and one audio stream from the second.
    ChildProcess muxer(
        {ffmpeg_, "-hide_banner", "-nostats", "-nostdin", "-loglevel", "error", "-y", "-i", videoPath_,
         "-f", "f32le", "-ar", std::to_string(format.sampleRate), "-ac", std::to_string(format.channels),
         "-i", audioPath_, "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-c:a", "aac", "-b:a", "256k",
         "-movflags", "+faststart", "-f", "mp4", muxed_->temporaryPath()},
        /*pipeInput=*/false);
    if (int status = muxer.wait(); status != 0)
        fail("ffmpeg could not add the soundtrack", "status " + std::to_string(status) + ": " + muxer.lastErrorLine());
    // The length comes from the samples decoded, not from audioTo - audioFrom, because the excerpt
    // may be clipped at the track's end. In stereo at 48000 Hz, 960000 floats are 480000 frames,
    // or 10 s.
    proveWhole(muxed_->temporaryPath(), double(samples.size() / format.channels) / format.sampleRate);
    muxed_->commit();
}

void VideoOutput::proveWhole(const std::string& path, double audioSeconds) {
    // "-count_packets" makes ffprobe read through the file and count, instead of relying on what
    // its header claims.
    ChildProcess probe({ffprobe_, "-v", "error", "-count_packets", "-show_entries",
                        "stream=codec_type,codec_name,width,height,nb_read_packets,duration", "-of", "compact=p=0",
                        path},
                       /*pipeInput=*/false);
    int status = probe.wait();
    // The output is parsed only when ffprobe succeeded; otherwise its last error line is the
    // problem reported.
    std::string problem = status != 0 ? "ffprobe: " + probe.lastErrorLine()
                                      : checkProbedStreams(parseProbedStreams(probe.output()), width_, height_,
                                                           frames_, audioSeconds);
    if (!problem.empty()) fail(target_ + ": the file made is not whole", problem);
}
