// The render any-hit program ray by ray: a probe ray-generation program traces
// rays through a medium the test builds, with the demo's intersection, any-hit,
// closest-hit and miss programs, and hands the payloads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "assets/embedded.h"
#include "harness.h"
#include "reference.h"
#include "test_paths.h"

namespace {

using gpu_shared::CellAabb;
using reference::vec3;

// Traces hand-made rays through a constructed medium on the GPU and compares the returned payloads
// with a CPU traversal of the same cells. ConstructedScene uploads the medium and cell boxes, runs
// a frame and reads back the noise and shadow volumes for the CPU side to sample. RadianceProbe
// traces lists of ProbeRay, whose last two floats hold the starting payload on the way in and the
// final one on the way out. The fixture builds one of each for the suite and writes the light
// intensity before each trace, so the reference must be given the same value.
struct ProbeRay {
    vec3 origin, direction;
    float tMax, inScattered, transmittance;
};
// Rays travel to and from the storage buffer as raw bytes, so the struct has to stay nine packed
// floats: 12 + 12 + 4 + 4 + 4 = 36.
static_assert(sizeof(ProbeRay) == 36);

// A small ray-tracing pipeline: the probe's ray generation, the demo's miss
// program and the render hit group, over the demo's descriptor set plus a set
// holding the rays.
class RadianceProbe {
public:
    RadianceProbe() {
        GpuHarness& h = GpuHarness::get();
        GpuContext& gpu = h.demo().gpu;
        std::vector<uint32_t> code = loadTestProgram("radiance_probe.rgen");
        VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        // codeSize counts bytes, while the vector holds 32-bit words.
        moduleInfo.codeSize = code.size() * 4;
        moduleInfo.pCode = code.data();
        checkVk(vkCreateShaderModule(gpu.device, &moduleInfo, nullptr, &raygen_), "probe module");

        VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_RAYGEN_BIT_KHR,
                                             nullptr};
        VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        layoutInfo.bindingCount = 1;
        layoutInfo.pBindings = &binding;
        checkVk(vkCreateDescriptorSetLayout(gpu.device, &layoutInfo, nullptr, &setLayout_), "probe set layout");
        // The demo's set is number 0 and the probe's number 1; trace binds them in the same order.
        VkDescriptorSetLayout layouts[2] = {h.demo().descriptors.setLayout, setLayout_};
        VkPipelineLayoutCreateInfo pipelineLayoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        pipelineLayoutInfo.setLayoutCount = 2;
        pipelineLayoutInfo.pSetLayouts = layouts;
        checkVk(vkCreatePipelineLayout(gpu.device, &pipelineLayoutInfo, nullptr, &pipelineLayout_), "layout");

        // The indices used below depend on the order of the demo's module list: 3 intersection, 4
        // any-hit, 5 closest-hit, 6 miss.
        const auto& modules = h.demo().rayTracing.modules; // A..K
        auto stage = [](VkShaderStageFlagBits s, VkShaderModule m) {
            VkPipelineShaderStageCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
            info.stage = s;
            info.module = m;
            info.pName = "main";
            return info;
        };
        // The groups below refer to stages by position in this array, so reordering it means
        // changing their indices too.
        VkPipelineShaderStageCreateInfo stages[5] = {
            stage(VK_SHADER_STAGE_RAYGEN_BIT_KHR, raygen_),
            stage(VK_SHADER_STAGE_MISS_BIT_KHR, modules[6]),
            stage(VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR, modules[5]),
            stage(VK_SHADER_STAGE_INTERSECTION_BIT_KHR, modules[3]),
            stage(VK_SHADER_STAGE_ANY_HIT_BIT_KHR, modules[4]),
        };
        VkRayTracingShaderGroupCreateInfoKHR groups[3];
        for (auto& g : groups) {
            g = {VK_STRUCTURE_TYPE_RAY_TRACING_SHADER_GROUP_CREATE_INFO_KHR};
            // Slots a group does not use must say so explicitly, since a zero left in them would
            // name stage 0, the ray generation.
            g.generalShader = g.closestHitShader = g.anyHitShader = g.intersectionShader = VK_SHADER_UNUSED_KHR;
        }
        groups[0].type = groups[1].type = VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR;
        groups[0].generalShader = 0;
        groups[1].generalShader = 1;
        groups[2].type = VK_RAY_TRACING_SHADER_GROUP_TYPE_PROCEDURAL_HIT_GROUP_KHR;
        groups[2].closestHitShader = 2;
        groups[2].intersectionShader = 3;
        groups[2].anyHitShader = 4;
        VkRayTracingPipelineCreateInfoKHR info{VK_STRUCTURE_TYPE_RAY_TRACING_PIPELINE_CREATE_INFO_KHR};
        info.stageCount = 5;
        info.pStages = stages;
        info.groupCount = 3;
        info.pGroups = groups;
        // Depth 1 lets the ray-generation program trace, but no hit or miss program may trace
        // further rays.
        info.maxPipelineRayRecursionDepth = 1;
        info.layout = pipelineLayout_;
        checkVk(gpu.vkCreateRayTracingPipelinesKHR(gpu.device, VK_NULL_HANDLE, VK_NULL_HANDLE, 1, &info, nullptr,
                                                   &pipeline_),
                "probe pipeline");

        // The probe has three groups with one record each, so it can borrow the demo's region size
        // and handle stride, which already fit the device.
        const ShaderBindingTableLayout& sbt = h.demo().rayTracing.layout;
        uint32_t handleSize = h.demo().rayTracing.handleSize;
        std::vector<uint8_t> handles(3 * handleSize);
        checkVk(gpu.vkGetRayTracingShaderGroupHandlesKHR(gpu.device, pipeline_, 0, 3, handles.size(), handles.data()),
                "handles");
        std::vector<uint8_t> table(3 * sbt.regionSize, 0);
        // Vulkan returns the handles tightly packed, while each region starts at a multiple of
        // regionSize. With a handle of 32 bytes and a region of 64, handle 2 moves from offset 64
        // to offset 128.
        for (int k = 0; k < 3; ++k) std::memcpy(&table[k * sbt.regionSize], &handles[k * handleSize], handleSize);
        table_ = createBuffer(gpu, nullptr, table.size(),
                              VK_BUFFER_USAGE_SHADER_BINDING_TABLE_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                              VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        writeMapped(gpu.device, table_.memory, table.data(), table.size());
        VkDeviceAddress base = bufferAddress(gpu.device, table_.buffer);
        // Vulkan requires the ray-generation region's stride to equal its size; the miss and hit
        // regions step by the ordinary handle stride.
        for (int k = 0; k < 3; ++k)
            regions_[k] = {base + VkDeviceAddress(k) * sbt.regionSize, k == 0 ? sbt.regionSize : sbt.handleStride,
                           sbt.regionSize};

        // Room for exactly one set with one storage buffer: trace points that set at a new buffer
        // each time instead of allocating another.
        VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
        VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        poolInfo.maxSets = 1;
        poolInfo.poolSizeCount = 1;
        poolInfo.pPoolSizes = &poolSize;
        checkVk(vkCreateDescriptorPool(gpu.device, &poolInfo, nullptr, &pool_), "pool");
        VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        allocate.descriptorPool = pool_;
        allocate.descriptorSetCount = 1;
        allocate.pSetLayouts = &setLayout_;
        checkVk(vkAllocateDescriptorSets(gpu.device, &allocate, &set_), "set");
    }

    // Launches one ray-generation invocation per ray and reads the results from the same buffer
    // that carried the input, so results come back in input order. Expects at least one ray, as a
    // Vulkan buffer cannot have size zero.
    std::vector<ProbeRay> trace(const std::vector<ProbeRay>& rays) {
        GpuHarness& h = GpuHarness::get();
        GpuContext& gpu = h.demo().gpu;
        Buffer buffer = createBuffer(gpu, nullptr, rays.size() * sizeof(ProbeRay), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        writeMapped(gpu.device, buffer.memory, rays.data(), buffer.size);
        VkDescriptorBufferInfo bufferInfo{buffer.buffer, 0, VK_WHOLE_SIZE};
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = set_;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &bufferInfo;
        // A descriptor set may not be updated while submitted work still uses it, so the previous
        // trace has to be finished by now.
        vkUpdateDescriptorSets(gpu.device, 1, &write, 0, nullptr);
        // No callable programs exist, but the trace command still takes a region for them; a
        // zeroed one stands for none.
        VkStridedDeviceAddressRegionKHR callable{};
        VkDescriptorSet sets[2] = {h.demo().descriptors.set, set_};
        h.execute([&](VkCommandBuffer cb) {
            vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR, pipeline_);
            vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR, pipelineLayout_, 0, 2, sets, 0, nullptr);
            gpu.vkCmdTraceRaysKHR(cb, &regions_[0], &regions_[1], &regions_[2], &callable,
                                  static_cast<uint32_t>(rays.size()), 1, 1);
            // Host-coherent memory removes the need to invalidate caches, not the need for this
            // barrier, which makes the shader's writes available to the host.
            memoryBarrier(cb, VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR, VK_ACCESS_SHADER_WRITE_BIT,
                          VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
        });
        std::vector<uint8_t> bytes = h.readHostVisible(buffer);
        std::vector<ProbeRay> out(rays.size());
        // The copy length comes from the read-back, so it must not exceed 36 bytes per ray: 24
        // rays have room for 864.
        std::memcpy(out.data(), bytes.data(), bytes.size());
        destroyBuffer(gpu, buffer);
        return out;
    }

private:
    VkShaderModule raygen_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
    Buffer table_;
    // Ray generation, miss and hit, in the order of the pipeline's groups. These are device
    // addresses inside table_, which must live as long as they are used.
    VkStridedDeviceAddressRegionKHR regions_[3]{};
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkDescriptorSet set_ = VK_NULL_HANDLE;
};

// Cells along each axis of the grid. The medium has 512 voxels per axis, so a cell covers 8 of
// them.
constexpr int kGrid = 64;

// The scene: cells x = 30..33 hold dense medium, cells x = 40..41 are occupied
// but empty of medium; everything else is an empty cell. The light sits beside
// the dense block.
struct ConstructedScene {
    std::vector<uint8_t> medium = std::vector<uint8_t>(size_t(512) * 512 * 512, 0);
    std::vector<CellAabb> boxes = std::vector<CellAabb>(size_t(kGrid) * kGrid * kGrid);
    // Only the boxes of full cells, 6 * 64 * 64 = 24576 of them; the reference traversal tests
    // each one against every ray.
    std::vector<CellAabb> occupied;
    std::vector<uint8_t> noise, shadow;
    reference::Volumes volumes;
    // By cellX, x = -8.3 falls in column 30, which spans about -10.94 to -5.47.
    vec3 light{-8.3f, 12.1f, 9.7f};
    // The scene state and the CPU any-hit program both take this time; they must agree for the
    // payloads to be comparable.
    float T = 4.0f;

    // The order matters: light, medium and boxes are written first, the frame then derives the
    // acceleration structures and shadow volume from them, and only after that are the volumes
    // read back for the reference.
    ConstructedScene() {
        GpuHarness& h = GpuHarness::get();
        // Fills voxels x = 240..271, which are cells 30..33, over the full y and z range. Voxels
        // 320..335, cells 40 and 41, stay zero.
        for (size_t z = 0; z < 512; ++z)
            for (size_t y = 0; y < 512; ++y)
                for (size_t x = 8 * 30; x < 8 * 34; ++x) medium[x + 512 * y + 512 * 512 * z] = 255;
        for (int k = 0; k < kGrid; ++k)
            for (int j = 0; j < kGrid; ++j)
                for (int i = 0; i < kGrid; ++i) {
                    bool full = (i >= 30 && i <= 33) || i == 40 || i == 41;
                    // Empty cells get an entry as well, so a box's position always encodes its
                    // cell: (31, 2, 1) is at 31 + 128 + 4096 = 4255.
                    boxes[size_t(i) + kGrid * j + kGrid * kGrid * k] =
                        full ? reference::cellGridBox(i, j, k) : reference::emptyCellBox(i, j, k);
                    if (full) occupied.push_back(reference::cellGridBox(i, j, k));
                }
        useLightIntensity(1.0f);
        h.writeImage(h.demo().images.medium, medium);
        h.writeCellAabbs(boxes);
        // Rebuild from these boxes and fill the shadow volume for this medium.
        h.runFrame(T, FrameScope::VolumeTrace, FrameScope::AccelerationStructures);
        noise = h.readNoiseVolume();
        shadow = h.readShadowVolume();
        // These pointers are taken once the vectors are filled; treat medium, noise and shadow as
        // fixed from here on, because resizing one would move its data.
        volumes.medium = {512, 512, 512, medium.data()};
        volumes.noise = {128, 128, 128, noise.data()};
        volumes.shadow = {64, 64, 64, shadow.data()};
        volumes.filter = reference::lavapipeFilter();
    }

    // Only the any-hit program reads the intensity: the boxes, the acceleration
    // structures and the shadow volume stay as built.
    void useLightIntensity(float lightIntensity) const {
        // Starts from the full state for time T and replaces only the light, so repeated calls do
        // not build on each other. The value stays in the harness until the next write.
        gpu_shared::SceneState state = reference::frameStateAt(T);
        state.lightPosition = {light.x, light.y, light.z};
        state.lightIntensity = lightIntensity;
        GpuHarness::get().writeSceneState(state);
    }

    // The reference traversal: cells in order of entry, each through the any-hit
    // program, an accepted hit cutting the ray short.
    gpu_shared::RadiancePayload reference(const ProbeRay& ray, float lightIntensity) const {
        // box points into occupied, which must not change while the hits are in use.
        struct Hit { gpu_shared::CellHitAttributes attributes; const CellAabb* box; };
        gpu_shared::RadiancePayload payload{ray.inScattered, ray.transmittance};
        float tMax = ray.tMax;
        std::vector<Hit> hits;
        // Collects candidates against the ray's full length; the loop after the sort applies any
        // shortening.
        for (const CellAabb& box : occupied)
            if (auto hit = reference::cellIntersection(ray.origin, ray.direction, box, 0.0f, tMax))
                hits.push_back({*hit, &box});
        // Nearest entry first, because each cell's contribution depends on the transmittance left
        // by the cells before it.
        std::sort(hits.begin(), hits.end(),
                  [](const Hit& a, const Hit& b) { return a.attributes.tEnter < b.attributes.tEnter; });
        for (const Hit& h : hits) {
            // Intersected again with the current tMax, since an accepted hit may have shortened
            // the ray after this candidate was collected.
            auto hit = reference::cellIntersection(ray.origin, ray.direction, *h.box, 0.0f, tMax);
            if (!hit) continue;
            // Updates the payload in place; returning true means the hit was accepted, and its
            // entry distance becomes the new end of the ray.
            if (reference::renderAnyHit(payload, *hit, ray.origin, ray.direction, T, light, lightIntensity, volumes))
                tMax = hit->tEnter;
        }
        return payload;
    }
};

// The direction is normalized, so tMax is a world distance and the ray ends exactly at to. The two
// points must differ, or there is no direction. The defaults describe a fresh ray: no light
// gathered, nothing absorbed.
ProbeRay along(vec3 from, vec3 to, float inScattered = 0.0f, float transmittance = 1.0f) {
    vec3 d = reference::normalize(to - from);
    return {from, d, reference::length(to - from), inScattered, transmittance};
}

// World x of the lower edge of cell column i.
float cellX(float i) { return i * 5.46875f - 175.0f; }

// One constructed scene and probe for the whole suite; each test sets the
// light intensity it traces with.
class RenderAnyHit : public ::testing::Test {
protected:
    // Runs once for the suite, because the scene fills a medium of 512 * 512 * 512 bytes and runs
    // a frame.
    static void SetUpTestSuite() {
        scene = new ConstructedScene;
        probe = new RadianceProbe;
    }
    // Frees the CPU copies only. The medium, boxes and scene state written to the harness are not
    // put back.
    static void TearDownTestSuite() {
        delete scene;
        scene = nullptr;
        // The probe's pipeline lives on with the device, like the demo's objects.
    }
    // Sets the intensity on every call, so a test never inherits the one used before it.
    std::vector<ProbeRay> trace(const std::vector<ProbeRay>& rays, float lightIntensity) {
        scene->useLightIntensity(lightIntensity);
        return probe->trace(rays);
    }
    static ConstructedScene* scene;
    static RadianceProbe* probe;
};
ConstructedScene* RenderAnyHit::scene = nullptr;
RadianceProbe* RenderAnyHit::probe = nullptr;

} // namespace

TEST_F(RenderAnyHit, InScatteredLightAndTransmittanceMatchTheReference) {
    // Rays that cross part of the dense block without reaching opacity, at
    // several angles to the light.
    std::vector<ProbeRay> rays;
    for (int n = 0; n < 12; ++n) {
        float y = -20.0f + 3.7f * n, z = 15.0f - 2.9f * n;
        // Runs from x = -12.58, outside the block, to -6.02, within cell 30, whose lower edge is
        // at -10.94. The ray pushed after it starts inside the block and moves mostly in y and z.
        rays.push_back(along({cellX(29.7f), y, z}, {cellX(30.9f), y + 1.3f, z - 0.8f}));
        rays.push_back(along({cellX(30.2f), y, z}, {cellX(30.2f) + 0.3f, y + 6.0f, z + 4.0f}));
    }
    std::vector<ProbeRay> gpu = trace(rays, 1.0f);
    int compared = 0;
    for (size_t r = 0; r < rays.size(); ++r) {
        gpu_shared::RadiancePayload expected = scene->reference(rays[r], 1.0f);
        // Keeps every ray partly transparent, so the comparisons below cover gradual absorption;
        // full opacity has its own test.
        ASSERT_GT(expected.transmittance, 0.005f) << "ray " << r << " should stay below opacity";
        // exp, pow and sqrt differ by a few ULPs from the C library's, summed over up to 100 samples.
        EXPECT_NEAR(gpu[r].inScattered, expected.inScattered, 1e-4f * std::max(1.0f, expected.inScattered)) << r;
        // Transmittance starts at 1 and falls, so a fixed bound is enough. The bound on
        // in-scattered light grows with the value above 1: an expected 5 allows 0.0005.
        EXPECT_NEAR(gpu[r].transmittance, expected.transmittance, 2e-5f) << r;
        // Counts rays that both lost transmittance and gained light. Without this, 24 rays through
        // empty space would agree and pass.
        compared += expected.transmittance < 0.999f && expected.inScattered > 0.0f;
    }
    EXPECT_GT(compared, 12) << "most rays must meet medium and light";
    // Checked against zero, not against a count taken at the start, so messages raised while
    // building the scene and the probe fail the test too.
    EXPECT_EQ(GpuHarness::get().validationMessages(), 0u) << validationLog().lastMessage;
}

TEST_F(RenderAnyHit, OpaqueMediumEndsTheRayWithExactlyZeroTransmittance) {
    // With an extinction of 0.02 per unit of density, opacity takes a long
    // stretch: these run diagonally through the whole dense block.
    std::vector<ProbeRay> rays = {
        along({cellX(31.5f), -174.0f, -174.0f}, {cellX(32.5f), 174.0f, 174.0f}),
        along({cellX(32.0f), 174.0f, -174.0f}, {cellX(31.0f), -174.0f, 174.0f}),
    };
    std::vector<ProbeRay> gpu = trace(rays, 1.0f);
    for (size_t r = 0; r < rays.size(); ++r) {
        // Exact on purpose. The rays are about 492 long, and even at density 1 exp(-0.02 * 492) is
        // about 0.00005, so decay alone leaves a remainder; zero has to be assigned when the
        // medium turns opaque.
        EXPECT_EQ(gpu[r].transmittance, 0.0f) << "ray " << r;
        EXPECT_GT(gpu[r].inScattered, 0.0f) << "ray " << r;
        // Infinity would pass the check for more than zero, so it is excluded here.
        EXPECT_TRUE(std::isfinite(gpu[r].inScattered)) << "ray " << r;
        // Confirms that the rays do reach opacity by the CPU's account as well.
        EXPECT_EQ(scene->reference(rays[r], 1.0f).transmittance, 0.0f) << "ray " << r;
    }
}

TEST_F(RenderAnyHit, CellsWithoutMediumAndRaysMissingEverythingLeaveThePayloadUnchanged) {
    // The starting payload differs from the defaults of 0 and 1, so a program that resets it
    // instead of leaving it alone is noticed.
    std::vector<ProbeRay> rays = {
        along({cellX(39.5f), 1.0f, 2.0f}, {cellX(42.5f), 1.5f, 2.5f}, 0.37f, 0.61f), // occupied, no medium
        along({cellX(50.0f), 1.0f, 2.0f}, {cellX(60.0f), 1.5f, 2.5f}, 0.37f, 0.61f), // only empty cells
    };
    std::vector<ProbeRay> gpu = trace(rays, 1.0f);
    for (size_t r = 0; r < rays.size(); ++r) {
        // Exact equality holds because adding no light and multiplying by a transmittance of 1 do
        // not alter a float. It also requires the closest-hit and miss programs to leave these
        // values alone.
        EXPECT_EQ(gpu[r].inScattered, 0.37f) << "ray " << r;
        EXPECT_EQ(gpu[r].transmittance, 0.61f) << "ray " << r;
    }
}

TEST_F(RenderAnyHit, NoLightLeavesInScatteredUnchangedWhileTheMediumStillAbsorbs) {
    // Starts with 0.25 already gathered, so unchanged can be told apart from cleared to zero.
    std::vector<ProbeRay> rays = {along({cellX(29.7f), 5.0f, 5.0f}, {cellX(30.6f), 5.5f, 4.0f}, 0.25f, 1.0f)};
    std::vector<ProbeRay> gpu = trace(rays, 0.0f);
    EXPECT_EQ(gpu[0].inScattered, 0.25f);
    // Shows that the ray really met the medium; otherwise the unchanged light above would prove
    // nothing.
    EXPECT_LT(gpu[0].transmittance, 0.999f);
    EXPECT_NEAR(gpu[0].transmittance, scene->reference(rays[0], 0.0f).transmittance, 2e-5f);
}
