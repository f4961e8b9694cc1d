// The sound server changes the sink under a playing track: a new default sink,
// the stream moved to another sink, its sink taken away. Runs under
// tests/audio/with-pulseaudio. A move is no loss: the clock goes on at real
// time with no jump and nothing is said. A track left without any sink is
// lost, its clock runs on by itself, and the first sink that comes back takes
// the music up where the clock is.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/command_output.h"
#include "audio_test_support.h"

extern char** environ;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

bool pactl(const std::string& arguments) { return std::system(("pactl " + arguments + " >/dev/null 2>&1").c_str()) == 0; }

// The sink-input of this process's stream and the name of the sink it plays on.
struct OurStream {
    int index = -1;
    std::string sink;
};
std::optional<OurStream> ourStream() {
    const std::string inputs = commandOutput("pactl list sink-inputs");
    const std::string mine = "application.process.id = \"" + std::to_string(getpid()) + "\"";
    const size_t at = inputs.find(mine);
    if (at == std::string::npos) return std::nullopt;
    const size_t block = inputs.rfind("Sink Input #", at);
    const size_t sinkAt = inputs.find("Sink: ", block);
    if (block == std::string::npos || sinkAt == std::string::npos) return std::nullopt;
    OurStream s;
    s.index = std::atoi(inputs.c_str() + block + 12);
    const int sinkIndex = std::atoi(inputs.c_str() + sinkAt + 6);
    // "INDEX\tNAME\t..." lines.
    const std::string sinks = commandOutput("pactl list short sinks");
    for (size_t line = 0; line < sinks.size();) {
        size_t end = sinks.find('\n', line);
        if (end == std::string::npos) end = sinks.size();
        const std::string l = sinks.substr(line, end - line);
        if (std::atoi(l.c_str()) == sinkIndex) {
            const size_t tab = l.find('\t');
            s.sink = l.substr(tab + 1, l.find('\t', tab + 1) - tab - 1);
        }
        line = end + 1;
    }
    return s;
}

// A null sink's latency as pactl reports it, in microseconds; -1 when unknown.
long sinkLatencyUsec(const std::string& name) {
    const std::string sinks = commandOutput("pactl list sinks");
    const size_t at = sinks.find("Name: " + name + "\n");
    if (at == std::string::npos) return -1;
    const size_t latency = sinks.find("Latency: ", at);
    if (latency == std::string::npos) return -1;
    return std::atol(sinks.c_str() + latency + 9);
}

// A second null sink, as another output device would be. A null sink just
// loaded holds about 2 s of latency and stalls streams until it has drained
// (tests/audio/with-pulseaudio does the same for the first): a silent stream
// keeps it awake, and it is waited for once. The stream ends with the object.
class AwakeSink {
public:
    explicit AwakeSink(const std::string& name) {
        const std::string id = commandOutput("pactl load-module module-null-sink sink_name=" + name +
                                             " rate=44100 channels=2 format=s16le");
        if (id.empty()) return;
        const std::string device = "--device=" + name;
        const char* argv[] = {"pacat", "--raw", "--latency-msec=10", device.c_str(), "/dev/zero", nullptr};
        if (posix_spawnp(&busy_, "pacat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) busy_ = 0;
        for (int tries = 0; tries < 100; ++tries) {
            const long latency = sinkLatencyUsec(name);
            if (latency >= 0 && latency < 100000) {
                awake_ = true;
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    ~AwakeSink() {
        if (busy_ > 0) {
            kill(busy_, SIGTERM);
            waitpid(busy_, nullptr, 0);
        }
    }
    bool awake() const { return awake_; }
    AwakeSink(const AwakeSink&) = delete;
    AwakeSink& operator=(const AwakeSink&) = delete;

private:
    pid_t busy_ = 0;
    bool awake_ = false;
};

int moduleOfSink(const std::string& name) {
    const std::string modules = commandOutput("pactl list short modules");
    const size_t at = modules.find("sink_name=" + name);
    if (at == std::string::npos) return -1;
    return std::atoi(modules.c_str() + modules.rfind('\n', at) + 1);
}

// The clock read every 5 ms over a stretch: how far it went, its longest
// stand-still and its largest step, whether it ever went back, and how it ran
// while no device played.
struct ClockRun {
    double seconds = 0;       // wall time of the stretch
    double moved = 0;         // clock seconds over the stretch
    double longestStill = 0;  // longest time the clock read the same
    double largestStep = 0;   // clock seconds between two reads beyond the time between them
    bool wentBack = false;
    double withoutDeviceSeconds = 0, withoutDeviceMoved = 0;  // first to last read while free-running
};
ClockRun watchFor(Soundtrack& track, std::chrono::milliseconds length,
                  const std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>>& actions) {
    ClockRun run;
    const auto start = Clock::now();
    const uint64_t first = watchAudioClock(track);
    uint64_t previous = first;
    auto stillSince = start;
    auto previousAt = start;
    std::optional<std::pair<Clock::time_point, uint64_t>> freeFirst, freeLast;
    size_t next = 0;
    for (auto now = start; now < start + length; now = Clock::now()) {
        while (next < actions.size() && now >= start + actions[next].first) actions[next++].second();
        const uint64_t position = watchAudioClock(track);
        now = Clock::now();
        if (position < previous) run.wentBack = true;
        if (position != previous) stillSince = now;
        // A step beyond the time since the previous read.
        if (position > previous)
            run.largestStep = std::max(run.largestStep, double(position - previous) / track.sampleRate -
                                                            std::chrono::duration<double>(now - previousAt).count());
        previousAt = now;
        if (track.watch.freeRunning) (freeFirst ? freeLast : freeFirst) = {now, position};
        run.longestStill = std::max(run.longestStill, std::chrono::duration<double>(now - stillSince).count());
        previous = std::max(previous, position);
        std::this_thread::sleep_for(5ms);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.moved = double(previous - first) / track.sampleRate;
    if (freeFirst && freeLast) {
        run.withoutDeviceSeconds = std::chrono::duration<double>(freeLast->first - freeFirst->first).count();
        run.withoutDeviceMoved = double(freeLast->second - freeFirst->second) / track.sampleRate;
    }
    return run;
}

bool underPulseAudio() { return std::getenv("PULSE_SERVER") && std::getenv("PENUMBRA_PULSE_MONITOR"); }

} // namespace

// The sink changes that the audio library reports as a move (PulseAudio moves
// a stream by itself when the default sink changes or its sink goes away).
TEST(SinkChange, AMovedStreamPlaysOnWithoutAJumpOrAWord) {
    if (!underPulseAudio()) GTEST_SKIP() << "needs tests/audio/with-pulseaudio";
    const std::string home = std::getenv("PENUMBRA_PULSE_MONITOR");
    const std::string first = home.substr(0, home.size() - std::string(".monitor").size());
    struct Case {
        const char* name;
        // Before the track starts, and the changes while it plays (at 1 s, 2.5 s).
        std::function<void()> before;
        std::function<void(int stream)> change1, change2;
        std::string startsOn, between, endsOn;  // the stream's sink at the start, at 2 s and at the end
    } cases[] = {
        {"the default sink changed twice", [] {}, [](int) { pactl("set-default-sink other"); },
         [&](int) { pactl("set-default-sink " + first); }, first, "other", first},
        {"the stream moved to another sink", [] {},
         [](int stream) { pactl("move-sink-input " + std::to_string(stream) + " other"); }, [](int) {}, first, "other",
         "other"},
        {"its sink unloaded, another one there", [] { pactl("set-default-sink other"); },
         [](int) { pactl("unload-module " + std::to_string(moduleOfSink("other"))); }, [](int) {}, "other", first,
         first},
    };
    for (const Case& c : cases) {
        AwakeSink other("other");
        ASSERT_TRUE(other.awake()) << c.name << ": the second sink did not settle";
        c.before();
        PlayingTrack playing(readSoundtrackAsset());
        ASSERT_TRUE(playing.start.ok()) << playing.start.message;
        Soundtrack& track = *playing.track;
        ASSERT_EQ(track.playbackDevice.load()->pContext->backend, ma_backend_pulseaudio);
        std::this_thread::sleep_for(300ms);
        const std::optional<OurStream> stream = ourStream();
        ASSERT_TRUE(stream.has_value()) << c.name << ": the track's stream is not on the server";
        EXPECT_EQ(stream->sink, c.startsOn) << c.name;

        testing::internal::CaptureStderr();
        std::optional<OurStream> between;
        const ClockRun run = watchFor(track, 4s, {{1000ms, [&] { c.change1(stream->index); }},
                                                  {2000ms, [&] { between = ourStream(); }},
                                                  {2500ms, [&] { c.change2(stream->index); }}});
        const std::string messages = testing::internal::GetCapturedStderr();
        const std::optional<OurStream> after = ourStream();
        std::printf("%s: clock %.3f s over %.3f s, stood still %.0f ms at most\n", c.name, run.moved, run.seconds,
                    1000 * run.longestStill);
        EXPECT_EQ(messages, "") << c.name;
        EXPECT_FALSE(run.wentBack) << c.name;
        EXPECT_FALSE(track.watch.freeRunning) << c.name;
        // Never a step forward beyond a period or two of PulseAudio's (25 ms).
        // The server may hold the stream back while the new sink takes up what
        // was queued for the old one (measured: up to 0.6 s over a move here,
        // the picture waiting with the sound), never longer than that.
        EXPECT_LT(run.largestStep, 0.1) << c.name;
        EXPECT_LT(run.longestStill, 0.5) << c.name;
        EXPECT_LE(run.moved, run.seconds + 0.05) << c.name;
        EXPECT_GT(run.moved, run.seconds - 0.75) << c.name;
        ASSERT_TRUE(after.has_value() && between.has_value()) << c.name;
        EXPECT_EQ(between->sink, c.between) << c.name;
        EXPECT_EQ(after->index, stream->index) << c.name << ": the stream was made again, not moved";
        EXPECT_EQ(after->sink, c.endsOn) << c.name;
        if (moduleOfSink("other") >= 0) pactl("unload-module " + std::to_string(moduleOfSink("other")));
        pactl("set-default-sink " + first);
    }
}

// Every sink gone (the only output device unplugged): the device is lost, the
// clock runs on by itself, a new device is tried every second, and the first
// sink that comes back plays the music from where the clock is. Runs on a
// server of its own, whose sink it takes away.
TEST(SinkChange, WithNoSinkTheClockRunsOnAndTheNextSinkTakesTheMusicUp) {
    if (!underPulseAudio()) GTEST_SKIP() << "needs tests/audio/with-pulseaudio";
    const std::string home = std::getenv("PENUMBRA_PULSE_MONITOR");
    const std::string first = home.substr(0, home.size() - std::string(".monitor").size());
    PlayingTrack playing(readSoundtrackAsset());
    ASSERT_TRUE(playing.start.ok()) << playing.start.message;
    Soundtrack& track = *playing.track;
    std::this_thread::sleep_for(300ms);

    testing::internal::CaptureStderr();
    std::unique_ptr<AwakeSink> back;
    const ClockRun run =
        watchFor(track, 8s, {{500ms, [&] { pactl("unload-module " + std::to_string(moduleOfSink(first))); }},
                             {5000ms, [&] { back = std::make_unique<AwakeSink>("back"); }}});
    const std::string messages = testing::internal::GetCapturedStderr();
    std::printf("no sink from 0.5 s to 5 s: clock %.3f s over %.3f s, stood still %.0f ms at most, largest step "
                "%.0f ms; without a device %.3f s over %.3f s\n",
                run.moved, run.seconds, 1000 * run.longestStill, 1000 * run.largestStep, run.withoutDeviceMoved,
                run.withoutDeviceSeconds);
    EXPECT_EQ(messages, "penumbra: the sound device was lost; the piece goes on, its sound again once a device opens\n"
                        "penumbra: the sound plays again, through the default device\n");
    EXPECT_FALSE(run.wentBack) << "the clock went back";
    EXPECT_LT(run.largestStep, 0.1) << "the clock jumped";
    // Without a device, at real time from the last position: from about 2.5 s
    // (the stream taken as lost after 2 s without a frame taken) to 5 s.
    EXPECT_GT(run.withoutDeviceSeconds, 2.0);
    EXPECT_NEAR(run.withoutDeviceMoved, run.withoutDeviceSeconds, 0.05);
    // The clock stood still until the loss, and perhaps while the new sink woke
    // up (it may be opened before its silent stream has woken it: a null sink
    // just loaded holds new streams for up to 2 s here); never ahead of the
    // time that passed.
    EXPECT_LT(run.longestStill, 2.2);
    EXPECT_LE(run.moved, run.seconds + 0.05);
    EXPECT_GT(run.moved, run.seconds - 4.2);
    EXPECT_FALSE(track.watch.freeRunning) << "the sink that came back does not play";
    const std::optional<OurStream> stream = ourStream();
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(stream->sink, "back");
    // And plays on at real time.
    const ClockRun later = watchFor(track, 1s, {});
    EXPECT_NEAR(later.moved, later.seconds, 0.1);
}
