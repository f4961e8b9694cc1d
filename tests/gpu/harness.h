// One headless demo on the real driver, started once for the whole test program
// with validation (and synchronisation validation) on. Tests run frames at any
// demo time and read back whatever a pass wrote.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "app/demo.h"
#include "reference.h"

class GpuHarness {
public:
    // Starts up on first use; later calls return the same harness.
    static GpuHarness& get();

    Demo& demo() { return demo_; }

    // How the frames that follow visit the medium's cells (traced until set).
    void setCellWay(CellWay way) { cellWay_ = way; }
    // Whether they skip the reads their bounds show idle (on until set, on any device).
    void setBoundSkips(bool on) { boundSkips_ = on ? 1 : 0; }
    // Whether they resolve the picture from a main render coarser by this
    // factor per axis (COARSE_FACTOR_NONE, the exact main render, until set).
    void setCoarseFactor(uint32_t factor) { coarseFactor_ = factor; }
    // Whether the cell pass and the volume trace skip nothing they could (off until set).
    void setUncutPasses(bool on) { uncutPasses_ = on ? 1 : 0; }

    // Records and executes one frame at demo time T (steps first to last), waiting for it.
    void runFrame(float T, FrameScope last = FrameScope::Full, FrameScope first = FrameScope::FrameState);
    // The same into the target's swapchain image or read-back buffer, if it names one.
    void runFrame(float T, const FrameTarget& target);

    // Executes work recorded by `record` into the command buffer, waiting for it.
    template <typename F> void execute(F&& record) {
        begin();
        record(demo_.gpu.commandBuffer);
        submitAndWait(demo_.gpu, false);
    }

    std::vector<uint8_t> readImage(const Image& image, uint32_t bytesPerTexel);
    std::vector<uint8_t> readBuffer(VkBuffer buffer, VkDeviceSize size);
    void writeBuffer(VkBuffer buffer, const void* data, VkDeviceSize size);
    void writeImage(const Image& image, const std::vector<uint8_t>& bytes);

    // Inputs of a pass that a test constructs itself (run the frame from the pass after).
    void writeSceneState(const gpu_shared::SceneState& state);
    void writeCellAabbs(const std::vector<gpu_shared::CellAabb>& boxes);

    gpu_shared::SceneState readSceneState();
    std::vector<gpu_shared::CellAabb> readCellAabbs();
    std::vector<uint8_t> readMediumVolume() { return readImage(demo_.images.medium, 1); }
    std::vector<uint8_t> readNoiseVolume() { return readImage(demo_.images.noise, 1); }
    std::vector<uint8_t> readShadowVolume() { return readImage(demo_.images.shadow, 1); }
    std::vector<uint8_t> readRenderTarget() { return readImage(demo_.images.renderTarget, 4); }
    std::vector<uint8_t> readFinalImage() { return readImage(demo_.images.finalImage, 4); }

    // Validation messages seen so far (the layer reports through the messenger).
    uint32_t validationMessages() const;
    // Those of the start-up, the loader's own notes left out.
    uint32_t startupValidationMessages() const { return startupMessages_; }

    // A host-visible buffer for read-backs and uploads (freed by the caller via destroyBuffer).
    Buffer hostBuffer(VkDeviceSize size);
    // The whole contents of a host-visible buffer.
    std::vector<uint8_t> readHostVisible(const Buffer& buffer);

private:
    GpuHarness();
    void begin();
    Demo demo_;
    CellWay cellWay_ = CellWay::Traced;
    uint32_t boundSkips_ = 1;
    uint32_t startupMessages_ = 0;
    uint32_t coarseFactor_ = COARSE_FACTOR_NONE;
    uint32_t uncutPasses_ = 0;
};

// A test compute program (tests/<name>.spv) on the demo's device, one
// invocation per case in groups of 64: storage buffers at the given bindings of
// set 0, one of them read back, and the case count as a 4-byte push constant.
struct ComputeInput {
    uint32_t binding;
    const void* data;
    size_t size;
};
struct ComputeOutput {
    uint32_t binding;
    size_t size;
};
std::vector<uint8_t> runComputeProgram(const std::string& name, const std::vector<ComputeInput>& inputs,
                                       ComputeOutput output, uint32_t count);

// Both ways of visiting the medium's cells, for tests that check each.
inline constexpr CellWay kCellWays[] = {CellWay::Traced, CellWay::Walk};
inline const char* cellWayName(CellWay way) { return way == CellWay::Traced ? "traced" : "walk"; }

// Milliseconds elapsed, for tests that print what they measured.
double elapsedMs(std::chrono::steady_clock::time_point since);

// A compiled test program from the build tree (tests/<name>.spv).
std::vector<uint32_t> loadTestProgram(const std::string& name);

// The embedded overlays as the reference reads them.
const reference::Image2D* embeddedOverlayImages();

// What a frame leaves behind for tests that compare two ways of making it: the
// final image (rows SCREEN_WIDTH pixels apart) and the shadow volume.
struct FrameReadback {
    std::vector<uint8_t> picture;
    std::vector<uint8_t> shadow;
};
// Runs the frame at T into a width x height picture (the way of visiting cells
// as set) and reads it back.
FrameReadback runAndReadBack(GpuHarness& h, float T, uint32_t width, uint32_t height);
// How many of the first height rows differ in their first width pixels.
size_t differingPictureRows(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t width,
                            uint32_t height);

// A camera at the given point looking at the target, its basis built the way
// the demo builds it (up hint -y, so row 0 is the top of the picture), with the
// light far below the floor: every ray meets the floor or the dome long before
// the light's box, so there is no glow.
gpu_shared::SceneState cameraLookingAt(reference::vec3 camera, reference::vec3 target);

// The next float below / above t: the two sides of a time breakpoint.
inline float below(float t) { return std::nextafter(t, -1000.0f); }
inline float above(float t) { return std::nextafter(t, 1000.0f); }
