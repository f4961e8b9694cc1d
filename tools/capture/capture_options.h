// The capture tool's command line: what to render and where it goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shaders/shared.h"

enum class CaptureMode { Help, Version, Device, Still, Sequence, StepQuality };

// Picture sizes accepted by --size: 16:9 like the overlay pictures, even
// dimensions (H.264's 4:2:0 needs them), from a thumbnail to 4K.
constexpr uint32_t kMinPictureWidth = 320, kMaxPictureWidth = 3840;

struct CaptureOptions {
    CaptureMode mode = CaptureMode::Help;
    double time = 0.0;           // Still: demo time in seconds
    double from = 0.0, to = 0.0; // Sequence: frames at from + i/fps while that is below to
    double fps = 0.0;
    std::string out;             // PNG file (still), directory or .mp4 file (sequence); may be empty for a still
    bool dumpState = false;
    bool profile = false;
    bool frameRangeGiven = false;
    uint64_t rangeFirst = 0, rangeEnd = 0; // frames rangeFirst <= i < rangeEnd
    uint32_t width = SCREEN_WIDTH, height = SCREEN_HEIGHT; // the picture rendered and written
    bool audio = true;                     // .mp4: false for a video-only file (--no-audio)
    uint32_t cellWay = CELL_WAY_TRACED;    // --way: CELL_WAY_TRACED (the reference picture) or CELL_WAY_WALK
    // --way resolve2 / resolve3: the walk, resolved from a main render coarser by 2 or 3 per axis
    uint32_t coarseFactor = COARSE_FACTOR_NONE;
    // --bound-skips: 1 on, 0 off, -1 the device's own choice (boundSkipsPay)
    int boundSkips = -1;
    std::vector<double> qualityTimes; // StepQuality: the demo times at which every picture step is measured
    int pictureStep = -1; // --step: the ladder's step rendered and written as the demo shows it; -1: none

};

// Exit statuses.
constexpr int kExitDone = 0;
constexpr int kExitFailure = 1;     // bring-up, rendering, writing or ffmpeg failed
constexpr int kExitUsage = 2;       // the command line was wrong
constexpr int kExitInterrupted = 130;

// Parses "WxH" and checks it against the sizes accepted. Returns an error line, or empty.
std::string parsePictureSize(const std::string& text, uint32_t& width, uint32_t& height);

// The highest frame rate accepted: beyond it frame counts stop being meaningful.
constexpr double kMaxFps = 1000.0;

struct ParsedOptions {
    CaptureOptions options;
    std::string error; // empty when the command line is usable
};

// Parses the arguments after the program name. Checks syntax and which options
// go together; the times are checked against the soundtrack by checkCaptureTimes.
ParsedOptions parseCaptureArguments(const std::vector<std::string>& arguments);

// Checks the times against the soundtrack's length in seconds and the frame range
// against the sequence. Returns an error line, or empty.
std::string checkCaptureTimes(const CaptureOptions& options, double trackSeconds);

// Frames of a sequence: i = 0, 1, ... while from + i/fps < to.
uint64_t sequenceFrameCount(double from, double to, double fps);
// Demo time of frame i, computed in double.
inline double sequenceFrameTime(double from, double fps, uint64_t i) { return from + static_cast<double>(i) / fps; }

// The frames a run renders: the whole sequence unless --frames-range narrows it.
struct FrameSpan {
    uint64_t first = 0, end = 0;
    uint64_t count() const { return end - first; }
};
FrameSpan selectedFrames(const CaptureOptions& options);

// True when a sequence goes into an mp4 file rather than a directory of PNGs.
bool writesVideo(const CaptureOptions& options);

const char* captureUsage();
