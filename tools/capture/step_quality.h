// Every picture step as the viewer sees it: the picture the demo presents on a
// 1920x1080 screen at that step (rendered and shown through the demo's own
// frame preparation and copy) against the exact picture at the same time.
// What penumbra-capture --step-quality and the benchmark print.
#pragma once

#include <string>
#include <vector>

#include "app/picture_steps.h"
#include "offline_renderer.h"
#include "picture_quality.h"

struct StepQuality {
    int step;
    PictureQuality quality;
};

// Renders the exact picture at T, then each step of the ladder named in
// `steps` (indices into kPictureSteps; all when empty), and compares each
// step's presented picture with the exact one. The renderer's images must be
// 1920x1080 (a screen's worth). Leaves the renderer on the exact picture.
// Throws CaptureError.
std::vector<StepQuality> measureStepQuality(OfflineRenderer& renderer, float T, const std::vector<int>& steps = {});

// The step's name in tables: "1920x1080 traced", "960x540 walk".
std::string stepName(int step);

// One table per time: a row per step with PSNR, SSIM, share within 3/255 and
// the worst tile's PSNR and place.
std::string stepQualityTable(double T, const std::vector<StepQuality>& rows);

// The same at many times as one Markdown table per figure: a row per step, a
// column per time (PSNR, SSIM, within 3/255, worst tile).
std::string stepQualitySummary(const std::vector<double>& times, const std::vector<std::vector<StepQuality>>& rows);
