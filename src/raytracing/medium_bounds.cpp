#include "raytracing/medium_bounds.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "raytracing/acceleration.h"

namespace {

constexpr int kSize = NOISE_SIZE;
constexpr int kEntries = NOISE_FLOOR_GRID;                 // per axis
constexpr double kEntryWidth = 1.0 / NOISE_FLOOR_PER_TEXEL; // texels

int wrapped(int i) { return ((i % kSize) + kSize) % kSize; }

// The points of entry j's stretch of one axis (widened by the margin) at which
// a function linear between whole texel coordinates takes its extremes: the
// ends and the whole number between them (a stretch is less than a texel wide).
struct StretchPoints {
    double at[3];
    int count;
};
StretchPoints stretchPoints(int j) {
    const double lo = j * kEntryWidth - kNoiseFloorMargin;
    const double hi = (j + 1) * kEntryWidth + kNoiseFloorMargin;
    StretchPoints p{{lo, hi, 0.0}, 2};
    const double whole = std::ceil(lo);
    if (whole < hi) p.at[p.count++] = whole;
    return p;
}

// Along one axis: out(j, other two) = the least, over entry j's points x, of
// the linear interpolation at x between the values at whole coordinates
// (wrapping). values: kSize along the axis, strideIn apart; n lines of them.
void leastAlong(const std::vector<float>& in, std::vector<float>& out, int axisIn, int sizeIn[3]) {
    // Lay out: in has dimensions sizeIn (x fastest); the axis being reduced is
    // axisIn, of length kSize; out has kEntries along it.
    int sizeOut[3] = {sizeIn[0], sizeIn[1], sizeIn[2]};
    sizeOut[axisIn] = kEntries;
    out.assign(size_t(sizeOut[0]) * sizeOut[1] * sizeOut[2], 0.0f);
    size_t strideIn[3] = {1, size_t(sizeIn[0]), size_t(sizeIn[0]) * sizeIn[1]};
    size_t strideOut[3] = {1, size_t(sizeOut[0]), size_t(sizeOut[0]) * sizeOut[1]};
    std::vector<StretchPoints> points(kEntries);
    for (int j = 0; j < kEntries; ++j) points[j] = stretchPoints(j);
    const int a1 = (axisIn + 1) % 3, a2 = (axisIn + 2) % 3;
    for (int q = 0; q < sizeIn[a2]; ++q)
        for (int r = 0; r < sizeIn[a1]; ++r) {
            const size_t baseIn = q * strideIn[a2] + r * strideIn[a1];
            const size_t baseOut = q * strideOut[a2] + r * strideOut[a1];
            for (int j = 0; j < kEntries; ++j) {
                float least = 1e30f;
                for (int k = 0; k < points[j].count; ++k) {
                    const double x = points[j].at[k];
                    const int i = int(std::floor(x));
                    const double f = x - i;
                    const double v0 = in[baseIn + wrapped(i) * strideIn[axisIn]];
                    const double v1 = in[baseIn + wrapped(i + 1) * strideIn[axisIn]];
                    least = std::min(least, float(v0 + f * (v1 - v0)));
                }
                out[baseOut + j * strideOut[axisIn]] = least;
            }
        }
}

} // namespace

std::vector<uint8_t> noiseFloors(const uint8_t* noise) {
    // A linear read is the interpolation along x, then y, then z with weights
    // of at least 0: so it is at least the interpolation along y and z of the
    // least over x of the rows' interpolations, and so on. Each axis in turn.
    std::vector<float> a(noise, noise + size_t(kSize) * kSize * kSize), b;
    int size[3] = {kSize, kSize, kSize};
    leastAlong(a, b, 0, size);
    size[0] = kEntries;
    leastAlong(b, a, 1, size);
    size[1] = kEntries;
    leastAlong(a, b, 2, size);
    std::vector<uint8_t> floors(b.size());
    for (size_t i = 0; i < b.size(); ++i)
        // In bytes; the float rounding of the interpolations is far below the 1/64.
        floors[i] = uint8_t(std::clamp(std::floor(double(b[i]) - 1.0 / 64.0), 0.0, 255.0));
    return floors;
}

std::vector<uint8_t> noiseFloorWindowMinima(const std::vector<uint8_t>& floors, int window) {
    // The least over a box is the least along x of the least along y of the
    // least along z: one axis at a time.
    std::vector<uint8_t> in(floors), out(floors.size());
    for (size_t stride : {size_t(1), size_t(kEntries), size_t(kEntries) * kEntries}) {
        const size_t line = stride * kEntries; // the span of one axis
        for (size_t base = 0; base < in.size(); base += line)
            for (size_t r = 0; r < stride; ++r)
                for (int j = 0; j < kEntries; ++j) {
                    uint8_t least = 255;
                    for (int i = 0; i < window; ++i)
                        least = std::min(least, in[base + r + size_t((j + i) % kEntries) * stride]);
                    out[base + r + size_t(j) * stride] = least;
                }
        in.swap(out);
    }
    return in;
}

std::vector<uint8_t> noiseFloorTables(const uint8_t* noise) {
    std::vector<uint8_t> tables = noiseFloors(noise);
    const std::vector<uint8_t> coarse = noiseFloorWindowMinima(tables, NOISE_WINDOW_COARSE);
    const std::vector<uint8_t> fine = noiseFloorWindowMinima(tables, NOISE_WINDOW_FINE);
    tables.insert(tables.end(), coarse.begin(), coarse.end());
    tables.insert(tables.end(), fine.begin(), fine.end());
    return tables;
}

void fillNoiseFloors(GpuContext& gpu, const Image& noise, const Buffer& floors) {
    // Read back by the host, then the source of the floors' upload.
    static_assert(NOISE_FLOOR_BYTES >= kNoiseFloorEntries);
    Buffer staging = createReadbackBuffer(gpu, NOISE_FLOOR_BYTES, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    VkCommandBuffer cb = gpu.commandBuffer;

    vkBeginCommandBuffer(cb, &gpu.setupBeginInfo);
    memoryBarrier(cb, VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR, VK_ACCESS_SHADER_WRITE_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {uint32_t(kSize), uint32_t(kSize), uint32_t(kSize)};
    vkCmdCopyImageToBuffer(cb, noise.image, VK_IMAGE_LAYOUT_GENERAL, staging.buffer, 1, &region);
    memoryBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                  VK_ACCESS_HOST_READ_BIT);
    submitAndWait(gpu);

    void* mapped = nullptr;
    checkVk(vkMapMemory(gpu.device, staging.memory, 0, NOISE_FLOOR_BYTES, 0, &mapped), "vkMapMemory (noise floors)");
    // noiseFloorTables has taken the volume's bytes before they are overwritten.
    const std::vector<uint8_t> values = noiseFloorTables(static_cast<const uint8_t*>(mapped));
    std::memcpy(mapped, values.data(), values.size());
    vkUnmapMemory(gpu.device, staging.memory);

    VkBufferCopy copy{0, 0, values.size()};
    vkCmdCopyBuffer(cb, staging.buffer, floors.buffer, 1, &copy);
    // Every later submission's passes read them.
    memoryBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR, VK_ACCESS_SHADER_READ_BIT);
    submitAndWait(gpu, /*beginAgain=*/false);
    destroyBuffer(gpu, staging);
}
