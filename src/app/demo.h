// The demo's GPU side as one record: everything start-up makes, and the one
// function that records a frame.
#pragma once

#include <array>

#include "assets/uploads.h"
#include "gpu/context.h"
#include "raytracing/acceleration.h"
#include "raytracing/descriptors.h"
#include "raytracing/pipeline.h"
#include "shaders/shared.h"

struct Demo {
    GpuContext gpu;
    PassImages images;
    std::array<Image, kHeightmapPairCount> heightfields;
    OverlayAndDensityImages overlays;
    AccelerationStructures accelerationStructures;
    Descriptors descriptors;
    RayTracingPipeline rayTracing;
    // FinalImage at the size a window shows it, when that is not its own size;
    // made again when that size changes.
    Image scaledPicture;
    // FrameUniforms::boundSkips by the device's type (boundSkipsPay): the
    // capture tool's default. The demo measures instead (app/bound_skips_choice.h).
    uint32_t boundSkips = 1;
};

// A guess, from the device's type alone, at whether skipping the reads the
// bounds show idle pays: on a GPU, not on a CPU renderer, where the lookups
// cost more than the reads they save (measured on lavapipe). Either way the
// picture is the same to the byte. The capture tool's default; the demo times
// its frames both ways and keeps the faster.
bool boundSkipsPay(VkPhysicalDevice device);

// GPU start-up in order: bring-up, pass images, samplers, heightfield volumes,
// overlays and density volume, acceleration structures, descriptors, pipeline,
// the noise volume pass, the frame synchronisation objects. A null window gives
// a headless device (no surface, no swapchain). pictureSize is the size of
// RenderTarget and FinalImage, over which the main render and the composite
// run: the demo's is its window's; an offline render may choose another.
// Throws StartupError.
void startUpGpu(Demo& demo, PlatformWindow* window, const BringUpOptions& options = {},
                VkExtent2D pictureSize = {SCREEN_WIDTH, SCREEN_HEIGHT});

// The demo's start-up: startUpGpu on a worker thread while this thread, the
// window's, answers its messages every few milliseconds (Windows calls a window
// that answers none for 5 s not responding; a cold driver cache can make the
// pipeline's compile take longer), and Escape or a close end the demo at once
// with status 0. Throws the start-up's StartupError.
void startUpGpuAnsweringWindow(Demo& demo, PlatformWindow* window);

// The steps of a frame, in order. The demo always records all of them; tests
// and tools may record a stretch of them (first to last) to look at one pass's
// result, or to feed a pass inputs of their own.
enum class FrameScope { FrameState, Cell, AccelerationStructures, VolumeTrace, MainRender, Full };

// How a frame's main render and volume trace visit the medium's cells, set per
// frame in FrameUniforms::cellWay. Traced is the reference picture; Walk gives
// the same samples cell by cell in front-to-back order (the same picture up to
// that order) and needs no acceleration-structure build, so a frame that walks
// records none.
enum class CellWay : uint32_t { Traced = CELL_WAY_TRACED, Walk = CELL_WAY_WALK };

// Whether a picture of this size can be resolved from a main render coarser by
// `factor` per axis (FrameUniforms::coarseFactor): a factor from 2 to
// COARSE_FACTOR_MAX that divides both sides.
bool resolvableSize(VkExtent2D picture, uint32_t factor);

// Timestamps written when a query pool is given: frame start and the end of each step.
enum FrameTimestamp : uint32_t {
    kStampStart,
    kStampFrameState,
    kStampCell,
    kStampBottomLevel,
    kStampTopLevel,
    kStampVolumeTrace,
    kStampMainRender,
    kStampComposite,
    kFrameTimestampCount,
};

// Where the finished frame goes: the acquired swapchain image (demo), a host-
// visible buffer of FinalImage's width x height x 4 bytes (offline renderer),
// or nowhere.
struct FrameTarget {
    VkImage swapchainImage = VK_NULL_HANDLE;
    VkExtent2D swapchainExtent{SCREEN_WIDTH, SCREEN_HEIGHT};
    VkBuffer readbackBuffer = VK_NULL_HANDLE;
    FrameScope first = FrameScope::FrameState;
    FrameScope scope = FrameScope::Full; // the last step recorded
    VkQueryPool timestamps = VK_NULL_HANDLE; // kFrameTimestampCount queries
    // The picture the main render renders: the top-left part of this size of
    // RenderTarget; {0, 0} for the images' whole size (the capture tool's
    // picture). The composite always fills all of FinalImage, reading this
    // part scaled up to it; FinalImage is shown scaled to the window.
    VkExtent2D picture{0, 0};
    // With a read-back buffer: {0, 0} reads the picture as rendered; otherwise
    // the picture as a surface of this size shows it, by the same scaling as
    // the swapchain copy (the shown rectangle alone, without the bars).
    VkExtent2D presentedSize{0, 0};
};

// Where a picture of this size is shown on a surface of that size: as large as
// fits with its aspect kept (to the nearest whole pixel), centred. The rest of
// the surface is black.
VkRect2D fittedPicture(VkExtent2D picture, VkExtent2D surface);

// Begins the command buffer, records the whole frame for these uniforms, ends it.
// The bounds passes run when uniforms.boundSkips asks for the bounds.
// The previous frame must have completed.
void recordFrame(Demo& demo, const gpu_shared::FrameUniforms& uniforms, const FrameTarget& target);
