// Playback through a real sound server: run under tests/audio/with-pulseaudio,
// which provides a private PulseAudio server with a null sink. What the sink
// plays is recorded from its monitor with parec and lined up against the
// decoded fixture.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "audio_test_support.h"
#include "mp3_fixture.h"

extern char** environ;

namespace {

// parec writing raw interleaved f32 stereo at 44.1 kHz, collected by a thread.
class MonitorRecording {
public:
    explicit MonitorRecording(const std::string& source) {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        const std::string device = "--device=" + source;
        const char* argv[] = {"parec", device.c_str(), "--raw", "--format=float32le", "--channels=2",
                              "--rate=44100", "--latency-msec=200", nullptr};
        const int spawned = posix_spawnp(&pid_, "parec", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0) {
            close(fds[0]);
            throw std::runtime_error("cannot run parec");
        }
        fd_ = fds[0];
        reader_ = std::thread([this] { collect(); });
    }

    ~MonitorRecording() { stop(); }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
        if (reader_.joinable()) {
            reader_.join();
            close(fd_);
        }
    }

    size_t framesSoFar() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_.size() / 2;
    }

    std::vector<float> samples() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_;
    }

private:
    void collect() {
        std::vector<char> pending;
        char chunk[8192];
        ssize_t got;
        while ((got = read(fd_, chunk, sizeof chunk)) > 0) {
            pending.insert(pending.end(), chunk, chunk + got);
            const size_t whole = pending.size() / sizeof(float) * sizeof(float);
            std::lock_guard<std::mutex> lock(mutex_);
            const size_t at = samples_.size();
            samples_.resize(at + whole / sizeof(float));
            std::memcpy(samples_.data() + at, pending.data(), whole);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
        }
    }

    pid_t pid_ = 0;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<float> samples_;
};

// Normalised correlation of `length` frames of one channel of a and b.
double correlation(const std::vector<float>& a, size_t aFrame, const std::vector<float>& b, size_t bFrame,
                   size_t length, int channel) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < length; ++i) {
        const double x = a[2 * (aFrame + i) + channel];
        const double y = b[2 * (bFrame + i) + channel];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

struct Match {
    size_t frame = 0;
    double score = -1;
};

// Where in the recording, between frames from and to, a window of the
// reference fits best (left channel).
Match bestMatch(const std::vector<float>& recording, const std::vector<float>& reference, size_t referenceFrame,
                size_t length, size_t from, size_t to) {
    Match best;
    const size_t last = std::min(to, recording.size() / 2 - length);
    for (size_t at = from; at <= last; ++at) {
        const double score = correlation(recording, at, reference, referenceFrame, length, 0);
        if (score > best.score) {
            best = {at, score};
        }
    }
    return best;
}

}  // namespace

TEST(PulseAudioPlayback, TheSinkPlaysTheFixtureAtItsOwnRate) {
    const char* monitor = std::getenv("PENUMBRA_PULSE_MONITOR");
    if (monitor == nullptr) {
        GTEST_SKIP() << "needs a sound server: run under tests/audio/with-pulseaudio";
    }
    const std::vector<uint8_t> mp3 = encodeMp3(sweepSignal(2.0, 0.5f));
    const DecodedStream reference = decodeMp3(mp3);
    ASSERT_EQ(reference.channels, 2u);

    MonitorRecording recording(monitor);
    // Start playing only once the recorder delivers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (recording.framesSoFar() < 4410 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(recording.framesSoFar(), 4410u) << "parec recorded nothing";

    PlayingTrack playing(mp3);
    ASSERT_TRUE(playing.start.ok()) << playing.start.message;
    EXPECT_EQ(playing.track->playbackDevice.load()->pContext->backend, ma_backend_pulseaudio);
    while (!trackEnded(*playing.track, readAudioClock(*playing.track)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the tail reach the monitor
    recording.stop();
    const std::vector<float> recorded = recording.samples();

    float peak = 0;
    for (float s : recorded) peak = std::max(peak, std::abs(s));
    ASSERT_GT(peak, 0.25f) << "the monitor recorded silence";

    // A 0.1 s window from 0.5 s into the sweep must appear in the recording...
    const size_t window = 4410;
    const size_t early = 22050;
    const Match first = bestMatch(recorded, reference.samples, early, window, 0, recorded.size() / 2);
    EXPECT_GT(first.score, 0.95) << "at recorded frame " << first.frame;
    // ...with the right channel in its place too...
    EXPECT_GT(correlation(recorded, first.frame, reference.samples, early, window, 1), 0.95);
    // ...and a window one second later exactly one second later: no frames
    // dropped, repeated or resampled on the way.
    const size_t late = early + 44100;
    const Match second = bestMatch(recorded, reference.samples, late, window, first.frame + 44100 - 441,
                                   first.frame + 44100 + 441);
    EXPECT_GT(second.score, 0.95);
    EXPECT_EQ(second.frame, first.frame + 44100) << "scores " << first.score << ", " << second.score;
}
