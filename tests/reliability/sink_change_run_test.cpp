// The demo at a GPU's pace (the frame probe's fast frames) while its sound
// moves from sink to sink, as when headphones are plugged in or a TV wakes up:
// the default sink changed twice, the stream moved to another sink, that sink
// unloaded. About 30 s of the piece, ended with Escape. What each sink plays
// is recorded, and once a second the picture is checked against the music of
// whichever sink played it. Runs under tests/audio/with-pulseaudio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "command_output.h"
#include "picture_sound.h"
#include "x_session.h"

using namespace std::chrono_literals;

namespace {

// The sink-input of a process's stream, and the name of its sink ("" when none).
std::pair<int, std::string> streamOf(pid_t pid) {
    const std::string inputs = commandOutput("pactl list sink-inputs");
    const size_t at = inputs.find("application.process.id = \"" + std::to_string(pid) + "\"");
    if (at == std::string::npos) return {-1, ""};
    const size_t block = inputs.rfind("Sink Input #", at);
    const int index = std::atoi(inputs.c_str() + block + 12);
    const int sink = std::atoi(inputs.c_str() + inputs.find("Sink: ", block) + 6);
    const std::string sinks = commandOutput("pactl list short sinks");
    char name[256];
    for (size_t line = 0; line < sinks.size(); line = sinks.find('\n', line) + 1) {
        int number = -1;
        if (std::sscanf(sinks.c_str() + line, "%d %255s", &number, name) == 2 && number == sink) return {index, name};
        if (sinks.find('\n', line) == std::string::npos) break;
    }
    return {index, ""};
}

int moduleOfSink(const std::string& name) {
    const std::string modules = commandOutput("pactl list short modules");
    const size_t at = modules.find("sink_name=" + name);
    return at == std::string::npos ? -1 : std::atoi(modules.c_str() + modules.rfind('\n', at) + 1);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

TEST(SinkChangeRun, PictureAndSoundStayTogetherAsTheSoundMovesFromSinkToSink) {
    const char* monitor = std::getenv("PENUMBRA_PULSE_MONITOR");
    ASSERT_TRUE(std::getenv("PULSE_SERVER") && monitor)
        << "no PulseAudio server: run under tests/audio/with-pulseaudio (the ctest entry does)";
    const std::string first = std::string(monitor).substr(0, std::string(monitor).size() - 8);
    const std::string other = "penumbra_other";

    // The second sink, kept awake by a silent stream as the first one is
    // (a null sink just loaded stalls streams for about 2 s).
    ASSERT_FALSE(commandOutput("pactl load-module module-null-sink sink_name=" + other +
                               " rate=44100 channels=2 format=s16le").empty());
    ChildProcess busy({"pacat", "--raw", "--latency-msec=10", "--device=" + other, "/dev/zero"}, {});
    for (int tries = 0; tries < 100 && sinkLatencySeconds(other).value_or(1.0) > 0.1; ++tries)
        std::this_thread::sleep_for(100ms);

    // A source of its own as the default source: PulseAudio moves recordings
    // of the default source (the default sink's monitor unless one is set)
    // with the default sink, and each sink must be recorded on its own.
    ASSERT_FALSE(commandOutput("pactl load-module module-null-source source_name=penumbra_no_input").empty());
    ASSERT_EQ(std::system("pactl set-default-source penumbra_no_input"), 0);
    XvfbServer x;
    SinkRecorder firstRecorder(monitor), otherRecorder(other + ".monitor");
    FrameProbe probe;
    const std::string timesPath = "/tmp/penumbra-sink-change-" + std::to_string(getpid()) + ".log";
    std::remove(timesPath.c_str());
    auto environment = probe.environment(x);
    environment["PENUMBRA_PROBE_FAST_FRAMES"] = "1";
    environment["PENUMBRA_PROBE_TIMES"] = timesPath;
    ChildProcess demo({demoPath()}, environment);
    ASSERT_NE(findDemoWindow(x.connection(), 120s), 0u) << demo.output();

    // The music starts after the GPU start-up.
    auto deadline = std::chrono::steady_clock::now() + 600s;
    while (streamOf(demo.pid()).first < 0 && demo.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    const int stream = streamOf(demo.pid()).first;
    ASSERT_GE(stream, 0) << "the demo's sound never reached the server: " << demo.output();

    // The changes, 6 s apart, each followed by where the stream plays; the
    // sinks' latencies read meanwhile.
    struct Change {
        const char* name;
        std::string command;
        std::string playsOn;
    } changes[] = {
        {"the default sink changed", "set-default-sink " + other, other},
        {"the default sink changed back", "set-default-sink " + first, first},
        {"the stream moved to another sink", "move-sink-input " + std::to_string(stream) + " " + other, other},
        {"its sink unloaded", "unload-module " + std::to_string(moduleOfSink(other)), first},
    };
    std::vector<double> firstLatencies, otherLatencies;
    auto waitReadingLatencies = [&](std::chrono::seconds length) {
        auto until = std::chrono::steady_clock::now() + length;
        while (std::chrono::steady_clock::now() < until) {
            if (auto l = sinkLatencySeconds(first)) firstLatencies.push_back(*l);
            if (auto l = sinkLatencySeconds(other)) otherLatencies.push_back(*l);
            std::this_thread::sleep_for(500ms);
        }
    };
    waitReadingLatencies(4s);
    for (const Change& c : changes) {
        ASSERT_TRUE(demo.running()) << demo.output();
        // Its monitor goes with the sink; the recording would go on from another source.
        if (&c == &changes[3]) otherRecorder.stop();
        ASSERT_EQ(std::system(("pactl " + c.command + " >/dev/null").c_str()), 0) << c.name;
        waitReadingLatencies(1s);
        EXPECT_EQ(streamOf(demo.pid()).second, c.playsOn) << c.name;
        EXPECT_EQ(streamOf(demo.pid()).first, stream) << c.name << ": the stream was made again, not moved";
        waitReadingLatencies(5s);
    }
    runCommand("DISPLAY=" + x.display() + " xdotool key Escape");
    auto status = demo.waitFor(20s);
    firstRecorder.stop();
    otherRecorder.stop();
    ASSERT_TRUE(status.has_value()) << "Escape did not end the demo";
    EXPECT_EQ(*status, 0) << demo.output();
    EXPECT_EQ(demo.output().find("sound device was lost"), std::string::npos) << demo.output();

    const ProbeTimes times = readProbeTimes(timesPath);
    std::remove(timesPath.c_str());
    ASSERT_GT(times.presents.size(), 100u);
    const std::vector<float> track = decodeSoundtrackMono();
    const std::vector<float> firstHeard = firstRecorder.mono(), otherHeard = otherRecorder.mono();
    // Each sink plays its samples its own latency after rendering them.
    RecordingClock firstClock = firstRecorder.clock(), otherClock = otherRecorder.clock();
    firstClock.firstNs += int64_t(median(firstLatencies) * 1e9);
    otherClock.firstNs += int64_t(median(otherLatencies) * 1e9);
    const std::vector<HeardRecording> sinks = {{firstHeard, firstClock}, {otherHeard, otherClock}};
    const SyncCheck sync = checkPictureAgainstSoundOnSinks(times.presents, sinks, track);
    size_t onOther = 0;
    for (const auto& m : sync.moments) onOther += m.found && m.recording == 1;
    std::printf("picture against sound over %.1f s of the piece, %zu moments heard on the second sink (sink "
                "latencies %.1f and %.1f ms): %s\n",
                times.presents.back().demoTime - times.presents.front().demoTime, onOther,
                1000 * median(firstLatencies), 1000 * median(otherLatencies), sync.summary().c_str());
    for (const auto& m : sync.moments)
        std::printf("  demo time %6.2f s: %s\n", m.pictureTime,
                    m.found ? ("sound " + std::to_string(int(std::lround(1000 * m.offset()))) + " ms, on sink " +
                               std::to_string(m.recording + 1))
                                  .c_str()
                            : "not placed");
    for (const std::string& fault : sync.faults) ADD_FAILURE() << fault;
    // Of the 24 s from the first change to the last, 12 on the second sink.
    EXPECT_GE(onOther, 9u) << "the music was seldom found on the second sink";

    // The check itself on this run's recordings, tampered with: each fault
    // must be rejected.
    std::vector<float> otherLate = otherHeard;
    otherLate.insert(otherLate.begin(), size_t(0.100 * kSoundRate), 0.0f);
    struct Tamper {
        const char* name;
        std::vector<HeardRecording> sinks;
    } tampers[] = {
        {"only the first sink recorded", {{firstHeard, firstClock}}},
        {"the second sink's sound 100 ms late", {{firstHeard, firstClock}, {otherLate, otherClock}}},
    };
    for (const Tamper& t : tampers) {
        const SyncCheck tampered = checkPictureAgainstSoundOnSinks(times.presents, t.sinks, track);
        std::printf("tampered, %s: %s%s\n", t.name, tampered.accepted() ? "ACCEPTED " : "rejected: ",
                    tampered.accepted() ? tampered.summary().c_str() : tampered.faults.front().c_str());
        EXPECT_FALSE(tampered.accepted()) << t.name;
    }
}
