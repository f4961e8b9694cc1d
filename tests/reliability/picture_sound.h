// Picture against sound over the whole piece: the frame probe's timings of
// every present, a recording of the sink with the time of its first sample,
// and the check that compares what is heard with what is shown.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "x_session.h"

constexpr uint32_t kSoundRate = 44100;

// The frame probe's PENUMBRA_PROBE_TIMES log (tests/support/frame_probe.cpp).
struct ProbeTimes {
    struct Frame {
        double demoTime;  // the frame's uniforms, recorded just after the clock read
        int64_t atNs;
    };
    struct Present {
        double demoTime;  // of the frame presented
        int64_t beforeNs, afterNs;  // the present call
        int64_t cpuNs, wallNs;      // recording, submission and present of the frame
        long liveObjects;
        uint32_t image;             // swapchain image presented
        int64_t recordedNs;         // when the frame's uniforms were recorded (its clock read)
    };
    struct Acquire {
        uint32_t image;
        int64_t beforeNs, afterNs;
    };
    // A frame as the probe's GPU model timed it (PENUMBRA_PROBE_GPU).
    struct Modelled {
        double demoTime;
        uint32_t width, height; // the picture rendered
        bool traced;            // or walked
        double ms, longestLaunchMs;
        bool samePicture(const Modelled& o) const {
            return width == o.width && height == o.height && traced == o.traced;
        }
    };
    std::vector<Frame> frames;
    std::vector<Present> presents;
    std::vector<Acquire> acquires;
    std::vector<Modelled> modelled;
    std::optional<int64_t> exitNs;  // when the process ended
    std::optional<int64_t> exitBegunNs; // when it began to end (exit called), before the other libraries' exit handlers
};
ProbeTimes readProbeTimes(const std::string& path);

int64_t steadyNs();

// When the sink rendered each sample of a recording: a line fitted to the
// earliest arrivals. The sink keeps its own time, not quite the steady clock's
// (PulseAudio's null sink renders about 0.05 % fast here, measured), and the
// demo's clock follows the same sink, so the recording is placed by its own.
struct RecordingClock {
    int64_t firstNs = 0;    // the first sample
    double nsPerFrame = 0;  // 1e9 / 44100 for a sink true to the steady clock
    int64_t at(double frame) const { return firstNs + int64_t(std::llround(frame * nsPerFrame)); }
    double frameAt(int64_t ns) const { return double(ns - firstNs) / nsPerFrame; }
};

// parec on the sink's monitor, read here through a FIFO so that every read's
// arrival is timed: no sample can arrive before the sink rendered it, so in
// each stretch of the recording the earliest arrival less the samples before
// it tells when the sink rendered them, up to the transport's own small
// latency, which is the recording's.
class SinkRecorder {
public:
    explicit SinkRecorder(const std::string& monitor);
    ~SinkRecorder();
    void stop();  // ends parec and takes the rest of its output
    std::vector<float> mono() const;  // left and right averaged
    size_t frames() const { return bytes_.size() / 4; }
    RecordingClock clock() const;

private:
    std::string fifo_;
    std::unique_ptr<ChildProcess> parec_;
    std::thread reader_;
    std::vector<char> bytes_;
    std::vector<std::pair<size_t, int64_t>> arrivals_;  // frames so far, when
};

// A null sink's own latency as pactl reports it (rendered ahead of being
// played), in seconds; nullopt when it cannot be read. The first sink listed
// unless one is named.
std::optional<double> sinkLatencySeconds(const std::string& sink = "");

// The music heard at checked moments of the whole piece, against the demo time
// of the frame that appeared at that moment.
struct SyncCheck {
    struct Moment {
        double pictureTime;  // demo time of the frame that appeared
        double heardTime;    // track time heard then (when found)
        double score;        // correlation of the best match
        bool found;
        double slowFrame;    // the frame's clock read to its present beyond a 60 Hz frame (s)
        size_t recording = 0;  // which recording it was placed in
        double offset() const { return heardTime - pictureTime; }  // > 0: sound ahead
    };
    std::vector<Moment> moments;
    size_t quiet = 0;  // moments where the track is too quiet to place
    size_t moved = 0;  // moments whose window held a playback gap, taken a little later
    size_t slowed = 0; // moments whose frame was slow, the picture older by as much
    size_t beyondBounds = 0; // moments placed beyond the bounds below
    std::vector<std::string> faults;
    bool accepted() const { return faults.empty(); }
    std::string summary() const;  // offsets: median, min, max
    std::string series() const;   // the offsets every tenth moment, in ms
};

// Bounds from broadcast practice (EBU R37): sound no more than 40 ms ahead of
// the picture, no more than 60 ms behind it. A frame whose clock read came
// longer before its present than a 60 Hz frame (a loaded machine's stall)
// shows a picture older by as much: that excess is added to the first bound,
// for a few moments of the piece at most.
constexpr double kMostSoundAhead = 0.040, kMostSoundBehind = 0.060;
constexpr double kHomeFrame = 1.0 / 60.0;
// Moments of 190 that may use the slow frame's allowance (1 in the runs measured).
constexpr size_t kMostSlowed = 10;

// Checks once a second of the run, the first and last seconds of the track
// included. heard: when each sample of the recording was heard.
SyncCheck checkPictureAgainstSound(const std::vector<ProbeTimes::Present>& presents,
                                   const std::vector<float>& recording, const RecordingClock& heard,
                                   const std::vector<float>& track);

// One sink's recording and when each of its samples was heard.
struct HeardRecording {
    const std::vector<float>& samples;
    RecordingClock heard;
};

// A stretch of a run whose sound went from sink to sink (a new default sink,
// the stream moved): checked once a second as above, each moment against the
// recording of whichever sink played it. Every moment must be placed.
SyncCheck checkPictureAgainstSoundOnSinks(const std::vector<ProbeTimes::Present>& presents,
                                          const std::vector<HeardRecording>& recordings,
                                          const std::vector<float>& track);

// The soundtrack decoded as the demo plays it, left and right averaged.
std::vector<float> decodeSoundtrackMono();
