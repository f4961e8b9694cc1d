// The sound server goes away mid-run: the demo must still reach the end of the
// piece by itself, on time, and say once that the sound was lost. Runs under
// tests/audio/with-pulseaudio, whose server is killed here by its pid. The
// frames are lavapipe's own, timed by its own clock: seconds each, so the demo
// renders its smallest picture from its second frame on.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <thread>

#include "app/picture_steps.h"
#include "x_session.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
constexpr double kTrackSeconds = 7370.0 * 1152.0 / 44100.0; // 192.52 s
} // namespace

TEST(SoundLoss, TheDemoOutlivesItsSoundServerAndEndsWithTheTrack) {
    const char* serverPid = std::getenv("PENUMBRA_PULSE_SERVER_PID");
    if (!std::getenv("PULSE_SERVER") || !serverPid) GTEST_SKIP() << "needs tests/audio/with-pulseaudio";
    XvfbServer x;
    ChildProcess demo(demoPath(), {{"DISPLAY", x.display()}});
    ASSERT_NE(findDemoWindow(x.connection(), 120s), 0u) << demo.output();

    // The music starts after the GPU start-up: the demo's stream joins the
    // server's one silent stream. The server goes 35 s into the piece.
    auto streams = [] {
        FILE* p = popen("pactl list short sink-inputs 2>/dev/null", "r");
        int lines = 0;
        for (int c; p && (c = std::fgetc(p)) != EOF;) lines += c == '\n';
        if (p) pclose(p);
        return lines;
    };
    auto deadline = Clock::now() + 600s;
    while (streams() < 2 && demo.running() && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_GE(streams(), 2) << "the demo's sound never reached the server: " << demo.output();
    auto musicStarted = Clock::now();
    std::this_thread::sleep_for(35s);
    ASSERT_TRUE(demo.running()) << demo.output();
    ASSERT_EQ(kill(std::stoi(serverPid), SIGKILL), 0) << "the sound server was not there to be killed";
    auto killed = Clock::now();

    auto status = demo.waitFor(std::chrono::seconds(static_cast<int>(kTrackSeconds + 120)));
    auto ended = Clock::now();
    ASSERT_TRUE(status.has_value()) << "the demo did not end after its track without the sound server";
    EXPECT_EQ(*status, 0) << demo.output();

    // The piece ends 192.5 s after the music started; the demo ends with it,
    // even while a frame renders. The clock may stand still for up to 2 s
    // before the loss is noticed, and a frame on lavapipe may be waited for.
    double sinceMusic = std::chrono::duration<double>(ended - musicStarted).count();
    std::printf("killed the sound server %.1f s into the music; the demo ended %.1f s after the music started\n",
                std::chrono::duration<double>(killed - musicStarted).count(), sinceMusic);
    EXPECT_GE(sinceMusic, kTrackSeconds - 1.0);
    EXPECT_LE(sinceMusic, kTrackSeconds + 30.0) << "the demo outlasted its music";

    const std::string& output = demo.output();
    // One change of picture, after the first frame: to the lowest step.
    const std::string lowest =
        "picture step " + std::to_string(kLowestStep) + ": 640x360 grid walk (first-measured";
    EXPECT_NE(output.find(lowest), std::string::npos) << output;
    EXPECT_EQ(output.find("picture step"), output.rfind("picture step")) << "more than one change: " << output;

    const std::string line = "penumbra: the sound device was lost";
    size_t at = output.find(line);
    EXPECT_NE(at, std::string::npos) << output;
    EXPECT_EQ(at, output.rfind(line)) << "more than one line about the loss: " << output;
}
