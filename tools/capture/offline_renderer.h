// Renders demo frames without a window: the demo's own frame recording, with
// FinalImage copied into a host-visible buffer and the passes timed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "app/demo.h"
#include "raytracing/work_counters.h"

// The timed steps of a frame, in order, as the profile table names them.
constexpr int kTimedPassCount = kFrameTimestampCount - 1;
extern const std::array<const char*, kTimedPassCount> kTimedPassNames;

struct PassTimes {
    std::array<double, kTimedPassCount> ms{}; // each step: its stamp minus the previous one
    double totalMs = 0.0;                     // last stamp minus the frame start
};

class OfflineRenderer {
public:
    // Needs a started demo (startUpGpu). Throws StartupError when the read-back
    // buffer or the query pool cannot be made.
    explicit OfflineRenderer(Demo& demo);
    ~OfflineRenderer();
    OfflineRenderer(const OfflineRenderer&) = delete;
    OfflineRenderer& operator=(const OfflineRenderer&) = delete;

    // Records the frame at demo time T exactly as the demo does (demoTime =
    // deltaTime = T, frameIndex 0: every frame stands alone), submits it and
    // waits. A full frame also lands in finalImage() and, when timed, its pass
    // times in passTimes().
    void renderFrame(float T, FrameScope scope = FrameScope::Full, bool timed = false);

    // renderFrame in two halves, so that the host's share (recording and
    // submission) can be measured apart from the GPU's.
    void submitFrame(float T, FrameScope scope = FrameScope::Full, bool timed = false);
    void waitForFrame();

    // FinalImage of the last full frame: width() x height() pixels of blue,
    // green, red, alpha.
    const uint8_t* finalImage() const { return mapped_; }
    // The picture's size, chosen at start-up (startUpGpu).
    uint32_t width() const { return demo_.images.finalImage.extent.width; }
    uint32_t height() const { return demo_.images.finalImage.extent.height; }
    size_t pixelCount() const { return size_t(width()) * height(); }

    // SceneState as the last frame's state pass wrote it.
    gpu_shared::SceneState readSceneState();
    // Cells holding medium in the last frame (their box is not the empty form).
    uint32_t countOccupiedCells();

    // The work of the frame at T, from a second render with the counting build
    // of the programs. sameBytes tells whether that frame's FinalImage equals the
    // last frame's byte for byte (render the plain frame at T first).
    WorkCounts countWork(float T, bool& sameBytes);

    // How the frames that follow visit the medium's cells (traced until set).
    void setCellWay(CellWay way) { cellWay_ = way; }
    CellWay cellWay() const { return cellWay_; }
    // Whether the frames that follow resolve their picture from a main render
    // coarser by this factor per axis (COARSE_FACTOR_NONE until set); the
    // factor divides width() and height() (resolvableSize).
    void setCoarseFactor(uint32_t factor) { coarseFactor_ = factor; }
    uint32_t coarseFactor() const { return coarseFactor_; }
    // The frames that follow render the ladder's step (kPictureSteps) as the
    // demo's frame loop prepares it (its picture inside the images, its way),
    // and read back what the demo shows of it on a screen of the images' own
    // size (finalImage() then holds that presented picture). -1: the images'
    // whole size at the way setCellWay chose, read back as rendered (until set).
    void setPictureStep(int step) { pictureStep_ = step; }
    // Whether the frames that follow skip the reads their bounds show idle
    // (the device's choice until set).
    void setBoundSkips(bool on) { boundSkips_ = on ? 1 : 0; }

    PassTimes passTimes() const;
    bool hasTimestamps() const { return timestampValidBits_ != 0; }

    Demo& demo() { return demo_; }

private:
    Demo& demo_;
    Buffer readback_;
    Buffer stateReadback_;
    uint8_t* mapped_ = nullptr;
    gpu_shared::SceneState* mappedState_ = nullptr;
    VkQueryPool queries_ = VK_NULL_HANDLE;
    float timestampPeriod_ = 1.0f; // nanoseconds per tick
    uint32_t timestampValidBits_ = 0;
    bool timedFrame_ = false;
    std::unique_ptr<WorkCounters> counters_; // made on first use
    CellWay cellWay_ = CellWay::Traced;
    uint32_t coarseFactor_ = COARSE_FACTOR_NONE;
    uint32_t boundSkips_;
    int pictureStep_ = -1;
    // The frame's target and uniforms as the demo would record them.
    void prepareTarget(float T, FrameScope scope, FrameTarget& target, gpu_shared::FrameUniforms& uniforms) const;
};
