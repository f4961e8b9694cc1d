// What the capture tool leaves when things go wrong: ffmpeg missing, dying or
// lying (a stand-in script early on PATH), a full disk (a small tmpfs), and
// interrupts. Every failure must end with one line naming the cause, status 1
// (130 for an interrupt), no file under the final name unless it is whole, and
// no temporary file. The mp4 stage is tested on synthetic frames where no
// rendering is needed; the rest runs the tool at a small size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "capture.h"
#include "capture_support.h"
#include "video_output.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kW = 320, kH = 180;

std::string lowered(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Frames that differ from each other, so that an encoder has something to do.
std::vector<uint8_t> syntheticFrame(int index) {
    std::vector<uint8_t> rgb(size_t(kW) * kH * 3);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            uint8_t* p = &rgb[(size_t(y) * kW + x) * 3];
            p[0] = uint8_t(x + 7 * index);
            p[1] = uint8_t(y * 2);
            p[2] = uint8_t((x ^ y) + 30 * index);
        }
    return rgb;
}

// PATH set for the duration of a scope (VideoOutput looks ffmpeg up on it).
struct ScopedPath {
    std::string saved;
    explicit ScopedPath(const std::string& path) : saved(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", path.c_str(), 1);
    }
    ~ScopedPath() { setenv("PATH", saved.c_str(), 1); }
};

// Stand-ins for ffmpeg: the encoder is the call reading frames from pipe:0,
// the muxer the call that adds the sound.
const char* const kRealEncoderOnly = R"(case "$*" in *pipe:0*) exec /usr/bin/ffmpeg "$@";; esac)";

struct FakeCase {
    const char* name;
    std::string script;     // the body of the fake ffmpeg
    const char* fragment;   // expected in the error
};

// Runs the mp4 stage on two synthetic frames; returns the error, or empty.
std::string writeVideo(const std::string& target, bool audio) {
    // As in the tool: a dead encoder shows as a failed write, not as SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    try {
        VideoOutput video(target, 4.0, kW, kH, audio);
        video.start();
        for (int i = 0; i < 2; ++i) {
            video.checkEncoderRunning();
            std::vector<uint8_t> frame = syntheticFrame(i);
            video.addFrame(frame.data());
        }
        video.finish(20.0, 20.5);
    } catch (const CaptureError& failure) {
        return failure.what();
    }
    return "";
}

TEST(CaptureVideoFailure, EachFfmpegFailureIsNamedAndLeavesNothing) {
    const FakeCase cases[] = {
        {"exits at once", "echo 'fake ffmpeg: no encoder here' >&2; exit 1", "fake ffmpeg: no encoder here"},
        {"fails the encode", "cat >/dev/null; echo 'fake ffmpeg: encoder broke' >&2; exit 1",
         "ffmpeg could not encode the video (status 1: fake ffmpeg: encoder broke)"},
        {"fails the mux", std::string(kRealEncoderOnly) + "\necho 'fake ffmpeg: mux broke' >&2; exit 3",
         "ffmpeg could not add the soundtrack (status 3: fake ffmpeg: mux broke)"},
        {"killed while muxing", std::string(kRealEncoderOnly) + "\nkill -KILL $$", "ffmpeg could not add the soundtrack (status 137"},
        // Success reported, a broken file written: what a full disk did to ffmpeg.
        {"writes a broken file", std::string(kRealEncoderOnly) + "\nfor last; do :; done\nhead -c 32768 /dev/zero >\"$last\"",
         "the file made is not whole (ffprobe:"},
        // Success reported, one frame of two encoded.
        {"drops a frame",
         "case \"$*\" in *pipe:0*) head -c 172800 | /usr/bin/ffmpeg \"$@\"; cat >/dev/null; exit 0;; esac\n"
         "exec /usr/bin/ffmpeg \"$@\"",
         "1 frames instead of 2"},
    };
    for (const FakeCase& c : cases) {
        FakeTools tools = fakeTools("fake");
        tools.script("ffmpeg", c.script);
        const std::string directory = scratchDirectory("video");
        std::string error;
        {
            ScopedPath path(tools.directory);
            error = writeVideo(directory + "/clip.mp4", /*audio=*/true);
        }
        EXPECT_NE(error.find(c.fragment), std::string::npos) << c.name << " gave: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
        EXPECT_EQ(directoryEntries(directory), std::vector<std::string>{}) << c.name;
    }
}

TEST(CaptureVideoFailure, WholeFilesPassTheProofWithAndWithoutSound) {
    FakeTools tools = fakeTools("real");
    tools.script("ffmpeg", "exec /usr/bin/ffmpeg \"$@\"");
    for (bool audio : {true, false}) {
        const std::string directory = scratchDirectory("video");
        const std::string target = directory + "/clip.mp4";
        std::string error;
        {
            ScopedPath path(tools.directory);
            error = writeVideo(target, audio);
        }
        ASSERT_EQ(error, "") << audio;
        EXPECT_EQ(directoryEntries(directory), std::vector<std::string>{"clip.mp4"});
        std::map<std::string, StreamInfo> streams = probe(target);
        EXPECT_EQ(streams["video"].codec, "h264");
        EXPECT_EQ(streams["video"].width, int(kW));
        EXPECT_EQ(streams["video"].height, int(kH));
        EXPECT_EQ(streams["video"].frames, 2);
        EXPECT_EQ(streams.count("audio"), audio ? 1u : 0u);
        if (audio) {
            EXPECT_NEAR(streams["audio"].duration, 0.5, 0.05);
        }
    }
}

TEST(CaptureVideoFailure, ProbeFindingsAreCheckedOneByOne) {
    const ProbedStream video{"video", "h264", kW, kH, 2, 0.5}, sound{"audio", "aac", 0, 0, 22, 0.5};
    EXPECT_EQ(checkProbedStreams({video, sound}, kW, kH, 2, 0.5), "");
    EXPECT_EQ(checkProbedStreams({video}, kW, kH, 2, -1.0), "");
    EXPECT_EQ(checkProbedStreams({sound, video}, kW, kH, 2, 0.52), "");
    EXPECT_EQ(checkProbedStreams({video}, kW, kH, 2, 0.5), "no sound track");
    EXPECT_EQ(checkProbedStreams({video, sound}, kW, kH, 2, -1.0), "a sound track in a video-only file");
    EXPECT_EQ(checkProbedStreams({sound}, kW, kH, 2, 0.5), "no video stream");
    EXPECT_EQ(checkProbedStreams({video, sound, sound}, kW, kH, 2, 0.5), "an unexpected audio stream");
    EXPECT_EQ(checkProbedStreams({video, sound}, kW, kH, 3, 0.5), "2 frames instead of 3");
    EXPECT_EQ(checkProbedStreams({video, sound}, 640, 360, 2, 0.5), "the video is 320x180, not 640x360");
    EXPECT_EQ(checkProbedStreams({video, sound}, kW, kH, 2, 0.6), "the sound lasts 0.500 s instead of 0.600 s");
    EXPECT_EQ(checkProbedStreams({{"video", "hevc", kW, kH, 2, 0.5}}, kW, kH, 2, -1.0),
              "the video is hevc, not H.264");
    EXPECT_EQ(checkProbedStreams({video, {"audio", "mp3", 0, 0, 22, 0.5}}, kW, kH, 2, 0.5),
              "the sound is mp3, not AAC");

    std::vector<ProbedStream> parsed = parseProbedStreams(
        "codec_name=h264|codec_type=video|width=320|height=180|duration=0.500000|nb_read_packets=2\n"
        "codec_name=aac|codec_type=audio|width=N/A|height=N/A|duration=0.522449|nb_read_packets=24\n");
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].type, "video");
    EXPECT_EQ(parsed[0].width, kW);
    EXPECT_EQ(parsed[0].packets, 2u);
    EXPECT_EQ(parsed[1].codec, "aac");
    EXPECT_DOUBLE_EQ(parsed[1].duration, 0.522449);
    EXPECT_EQ(parseProbedStreams("codec_name=h264|codec_type=video|duration=N/A\n")[0].duration, -1.0);
}

// ---------------------------------------------------------------------------
// The tool itself, as a user runs it.
// ---------------------------------------------------------------------------

std::vector<std::string> toolWithPath(const std::string& path, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/env", "PATH=" + path, captureExecutable()});
    return arguments;
}

// Progress lines the tool prints on the way; anything else on stderr is a message.
bool isProgress(const std::string& line) {
    for (const char* start : {"penumbra-capture: device ready", "penumbra-capture: rendering ",
                              "penumbra-capture: frame ", "penumbra-capture: adding the soundtrack"})
        if (line.rfind(start, 0) == 0) return true;
    return false;
}

// The one message of a failed run, which must be its last line.
void expectOneMessage(const ProcessResult& r, const std::string& fragment, const std::string& what) {
    std::vector<std::string> messages;
    for (const std::string& line : splitLines(r.err))
        if (!line.empty() && !isProgress(line)) messages.push_back(line);
    ASSERT_EQ(messages.size(), 1u) << what << ":\n" << r.err;
    EXPECT_EQ(messages[0], splitLines(r.err).back()) << what;
    EXPECT_EQ(messages[0].rfind("penumbra-capture: ", 0), 0u) << what;
    EXPECT_NE(lowered(messages[0]).find(lowered(fragment)), std::string::npos) << what << " gave: " << messages[0];
}

TEST(CaptureToolFailure, FfmpegAbsentOrDeadBeforeTheFirstFrame) {
    const std::string directory = scratchDirectory("tool");
    const std::vector<std::string> mp4 = {"--from", "20", "--to", "21", "--fps", "4", "--size", "320x180",
                                          "--out", directory + "/clip.mp4"};
    // Absent: refused before the device starts.
    FakeTools none = fakeTools("none");
    ProcessResult absent = runProcess(toolWithPath(none.directory, mp4));
    EXPECT_EQ(absent.status, 1);
    expectOneMessage(absent, "ffmpeg is not on PATH", "absent");
    EXPECT_EQ(directoryEntries(directory), std::vector<std::string>{});

    // Gone at once: seen after the start-up, before a frame is rendered.
    FakeTools quitter = fakeTools("quitter");
    quitter.script("ffmpeg", "echo 'fake ffmpeg: gone' >&2; exit 1");
    ProcessResult gone = runProcess(toolWithPath(quitter.directory, mp4));
    EXPECT_EQ(gone.status, 1);
    expectOneMessage(gone, "ffmpeg ended before taking a frame (status 1: fake ffmpeg: gone)", "gone at once");
    EXPECT_EQ(gone.err.find("frame 1/"), std::string::npos) << gone.err;
    EXPECT_EQ(directoryEntries(directory), std::vector<std::string>{});
}

// A tmpfs of 200 KiB with all but `free` bytes taken by a file of its own.
struct SmallDisk {
    std::string directory;
    bool mounted = false;
    int mountError = 0;
    explicit SmallDisk(unsigned long long free) : directory(scratchDirectory("disk")) {
        mounted = mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=200k") == 0;
        mountError = errno;
        if (!mounted) return;
        struct statvfs fs{};
        statvfs(directory.c_str(), &fs);
        unsigned long long available = (unsigned long long)fs.f_bavail * fs.f_frsize;
        std::ofstream(directory + "/filler", std::ios::binary) << std::string(available - free, 'x');
    }
    ~SmallDisk() {
        if (mounted) umount2(directory.c_str(), MNT_DETACH);
    }
};

TEST(CaptureToolFailure, FullDiskIsAFailureForAStillASequenceAndAnMp4) {
    struct DiskCase {
        const char* name;
        std::vector<std::string> arguments; // "@" stands for the disk's directory
        std::vector<std::string> entries;   // the directory afterwards, beside the filler
    };
    // One page free: less than any 320x180 frame or its sound takes.
    const DiskCase cases[] = {
        {"still", {"--time", "20", "--out", "@/still.png"}, {}},
        {"sequence", {"--from", "20", "--to", "20.5", "--fps", "4", "--out", "@/frames/"}, {"frames"}},
        {"mp4", {"--from", "20", "--to", "20.1", "--fps", "10", "--out", "@/v.mp4"}, {}},
    };
    for (const DiskCase& c : cases) {
        SmallDisk disk(4096);
        if (!disk.mounted) {
            // Root can always mount one (CI runs as root); others see a skip.
            const std::string why = std::strerror(disk.mountError);
            ASSERT_NE(geteuid(), 0u) << "cannot mount a tmpfs as root (" << why << ")";
            GTEST_SKIP() << "cannot mount a tmpfs without root (" << why << ")";
        }
        std::vector<std::string> arguments = {captureExecutable(), "--size", "320x180"};
        for (std::string a : c.arguments) arguments.push_back(a[0] == '@' ? disk.directory + a.substr(1) : a);
        ProcessResult r = runProcess(arguments);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        expectOneMessage(r, "no space left on device", c.name);
        std::vector<std::string> expected = c.entries;
        expected.push_back("filler");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(directoryEntries(disk.directory), expected) << c.name;
        if (std::string(c.name) == "sequence") {
            EXPECT_EQ(directoryEntries(disk.directory + "/frames"), std::vector<std::string>{});
        }
    }
}

// ---------------------------------------------------------------------------
// Interrupts.
// ---------------------------------------------------------------------------

// True once the process has its own handler for the signal (the kernel's view).
bool catches(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Gone, or a zombie nobody reaped yet: either way no longer running.
bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty()) return true;
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

TEST(CaptureInterrupt, SecondCtrlCEndsAtOnceStopsFfmpegAndRemovesTemporaries) {
    const std::string directory = scratchDirectory("twice");
    FakeTools tools = fakeTools("pid");
    const std::string pidFile = tools.directory + "/ffmpeg.pid";
    tools.script("ffmpeg", "echo $$ >" + pidFile + "\nexec /usr/bin/ffmpeg \"$@\"");
    Child child(toolWithPath(tools.directory, {"--from", "20", "--to", "21", "--fps", "4", "--size", "320x180",
                                               "--out", directory + "/clip.mp4"}));
    // The encoder waits for frames while the device starts.
    ASSERT_TRUE(waitUntil([&] { return !readWholeFile(pidFile).empty(); }, 120s)) << child.errSoFar();
    pid_t encoder = std::stoi(readWholeFile(pidFile));
    ASSERT_FALSE(directoryEntries(directory).empty()); // its temporary exists
    kill(-child.pid(), SIGINT);
    std::this_thread::sleep_for(200ms);
    auto second = std::chrono::steady_clock::now();
    kill(-child.pid(), SIGINT);
    ProcessResult r = child.wait();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - second).count();
    EXPECT_EQ(r.status, kExitInterrupted) << r.err;
    EXPECT_LT(seconds, 5.0) << "the second Ctrl-C did not end the tool at once";
    EXPECT_NE(r.err.find("stopped at once by a second interrupt"), std::string::npos) << r.err;
    EXPECT_TRUE(waitUntil([&] { return processEnded(encoder); }, 5s)) << "ffmpeg " << encoder << " still runs";
    EXPECT_EQ(directoryEntries(directory), std::vector<std::string>{});
}

TEST(CaptureInterrupt, StopBeforeTheFirstFrameLeavesNoMp4) {
    const std::string directory = scratchDirectory("early");
    Child child({captureExecutable(), "--from", "20", "--to", "21", "--fps", "4", "--size", "320x180", "--out",
                 directory + "/clip.mp4"});
    ASSERT_TRUE(waitUntil([&] { return catches(child.pid(), SIGINT); }, 60s));
    kill(-child.pid(), SIGINT);
    ProcessResult r = child.wait();
    EXPECT_EQ(r.status, kExitInterrupted) << r.err;
    EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("frame 1/"), std::string::npos) << r.err;
    EXPECT_EQ(directoryEntries(directory), std::vector<std::string>{});
}

// Job runners stop work with TERM: the frame in progress is finished and kept.
TEST(CaptureInterrupt, TermDuringTheFirstFrameOfAnMp4KeepsThatFrame) {
    const std::string directory = scratchDirectory("term");
    const std::string mp4 = directory + "/clip.mp4";
    Child child({captureExecutable(), "--from", "20", "--to", "21", "--fps", "4", "--size", "320x180", "--out", mp4});
    ASSERT_TRUE(child.waitForErr("rendering 4 frames", std::chrono::seconds(600))) << child.errSoFar();
    kill(child.pid(), SIGTERM);
    ProcessResult r = child.wait();
    EXPECT_EQ(r.status, kExitInterrupted) << r.err;
    EXPECT_NE(r.err.find("stopped after 1 of 4 frames"), std::string::npos) << r.err;
    ASSERT_EQ(directoryEntries(directory), std::vector<std::string>{"clip.mp4"});
    std::map<std::string, StreamInfo> streams = probe(mp4);
    EXPECT_EQ(streams["video"].frames, 1);
    EXPECT_EQ(streams["video"].width, int(kW));
    EXPECT_NEAR(streams["audio"].duration, 0.25, 0.05);
}

TEST(CaptureInterrupt, PngSequenceStoppedKeepsTheFramesDone) {
    const std::string directory = scratchDirectory("pngstop");
    Child child({captureExecutable(), "--from", "20", "--to", "20.75", "--fps", "4", "--size", "320x180", "--out",
                 directory + "/"});
    ASSERT_TRUE(child.waitForErr("rendering 3 frames", std::chrono::seconds(600))) << child.errSoFar();
    kill(-child.pid(), SIGINT);
    ProcessResult r = child.wait();
    EXPECT_EQ(r.status, kExitInterrupted) << r.err;
    EXPECT_NE(r.err.find("stopped after 1 of 3 frames"), std::string::npos) << r.err;
    ASSERT_EQ(directoryEntries(directory), std::vector<std::string>{"frame-000000.png"});
    RgbImage frame = readPngRgb(directory + "/frame-000000.png");
    EXPECT_EQ(frame.width, kW);
    EXPECT_EQ(frame.height, kH);
}

} // namespace
