#include <algorithm>

#include "app/counted_frame.h"
#include "app/demo.h"
#include "gpu/swapchain.h"

namespace {

constexpr VkPipelineStageFlags kRayTracing = VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR;
constexpr VkPipelineStageFlags kBuild = VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR;

void stamp(VkCommandBuffer cb, const FrameTarget& target, FrameTimestamp which) {
    if (target.timestamps) vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, target.timestamps, which);
}

// The picture at the size it is shown (FinalImage's format, so that the blit
// converts nothing but the size); made when that size changes. The previous
// frame, the last user of the old one, has completed.
VkImage scaledPicture(Demo& demo, VkExtent2D size) {
    Image& scaled = demo.scaledPicture;
    if (scaled.image && scaled.extent.width == size.width && scaled.extent.height == size.height) return scaled.image;
    if (scaled.image) destroyImage(demo.gpu, scaled);
    // Sampled only because every image made here gets a view, which needs a
    // usage that views allow.
    constexpr VkImageUsageFlags kUsage =
        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    scaled = createImage(demo.gpu, size.width, size.height, 1, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D,
                         VK_FORMAT_R8G8B8A8_UNORM, kUsage, VK_IMAGE_LAYOUT_GENERAL);
    return scaled.image;
}

// The part of RenderTarget the frame's main render fills.
VkExtent3D renderedPicture(const Demo& demo, const FrameTarget& target) {
    if (target.picture.width == 0) return demo.images.finalImage.extent;
    return {target.picture.width, target.picture.height, 1};
}

// Records the rendered picture filtered linearly to the given size into the scaled picture.
VkImage recordScaledPicture(Demo& demo, VkExtent3D picture, VkExtent2D size) {
    const VkImage scaled = scaledPicture(demo, size);
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {int32_t(picture.width), int32_t(picture.height), 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[1] = {int32_t(size.width), int32_t(size.height), 1};
    vkCmdBlitImage(demo.gpu.commandBuffer, demo.images.finalImage.image, VK_IMAGE_LAYOUT_GENERAL, scaled,
                   VK_IMAGE_LAYOUT_GENERAL, 1, &blit, VK_FILTER_LINEAR);
    return scaled;
}

// The picture as a surface of the given size shows it: where it goes, and the
// image that holds it at that size (FinalImage itself where no scaling is needed).
struct PresentedPicture {
    VkImage source;
    VkRect2D shown;
};
PresentedPicture recordPresentedPicture(Demo& demo, VkExtent3D picture, VkExtent2D surface) {
    const VkRect2D shown = fittedPicture({picture.width, picture.height}, surface);
    const bool scaled = shown.extent.width != picture.width || shown.extent.height != picture.height;
    if (!scaled && demo.scaledPicture.image) destroyImage(demo.gpu, demo.scaledPicture);
    return {scaled ? recordScaledPicture(demo, picture, shown.extent) : demo.images.finalImage.image, shown};
}

void copyFinalImage(Demo& demo, const FrameTarget& target) {
    VkCommandBuffer cb = demo.gpu.commandBuffer;
    // The composite fills all of FinalImage whatever the main render's size.
    const VkExtent3D picture = demo.images.finalImage.extent;
    if (target.swapchainImage) {
        // On a window of the picture's own size this is the raw copy alone.
        // Elsewhere the picture is shown whole, as large as fits, centred on black.
        const VkExtent2D window = target.swapchainExtent;
        // A blit straight into the swapchain image would convert: it would
        // encode the values as sRGB and put FinalImage's first channel (blue)
        // into red. So the filtering goes into an image of FinalImage's own
        // format, and the bytes go on by the raw copy.
        const PresentedPicture presented = recordPresentedPicture(demo, picture, window);
        const VkRect2D shown = presented.shown;
        const bool bars = shown.extent.width != window.width || shown.extent.height != window.height;
        const bool scaled = presented.source != demo.images.finalImage.image;
        if (bars) {
            VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
            VkImageSubresourceRange whole{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdClearColorImage(cb, target.swapchainImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &whole);
        }
        if (bars || scaled)
            memoryBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
        // Raw copy: FinalImage holds blue, green, red already, so the B8G8R8A8
        // swapchain image shows the intended colours.
        VkImageCopy copy{};
        copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.dstOffset = {shown.offset.x, shown.offset.y, 0};
        copy.extent = {shown.extent.width, shown.extent.height, 1};
        vkCmdCopyImage(cb, presented.source, VK_IMAGE_LAYOUT_GENERAL, target.swapchainImage,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);

        VkImageMemoryBarrier present{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        present.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        present.dstAccessMask = 0;
        present.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        present.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        present.srcQueueFamilyIndex = present.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        present.image = target.swapchainImage;
        present.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                    VK_REMAINING_ARRAY_LAYERS};
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &present);
    }
    if (target.readbackBuffer) {
        // The rendered picture as it is, or as a surface of presentedSize shows it.
        VkImage source = demo.images.finalImage.image;
        VkExtent3D extent = picture;
        if (target.presentedSize.width != 0) {
            const PresentedPicture presented = recordPresentedPicture(demo, picture, target.presentedSize);
            source = presented.source;
            extent = {presented.shown.extent.width, presented.shown.extent.height, 1};
            if (source != demo.images.finalImage.image)
                memoryBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                              VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        }
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = extent;
        vkCmdCopyImageToBuffer(cb, source, VK_IMAGE_LAYOUT_GENERAL, target.readbackBuffer, 1, &copy);
        memoryBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                      VK_ACCESS_HOST_READ_BIT);
    }
}

} // namespace

bool resolvableSize(VkExtent2D picture, uint32_t factor) {
    return factor >= 2 && factor <= COARSE_FACTOR_MAX && picture.width % factor == 0 && picture.height % factor == 0;
}

VkRect2D fittedPicture(VkExtent2D picture, VkExtent2D surface) {
    // Integer arithmetic: the same pixels on every machine. The side that
    // limits the size is filled; the other is rounded to the nearest pixel.
    const uint64_t pw = picture.width, ph = picture.height, sw = surface.width, sh = surface.height;
    VkExtent2D size;
    if (sw * ph <= sh * pw)
        size = {surface.width, uint32_t(std::max<uint64_t>(1, (2 * ph * sw + pw) / (2 * pw)))};
    else
        size = {uint32_t(std::max<uint64_t>(1, (2 * pw * sh + ph) / (2 * ph))), surface.height};
    return {{int32_t((surface.width - size.width) / 2), int32_t((surface.height - size.height) / 2)}, size};
}

namespace {

// The frame with the given build of the programs; counters (or none) bound as set 1.
void recordFrameWith(Demo& demo, const gpu_shared::FrameUniforms& frameUniforms, const FrameTarget& target,
                     const RayTracingPipeline& rt, const WorkCounters* counters) {
    GpuContext& gpu = demo.gpu;
    const VkExtent3D picture = renderedPicture(demo, target); // the main render's launch
    gpu_shared::FrameUniforms uniforms = frameUniforms;
    uniforms.pictureWidth = picture.width;
    uniforms.pictureHeight = picture.height;
    VkCommandBuffer cb = gpu.commandBuffer;

    vkBeginCommandBuffer(cb, &gpu.setupBeginInfo);
    if (target.timestamps) {
        vkCmdResetQueryPool(cb, target.timestamps, 0, kFrameTimestampCount);
        stamp(cb, target, kStampStart);
    }
    // The whole swapchain image is overwritten, so its old contents are dropped;
    // the acquire wait's stage as the source orders this after the wait.
    if (target.swapchainImage)
        transitionImage(target.swapchainImage, cb, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kSwapchainAcquireWaitStage);

    vkCmdUpdateBuffer(cb, demo.descriptors.frameUniforms.buffer, 0, sizeof(uniforms), &uniforms);
    memoryBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, kRayTracing,
                  VK_ACCESS_UNIFORM_READ_BIT);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR, rt.pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR, demo.descriptors.pipelineLayout, 0, 1,
                            &demo.descriptors.set, 0, nullptr);
    if (counters)
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR, counters->pipelineLayout,
                                WORK_COUNTER_SET, 1, &counters->set, 0, nullptr);

    const FrameScope scope = target.scope;
    auto records = [&](FrameScope step) { return target.first <= step && step <= scope; };
    // A frame that starts after the pass that makes a bound reads volumes of the
    // caller's own: all 255s, which bound anything, so that nothing is skipped
    // on a bound of some other frame's volumes.
    const bool bounds = uniforms.boundSkips != 0;
    const bool makesMediumBounds = bounds && target.first <= FrameScope::Cell;
    const bool makesShadowBounds = bounds && target.first <= FrameScope::VolumeTrace;
    if (bounds && !makesMediumBounds)
        vkCmdFillBuffer(cb, demo.descriptors.brickMediumBounds.buffer, 0, VK_WHOLE_SIZE, 0xffffffffu);
    if (bounds && !makesShadowBounds)
        vkCmdFillBuffer(cb, demo.descriptors.shadowBrickMaxima.buffer, 0, VK_WHOLE_SIZE, 0xffffffffu);
    if (bounds && (!makesMediumBounds || !makesShadowBounds))
        memoryBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, kRayTracing,
                      VK_ACCESS_SHADER_READ_BIT);
    // The state pass also makes the frame's CellTerms, which the cell pass
    // reads: a frame that starts at the cell pass runs it too.
    if (records(FrameScope::FrameState) || records(FrameScope::Cell)) {
        recordTraceRays(gpu, rt, kGroupFrameState, kGroupRenderHit, MEDIUM_SIZE, 1, 1);
        stamp(cb, target, kStampFrameState);
    }
    if (records(FrameScope::Cell)) {
        memoryBarrier(cb, kRayTracing, VK_ACCESS_SHADER_WRITE_BIT, kRayTracing, VK_ACCESS_SHADER_READ_BIT);
        recordTraceRays(gpu, rt, kGroupCell, kGroupRenderHit, CELL_GRID, CELL_GRID, CELL_GRID);
        if (makesMediumBounds) {
            // The bricks' bounds from the cell pass's maxima, timed with the cell pass.
            memoryBarrier(cb, kRayTracing, VK_ACCESS_SHADER_WRITE_BIT, kRayTracing, VK_ACCESS_SHADER_READ_BIT);
            recordTraceRays(gpu, rt, kGroupMediumBounds, kGroupRenderHit, CELL_GRID, CELL_GRID, CELL_GRID);
        }
        stamp(cb, target, kStampCell);
    }
    // Boxes to the bottom-level build; SceneState and the medium to the later passes.
    memoryBarrier(cb, kRayTracing, VK_ACCESS_SHADER_WRITE_BIT, kBuild | kRayTracing, VK_ACCESS_SHADER_READ_BIT);

    const bool walks = uniforms.cellWay == uint32_t(CellWay::Walk);
    if (records(FrameScope::AccelerationStructures) && walks) {
        // Nothing traces through the structures in this frame: no build. The
        // steps' stamps are still written, so that every timed frame has all.
        stamp(cb, target, kStampBottomLevel);
        stamp(cb, target, kStampTopLevel);
    } else if (records(FrameScope::AccelerationStructures)) {
        recordBottomLevelBuild(gpu, demo.accelerationStructures);
        stamp(cb, target, kStampBottomLevel);
        memoryBarrier(cb, kBuild, VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR, kBuild,
                      VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR);
        memoryBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, kBuild,
                      VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR);
        recordTopLevelBuild(gpu, demo.accelerationStructures);
        stamp(cb, target, kStampTopLevel);
        memoryBarrier(cb, kBuild, VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR, kRayTracing,
                      VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR);
    }
    if (records(FrameScope::VolumeTrace)) {
        recordTraceRays(gpu, rt, kGroupVolumeTrace, kGroupVolumeHit, SHADOW_SIZE, SHADOW_SIZE, SHADOW_SIZE);
        if (makesShadowBounds) {
            // The shadow volume's maxima for the glow, timed with the volume
            // trace; four texels along x an invocation.
            memoryBarrier(cb, kRayTracing, VK_ACCESS_SHADER_WRITE_BIT, kRayTracing, VK_ACCESS_SHADER_READ_BIT);
            recordTraceRays(gpu, rt, kGroupShadowBounds, kGroupRenderHit, SHADOW_SIZE / 4, SHADOW_SIZE,
                            SHADOW_SIZE);
        }
        stamp(cb, target, kStampVolumeTrace);
        memoryBarrier(cb, kRayTracing, VK_ACCESS_SHADER_WRITE_BIT, kRayTracing, VK_ACCESS_SHADER_READ_BIT);
    }
    if (records(FrameScope::MainRender) && uniforms.coarseFactor != COARSE_FACTOR_NONE) {
        // The resolved picture: the medium on the coarse grid, then every pixel from it.
        const uint32_t f = uniforms.coarseFactor;
        recordTraceRays(gpu, rt, kGroupCoarseRender, kGroupRenderHit, picture.width / f, picture.height / f, 1);
        memoryBarrier(cb, kRayTracing, VK_ACCESS_SHADER_WRITE_BIT, kRayTracing, VK_ACCESS_SHADER_READ_BIT);
        recordTraceRays(gpu, rt, kGroupResolve, kGroupRenderHit, picture.width, picture.height, 1);
        stamp(cb, target, kStampMainRender);
        memoryBarrier(cb, kRayTracing, VK_ACCESS_SHADER_WRITE_BIT, kRayTracing, VK_ACCESS_SHADER_READ_BIT);
    } else if (records(FrameScope::MainRender)) {
        recordTraceRays(gpu, rt, kGroupMainRender, kGroupRenderHit, picture.width, picture.height, 1);
        stamp(cb, target, kStampMainRender);
        memoryBarrier(cb, kRayTracing, VK_ACCESS_SHADER_WRITE_BIT, kRayTracing, VK_ACCESS_SHADER_READ_BIT);
    }
    if (records(FrameScope::Full)) {
        // The fade, the overlays and the colour order at the size shown, over
        // the main render's picture read through a filter where it is smaller:
        // the overlays are the exact picture's at every step.
        const VkExtent3D shown = demo.images.finalImage.extent;
        recordTraceRays(gpu, rt, kGroupComposite, kGroupRenderHit, shown.width, shown.height, 1);
        stamp(cb, target, kStampComposite);
    }
    memoryBarrier(cb, kRayTracing, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_ACCESS_TRANSFER_READ_BIT);
    copyFinalImage(demo, target);
    vkEndCommandBuffer(cb);
}

} // namespace

void recordFrame(Demo& demo, const gpu_shared::FrameUniforms& uniforms, const FrameTarget& target) {
    recordFrameWith(demo, uniforms, target, demo.rayTracing, nullptr);
}

void recordCountedFrame(Demo& demo, const gpu_shared::FrameUniforms& uniforms, const FrameTarget& target,
                        const WorkCounters& counters) {
    recordFrameWith(demo, uniforms, target, counters.rayTracing, &counters);
}
