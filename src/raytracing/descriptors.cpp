/*
 * Makes the images and buffers the GPU programs share and binds them all in one descriptor set.
 * The table in bindingShapes drives the rest: the set layout, the pool sizes, the type and count
 * of each write, and the totals descriptorNeeds reports for choosing a device. createPassImages
 * has to run first, because createDescriptors writes the views of those images into the set, along
 * with the heightfields, overlays, top-level structure and cell boxes it is given. The set is
 * written once, so replacing a bound image or buffer later means writing its binding again.
 */
#include "raytracing/descriptors.h"

#include <vector>

namespace {
constexpr VkShaderStageFlags kRaygen = VK_SHADER_STAGE_RAYGEN_BIT_KHR;
constexpr VkShaderStageFlags kAnyHit = VK_SHADER_STAGE_ANY_HIT_BIT_KHR;
constexpr VkShaderStageFlags kClosestHit = VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR;
constexpr VkShaderStageFlags kIntersection = VK_SHADER_STAGE_INTERSECTION_BIT_KHR;
constexpr VkShaderStageFlags kAllHitStages = kRaygen | kAnyHit | kClosestHit | kIntersection;
constexpr VkImageUsageFlags kVolumeUsage = 0x8f;        // transfer src/dst, sampled, storage, input attachment
constexpr VkImageUsageFlags kFinalImageUsage = 0x9b;    // transfer src/dst, storage, colour, input attachment
constexpr VkImageUsageFlags kRenderTargetUsage = 0x9f;  // as FinalImage, plus sampled
} // namespace

// Every image is created for the GENERAL layout, which allows storage writes, sampled reads and
// transfers alike, so passes can switch between these uses with memory barriers and no layout
// change. The descriptors below name the same layout.
PassImages createPassImages(GpuContext& gpu, VkExtent2D pictureSize) {
    PassImages images;
    auto image2d = [&](VkImageUsageFlags usage) {
        return createImage(gpu, pictureSize.width, pictureSize.height, 1, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D,
                           VK_FORMAT_R8G8B8A8_UNORM, usage, VK_IMAGE_LAYOUT_GENERAL);
    };
    // A cube with one 8-bit channel, so a tightly packed copy takes size * size * size bytes;
    // fillNoiseFloors relies on that when it reads the noise volume back.
    auto volume = [&](uint32_t size) {
        return createImage(gpu, size, size, size, VK_IMAGE_TYPE_3D, VK_IMAGE_VIEW_TYPE_3D, VK_FORMAT_R8_UNORM,
                           kVolumeUsage, VK_IMAGE_LAYOUT_GENERAL);
    };
    images.finalImage = image2d(kFinalImageUsage);
    images.renderTarget = image2d(kRenderTargetUsage);
    images.medium = volume(MEDIUM_SIZE);
    images.noise = volume(NOISE_SIZE);
    images.shadow = volume(SHADOW_SIZE);
    return images;
}

// The row index is the binding number, so the rows must follow the BINDING_ constants. A row's
// stages must cover every shader stage that uses the binding. If BINDING_COUNT grows without a new
// row, the code still compiles, but the last row is zeroed: a plain sampler type with a count of
// 0. The table is built on the first call and the reference stays valid until the program exits.
const std::array<BindingShape, BINDING_COUNT>& bindingShapes() {
    static const std::array<BindingShape, BINDING_COUNT> shapes = {{
        {VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1, kRaygen | kClosestHit | kIntersection},
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, kRaygen | kAnyHit},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, kRaygen | kIntersection},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VOLUME_SLOT_COUNT, kAllHitStages},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VOLUME_SLOT_COUNT, kAllHitStages},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, kRaygen | kAnyHit},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, kRaygen},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, OVERLAY_COUNT, kRaygen},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, OVERLAY_COUNT, kRaygen},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, kAllHitStages},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, kAllHitStages},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, kRaygen},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, kRaygen},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, kRaygen | kAnyHit},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, kRaygen},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, kRaygen | kAnyHit},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, kRaygen},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, kRaygen},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, kRaygen},
    }};
    return shapes;
}

// Counts each binding once in the set's totals but once per stage that sees it in the stage
// figures. Storage buffers show the difference: the table has nine such rows, all visible to ray
// generation, three of them also to any-hit and one to intersection, so those stages need 9, 3 and
// 1, and closest-hit needs 0.
DescriptorNeeds descriptorNeeds() {
    DescriptorNeeds needs;
    // Same order as stageBits below: the loop uses one index for both, so a swap would book needs
    // under the wrong stage name.
    needs.stages = {{"ray-generation"}, {"any-hit"}, {"closest-hit"}, {"intersection"}};
    const VkShaderStageFlags stageBits[] = {VK_SHADER_STAGE_RAYGEN_BIT_KHR, VK_SHADER_STAGE_ANY_HIT_BIT_KHR,
                                            VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR, VK_SHADER_STAGE_INTERSECTION_BIT_KHR};
    for (const BindingShape& b : bindingShapes()) {
        // Set totals are kept for images and samplers alone; buffers and acceleration structures
        // appear only in the stage figures.
        if (b.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) needs.setStorageImages += b.count;
        if (b.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) {
            needs.setSampledImages += b.count;
            needs.setSamplers += b.count;
        }
        for (size_t i = 0; i < needs.stages.size(); ++i) {
            if (!(b.stages & stageBits[i])) continue;
            StageDescriptorNeeds& s = needs.stages[i];
            switch (b.type) {
            case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE: s.storageImages += b.count; break;
            case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER: // counts as an image and a sampler
                s.sampledImages += b.count;
                s.samplers += b.count;
                break;
            case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER: s.storageBuffers += b.count; break;
            case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER: s.uniformBuffers += b.count; break;
            case VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR: s.accelerationStructures += b.count; break;
            // A type without a case above is left out of the stage figures silently, so a new
            // descriptor type in the table needs its own case here.
            default: break;
            }
        }
    }
    return needs;
}

// The set refers to the images, buffers and top-level structure passed in without owning them, so
// they must outlive its use. The order inside matters: the layout must exist before the set is
// allocated, and all the views and buffers before the set is written.
Descriptors createDescriptors(GpuContext& gpu, const PassImages& images,
                              const std::array<Image, kHeightmapPairCount>& heightfields,
                              const OverlayAndDensityImages& overlays, VkAccelerationStructureKHR topLevel,
                              const Buffer& cellAabbs) {
    Descriptors d;
    // Transfer source too: the capture tool and the tests read the state back.
    d.sceneState = createBuffer(gpu, nullptr, sizeof(gpu_shared::SceneState),
                                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                                    VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);

    // One pool entry per binding, in binding order, types not merged.
    std::array<VkDescriptorPoolSize, BINDING_COUNT> poolSizes;
    // The count is in descriptors, not bindings, so an array binding takes one per element. Vulkan
    // adds up entries of the same type, which is why repeated types are fine.
    for (uint32_t b = 0; b < BINDING_COUNT; ++b) poolSizes[b] = {bindingShapes()[b].type, bindingShapes()[b].count};
    VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // The pool has room for exactly this one set. It is made without the flag that allows freeing
    // single sets, so the set lives until the pool is destroyed or reset.
    pool.maxSets = 1;
    pool.poolSizeCount = BINDING_COUNT;
    pool.pPoolSizes = poolSizes.data();
    checkVk(vkCreateDescriptorPool(gpu.device, &pool, nullptr, &d.pool), "vkCreateDescriptorPool");

    d.setLayout = createDescriptorSetLayout(gpu);

    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = d.pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &d.setLayout;
    checkVk(vkAllocateDescriptorSets(gpu.device, &allocate, &d.set), "vkAllocateDescriptorSets");

    d.frameUniforms = createBuffer(gpu, nullptr, sizeof(gpu_shared::FrameUniforms), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                                   VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // Transfer source and destination: filled by copies, read back by the tests.
    auto boundsBuffer = [&](VkDeviceSize size) {
        return createBuffer(gpu, nullptr, size,
                            VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                            VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    };
    // The cast on the first factor makes the whole product 64-bit; the same holds for the sizes
    // below.
    constexpr VkDeviceSize kBricks = VkDeviceSize(BRICK_GRID) * BRICK_GRID * BRICK_GRID;
    constexpr VkDeviceSize kCells = VkDeviceSize(CELL_GRID) * CELL_GRID * CELL_GRID;
    // Holds three tables in a row, as noiseFloorTables lays them out: the floors, then their
    // minima over the coarse window, then over the fine one.
    d.noiseFloors = boundsBuffer(NOISE_FLOOR_BYTES);
    d.brickFaceMaxima = boundsBuffer(kBricks * BRICK_FACE_WORDS * sizeof(uint32_t));
    // The bricks' bounds, then a word per cell (shared.h).
    static_assert(CELL_SETTLE_WORDS_FIRST == kBricks * BRICK_FACE_WORDS);
    d.brickMediumBounds = boundsBuffer((kBricks * BRICK_FACE_WORDS + kCells * CELL_SETTLE_WORDS) * sizeof(uint32_t));
    d.cellTerms = boundsBuffer(VkDeviceSize(CELL_TERM_FLOATS) * sizeof(float));
    // Two bytes for each texel of the shadow volume, twice the size of the volume itself.
    d.shadowBrickMaxima = boundsBuffer(2 * VkDeviceSize(SHADOW_SIZE) * SHADOW_SIZE * SHADOW_SIZE);
    // The finest coarse grid a resolved picture of the images' size uses.
    const VkExtent3D picture = images.renderTarget.extent;
    // Half the picture each way, rounded up so that an odd last column or row still has a sample:
    // 1920 x 1080 needs 960 x 540, and 1921 x 1081 needs 961 x 541.
    d.coarseSamples = boundsBuffer(VkDeviceSize((picture.width + 1) / 2) * ((picture.height + 1) / 2) *
                                   sizeof(gpu_shared::CoarseSample));

    // Image infos: the volume set in slot order, the overlays in slot order.
    std::array<VkImageView, VOLUME_SLOT_COUNT> volumeViews{};
    volumeViews[SLOT_MEDIUM] = images.medium.view;
    volumeViews[SLOT_NOISE] = images.noise.view;
    volumeViews[SLOT_SHADOW] = images.shadow.view;
    // Reads HEIGHTFIELD_COUNT entries of heightfields, so that must not exceed
    // kHeightmapPairCount. A slot that is not filled here would stay a null view and be written to
    // the set as such.
    for (int k = 0; k < HEIGHTFIELD_COUNT; ++k) volumeViews[SLOT_HEIGHTFIELD_FIRST + k] = heightfields[k].view;

    // A storage image is read and written without a sampler, hence the null handle. The layout
    // given here must be the one the image is in when a shader uses it, so the heightfields,
    // overlays and density image must be in GENERAL too.
    auto storage = [](VkImageView view) { return VkDescriptorImageInfo{VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL}; };
    auto sampled = [](VkSampler sampler, VkImageView view) {
        return VkDescriptorImageInfo{sampler, view, VK_IMAGE_LAYOUT_GENERAL};
    };
    // Each image goes into a storage list and a sampled list at the same index, so a slot number
    // means the same image in both arrays. The lists must be complete before their data() is taken
    // below, since a later push_back could move them.
    std::vector<VkDescriptorImageInfo> volumeStorage, volumeSampled, overlayStorage, overlaySampled;
    for (int slot = 0; slot < VOLUME_SLOT_COUNT; ++slot) {
        volumeStorage.push_back(storage(volumeViews[slot]));
        // The noise tiles and is read far outside [0, 1]: it alone wraps.
        volumeSampled.push_back(sampled(slot == SLOT_NOISE ? gpu.repeatSampler : gpu.clampSampler, volumeViews[slot]));
    }
    for (int k = 0; k < OVERLAY_COUNT; ++k) {
        overlayStorage.push_back(storage(overlays.overlays[k].view));
        // Overlay 1 is the only one read with the repeat sampler; the others clamp at their edges.
        overlaySampled.push_back(sampled(k == 1 ? gpu.repeatSampler : gpu.clampSampler, overlays.overlays[k].view));
    }
    VkDescriptorImageInfo finalImage = storage(images.finalImage.view);
    VkDescriptorImageInfo densityStorage = storage(overlays.density.view);
    VkDescriptorImageInfo densitySampled = sampled(gpu.clampSampler, overlays.density.view);
    VkDescriptorImageInfo renderTarget = storage(images.renderTarget.view);
    // VK_WHOLE_SIZE binds each buffer from its start to its end, so a change to a size above needs
    // no change here.
    VkDescriptorBufferInfo uniforms{d.frameUniforms.buffer, 0, VK_WHOLE_SIZE};
    VkDescriptorBufferInfo aabbs{cellAabbs.buffer, 0, VK_WHOLE_SIZE};
    VkDescriptorBufferInfo scene{d.sceneState.buffer, 0, VK_WHOLE_SIZE};
    VkDescriptorBufferInfo densityFree{overlays.densityFreeCells.buffer, 0, VK_WHOLE_SIZE};
    VkDescriptorBufferInfo noiseFloors{d.noiseFloors.buffer, 0, VK_WHOLE_SIZE};
    VkDescriptorBufferInfo faceMaxima{d.brickFaceMaxima.buffer, 0, VK_WHOLE_SIZE};
    VkDescriptorBufferInfo mediumBounds{d.brickMediumBounds.buffer, 0, VK_WHOLE_SIZE};
    VkDescriptorBufferInfo shadowMaxima{d.shadowBrickMaxima.buffer, 0, VK_WHOLE_SIZE};
    VkDescriptorBufferInfo coarseSamples{d.coarseSamples.buffer, 0, VK_WHOLE_SIZE};
    VkDescriptorBufferInfo cellTerms{d.cellTerms.buffer, 0, VK_WHOLE_SIZE};

    // Acceleration structures have no pointer field of their own in a descriptor write: this
    // record is chained through pNext instead, and its count must equal the write's
    // descriptorCount, 1 here.
    VkWriteDescriptorSetAccelerationStructureKHR tlas{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
    tlas.accelerationStructureCount = 1;
    tlas.pAccelerationStructures = &topLevel;

    std::array<VkWriteDescriptorSet, BINDING_COUNT> writes;
    for (uint32_t b = 0; b < BINDING_COUNT; ++b) {
        // Assigning a fresh record also nulls pNext and the info pointers, which the array's
        // declaration leaves undefined. The lines after the loop then set just the one each
        // binding needs.
        writes[b] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[b].dstSet = d.set;
        writes[b].dstBinding = b;
        writes[b].dstArrayElement = 0;
        // With the first element at 0, this covers the binding's whole array, so the info pointer
        // set below must lead to at least this many entries: VOLUME_SLOT_COUNT for the volumes,
        // OVERLAY_COUNT for the overlays.
        writes[b].descriptorCount = bindingShapes()[b].count;
        writes[b].descriptorType = bindingShapes()[b].type;
    }
    // The pointer must suit the binding's type in bindingShapes: pImageInfo for images,
    // pBufferInfo for buffers, pNext for the acceleration structure. A new binding needs a line
    // here as well as a table row, or its write goes out with null pointers.
    writes[BINDING_TLAS].pNext = &tlas;
    writes[BINDING_FRAME_UNIFORMS].pBufferInfo = &uniforms;
    writes[BINDING_CELL_AABBS].pBufferInfo = &aabbs;
    writes[BINDING_VOLUME_IMAGES].pImageInfo = volumeStorage.data();
    writes[BINDING_VOLUME_SAMPLERS].pImageInfo = volumeSampled.data();
    writes[BINDING_SCENE_STATE].pBufferInfo = &scene;
    writes[BINDING_FINAL_IMAGE].pImageInfo = &finalImage;
    writes[BINDING_OVERLAY_IMAGES].pImageInfo = overlayStorage.data();
    writes[BINDING_OVERLAY_SAMPLERS].pImageInfo = overlaySampled.data();
    writes[BINDING_DENSITY_IMAGE].pImageInfo = &densityStorage;
    writes[BINDING_DENSITY_SAMPLER].pImageInfo = &densitySampled;
    writes[BINDING_RENDER_TARGET].pImageInfo = &renderTarget;
    writes[BINDING_DENSITY_FREE_CELLS].pBufferInfo = &densityFree;
    writes[BINDING_NOISE_FLOORS].pBufferInfo = &noiseFloors;
    writes[BINDING_BRICK_FACE_MAXIMA].pBufferInfo = &faceMaxima;
    writes[BINDING_BRICK_MEDIUM_BOUNDS].pBufferInfo = &mediumBounds;
    writes[BINDING_SHADOW_BRICK_MAXIMA].pBufferInfo = &shadowMaxima;
    writes[BINDING_COARSE_SAMPLES].pBufferInfo = &coarseSamples;
    writes[BINDING_CELL_TERMS].pBufferInfo = &cellTerms;
    // Vulkan reads the writes and everything they point to before this returns, so the local infos
    // and vectors need not outlive the function.
    vkUpdateDescriptorSets(gpu.device, BINDING_COUNT, writes.data(), 0, nullptr);

    d.pipelineLayout = createPipelineLayout(gpu, d.setLayout);
    return d;
}

// Shared by createDescriptors and compileProgramsForStatistics, so the pipeline measured there is
// compiled against the same bindings as the one that renders. The caller owns the handle.
VkDescriptorSetLayout createDescriptorSetLayout(GpuContext& gpu) {
    std::array<VkDescriptorSetLayoutBinding, BINDING_COUNT> bindings;
    for (uint32_t b = 0; b < BINDING_COUNT; ++b) {
        const BindingShape& shape = bindingShapes()[b];
        // The null last field means no immutable samplers: the samplers come from the descriptor
        // writes.
        bindings[b] = {b, shape.type, shape.count, shape.stages, nullptr};
    }
    VkDescriptorSetLayoutCreateInfo layout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layout.bindingCount = BINDING_COUNT;
    layout.pBindings = bindings.data();
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    checkVk(vkCreateDescriptorSetLayout(gpu.device, &layout, nullptr, &setLayout), "vkCreateDescriptorSetLayout");
    return setLayout;
}

// The one layout becomes set 0, and no push constant ranges are declared, so the programs get
// their parameters through the set's buffers and images. The caller owns the handle.
VkPipelineLayout createPipelineLayout(GpuContext& gpu, VkDescriptorSetLayout setLayout) {
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = 1;
    info.pSetLayouts = &setLayout;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    checkVk(vkCreatePipelineLayout(gpu.device, &info, nullptr, &layout), "vkCreatePipelineLayout");
    return layout;
}
