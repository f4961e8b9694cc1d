// What the tool does once the command line is accepted: output targets made
// (and proved writable) before the slow start-up, then the frames.
#pragma once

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

// Renders and writes what the options ask for. Results (JSON, profile tables)
// go to `results`, progress to stderr. Returns the exit status. Throws
// CaptureError or StartupError.
int renderCapture(const CaptureOptions& options, CaptureOutputs& outputs, OfflineRenderer& renderer,
                  std::FILE* results);
