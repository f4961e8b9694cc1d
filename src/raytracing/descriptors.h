// The one descriptor set every GPU program sees, its layout and pool, the
// pipeline layout, and the buffers made for it.
#pragma once

#include <array>

#include "assets/uploads.h"
#include "gpu/device_choice.h"
#include "gpu/resources.h"
#include "shaders/shared.h"

// Images made at bring-up, written by the GPU passes.
struct PassImages {
    Image finalImage;    // FinalImage
    Image renderTarget;  // RenderTarget
    Image medium;        // MediumVolume, VolumeSet slot 0
    Image noise;         // NoiseVolume, slot 1
    Image shadow;        // ShadowVolume, slot 2
};

// Records the five images' creation (and transitions) into the open command
// buffer; RenderTarget and FinalImage are pictureSize.
PassImages createPassImages(GpuContext& gpu, VkExtent2D pictureSize);

struct Descriptors {
    Buffer sceneState;     // SceneState, 112 bytes
    Buffer frameUniforms;  // FrameUniforms, 36 bytes
    // The medium samples' bounds (shared.h): the noise floors, filled once at
    // start-up after the noise volume pass (medium_bounds.h); the per-brick
    // maxima and bounds, rewritten every frame.
    Buffer noiseFloors;
    Buffer brickFaceMaxima;
    Buffer brickMediumBounds;
    Buffer shadowBrickMaxima; // per frame, after the volume trace, for the glow
    Buffer coarseSamples;     // a resolved picture's coarse render, for its resolve pass
    Buffer cellTerms;         // CellTerms: per frame, the state pass's factors for the cell pass
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
};

// The descriptor types and counts of the bindings, in binding order.
struct BindingShape {
    VkDescriptorType type;
    uint32_t count;
    VkShaderStageFlags stages;
};
const std::array<BindingShape, BINDING_COUNT>& bindingShapes();

// The descriptors each kind of program sees and the set's totals, counted from
// those bindings, for the device choice to hold against a device's limits.
DescriptorNeeds descriptorNeeds();

// The set's layout (bindingShapes), and the pipeline layout of that one set:
// all a pipeline needs to be compiled.
VkDescriptorSetLayout createDescriptorSetLayout(GpuContext& gpu);
VkPipelineLayout createPipelineLayout(GpuContext& gpu, VkDescriptorSetLayout setLayout);

Descriptors createDescriptors(GpuContext& gpu, const PassImages& images,
                              const std::array<Image, kHeightmapPairCount>& heightfields,
                              const OverlayAndDensityImages& overlays, VkAccelerationStructureKHR topLevel,
                              const Buffer& cellAabbs);
