#include <cstring>
#include <vector>

#include "assets/uploads.h"

namespace {

constexpr int N = kHeightfieldSize;

inline size_t voxelIndex(int x, int y, int z) { return static_cast<size_t>(x + N * y + N * N * z); }

bool touchesSolid(const uint8_t* voxels, int x, int y, int z) {
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                if (dx == 0 && dy == 0 && dz == 0) continue;
                int nx = x + dx, ny = y + dy, nz = z + dz;
                // Nothing wraps: neighbours outside the volume do not exist.
                if (nx < 0 || ny < 0 || nz < 0 || nx >= N || ny >= N || nz >= N) continue;
                if (voxels[voxelIndex(nx, ny, nz)] == kHeightfieldSolid) return true;
            }
    return false;
}

} // namespace

void buildHeightfieldVolume(const uint8_t* frontMap, const uint8_t* backMap, uint8_t* voxels) {
    // Solid where the depth H lies strictly between the front surface f/255 and
    // the back surface 1 - b/255; a 255 in either map empties the column.
    for (int z = 0; z < N; ++z) {
        float H = static_cast<float>(z) / 71.0f;
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                float front = static_cast<float>(frontMap[N * y + x]) / 255.0f;
                float back = 1.0f - static_cast<float>(backMap[N * y + x]) / 255.0f;
                voxels[voxelIndex(x, y, z)] = (H > front && back > H) ? kHeightfieldSolid : 0;
            }
    }
    // The shell only looks for 255 and only writes 72, so marking in place gives
    // the same result in any visiting order.
    for (int z = 0; z < N; ++z)
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                uint8_t& v = voxels[voxelIndex(x, y, z)];
                if (v != kHeightfieldSolid && touchesSolid(voxels, x, y, z)) v = kHeightfieldShell;
            }
}

HeightfieldVolumes buildHeightfieldVolumes(const uint8_t* heightmapTable) {
    HeightfieldVolumes volumes;
    for (int k = 0; k < kHeightmapPairCount; ++k) {
        volumes[k].resize(kHeightfieldVoxels);
        const uint8_t* pair = heightmapTable + kHeightmapPairSize * k;
        buildHeightfieldVolume(pair, pair + kHeightmapSize, volumes[k].data());
    }
    return volumes;
}

std::array<Image, kHeightmapPairCount> uploadHeightfieldVolumes(GpuContext& gpu, const HeightfieldVolumes& volumes) {
    std::array<Image, kHeightmapPairCount> images;
    Buffer staging = createBuffer(gpu, nullptr, kHeightfieldVoxels, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    for (int k = 0; k < kHeightmapPairCount; ++k) {
        images[k] = createImage(gpu, N, N, N, VK_IMAGE_TYPE_3D, VK_IMAGE_VIEW_TYPE_3D, VK_FORMAT_R8_UNORM, 0x8f,
                                VK_IMAGE_LAYOUT_GENERAL);
        writeMapped(gpu.device, staging.memory, volumes[k].data(), kHeightfieldVoxels);
        recordBufferToImageCopy(gpu.commandBuffer, staging.buffer, images[k]);
        // The staging buffer is reused: wait before refilling it.
        submitAndWait(gpu);
    }
    destroyBuffer(gpu, staging);
    return images;
}
