// What the tool does once the command line is accepted: output targets made
// (and proved writable) before the slow start-up, then the frames.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "capture_options.h"
#include "offline_renderer.h"
#include "png_file.h"
#include "video_output.h"

// Every message of the tool starts with this.
constexpr const char* kToolPrefix = "penumbra-capture: ";

class CaptureOutputs {
public:
    // Checks and claims the outputs the options name. Throws CaptureError.
    explicit CaptureOutputs(const CaptureOptions& options);

    std::unique_ptr<StagedFile> still;   // --time with --out
    std::string directory;               // PNG sequence, no trailing slash
    std::unique_ptr<VideoOutput> video;  // .mp4 sequence
};

// Name of frame i of a PNG sequence inside its directory.
std::string sequenceFileName(uint64_t i);

// The SceneState as a JSON object, field names as the GPU programs use them.
std::string sceneStateJson(const gpu_shared::SceneState& state);

// The pass times as a table: one row per pass, then the frame total.
std::string profileTable(const PassTimes& times);

// The frame's work as a table: one row per kind of work, one column per pass
// of the frame, then the totals; 3D reads and transcendentals also summed.
std::string workTable(const WorkCounts& counts);

// A resolved picture's main render (coarse render and resolve) beside the
// exact one's: rays, march samples, glow steps, 3D reads, the re-traced pixels
// among `pixels`, and the estimated milliseconds on each rate set.
std::string resolveTable(const WorkCounts& resolved, const WorkCounts& exact, size_t pixels);

// Reads that contribute exactly nothing to the picture, by cause, per pass.
enum IdleCause {
    kIdleEmptyMedium,      // medium samples whose medium read is 0
    kIdleEroded,           // medium samples the first noise read erodes to 0 (two reads each)
    kIdleErodedFine,       // medium samples only the second, finer one erodes to 0 (three reads each)
    kIdleGlow,             // glow steps at or below the glow's threshold
    kIdleUnlit,            // light terms while the medium's lighting level is 0
    kIdleCellZero,         // cell-pass reads of the stored volumes that return 0
    kIdleShadowUnread,     // the whole volume trace, when no lit read of it is made
    kIdlePictureDiscarded, // every pass before the composite, when it multiplies the picture by 0
    kIdleCauseCount
};
extern const char* const kIdleCauseNames[kIdleCauseCount];
using IdleReads = std::array<std::array<uint64_t, kIdleCauseCount>, WORK_PASS_COUNT>;
IdleReads idleReads(const WorkCounts& counts);

// The idle reads as a table beside workTable's: one row per cause, one column
// per pass, each figure with its share of the pass's reads.
std::string idleTable(const WorkCounts& counts);

// Renders and writes what the options ask for. Results (JSON, profile tables)
// go to `results`, progress to stderr. Returns the exit status. Throws
// CaptureError or StartupError.
int renderCapture(const CaptureOptions& options, CaptureOutputs& outputs, OfflineRenderer& renderer,
                  std::FILE* results);
