/*
 * Gives the program typed access to data that the linker has placed in the executable. Each blob
 * is known by a start symbol and an end symbol; two lookup tables hold start addresses, with a
 * length beside each GPU program, and nothing is copied. The asset table carries no lengths, so
 * its readers rely on the size constants in the header. checkEmbeddedSizes compares those
 * constants with the linked bytes, and so belongs before the first use of the data.
 */
#include "assets/embedded.h"

#include <string>

#include "gpu/context.h"

// Declared as arrays, not pointers, because the symbol itself is the address of the first byte; a
// pointer declaration would load the blob's opening bytes as an address. C linkage keeps the names
// unmangled so that they match the symbols.
#define DECLARE_BLOB(name) extern "C" const unsigned char name[], name##_end[];
DECLARE_BLOB(embeddedSoundtrack)
DECLARE_BLOB(embeddedOverlay00)
DECLARE_BLOB(embeddedOverlay01)
DECLARE_BLOB(embeddedOverlay02)
DECLARE_BLOB(embeddedOverlay03)
DECLARE_BLOB(embeddedOverlay04)
DECLARE_BLOB(embeddedOverlay05)
DECLARE_BLOB(embeddedOverlay06)
DECLARE_BLOB(embeddedOverlay07)
DECLARE_BLOB(embeddedOverlay08)
DECLARE_BLOB(embeddedOverlay09)
DECLARE_BLOB(embeddedOverlay10)
DECLARE_BLOB(embeddedOverlay11)
DECLARE_BLOB(embeddedOverlay12)
DECLARE_BLOB(embeddedDensity)
DECLARE_BLOB(embeddedHeightmaps)
DECLARE_BLOB(spirvNoiseVolume)
DECLARE_BLOB(spirvCell)
DECLARE_BLOB(spirvMainRender)
DECLARE_BLOB(spirvCellIntersection)
DECLARE_BLOB(spirvRenderAnyHit)
DECLARE_BLOB(spirvEmptyClosestHit)
DECLARE_BLOB(spirvEmptyMiss)
DECLARE_BLOB(spirvVolumeTrace)
DECLARE_BLOB(spirvVolumeAnyHit)
DECLARE_BLOB(spirvFrameState)
DECLARE_BLOB(spirvComposite)
DECLARE_BLOB(spirvMediumBounds)
DECLARE_BLOB(spirvShadowBounds)
DECLARE_BLOB(spirvCoarseRender)
DECLARE_BLOB(spirvResolve)
#undef DECLARE_BLOB

const std::array<const unsigned char*, kAssetTableSize>& assetTable() {
    // Position alone ties a blob to its index. A missing entry would still compile and leave a
    // null pointer at the end, so keep the order in step with the entry constants.
    static const std::array<const unsigned char*, kAssetTableSize> table = {
        embeddedSoundtrack, embeddedOverlay00, embeddedOverlay01, embeddedOverlay02, embeddedOverlay03,
        embeddedOverlay04,  embeddedOverlay05, embeddedOverlay06, embeddedOverlay07, embeddedOverlay08,
        embeddedOverlay09,  embeddedOverlay10, embeddedOverlay11, embeddedOverlay12, embeddedDensity,
    };
    return table;
}

const unsigned char* embeddedHeightmapTable() { return embeddedHeightmaps; }

const std::array<SpirvModule, kGpuProgramCount>& gpuPrograms() {
// The end symbol lies one past the last byte, so the difference is the size in bytes, not words.
// Reading the code as 32-bit words needs the blob to start on a four-byte boundary.
#define MODULE(name) SpirvModule{reinterpret_cast<const uint32_t*>(name), static_cast<size_t>(name##_end - name)}
    static const std::array<SpirvModule, kGpuProgramCount> modules = {
        MODULE(spirvNoiseVolume),      MODULE(spirvCell),          MODULE(spirvMainRender),
        MODULE(spirvCellIntersection), MODULE(spirvRenderAnyHit),  MODULE(spirvEmptyClosestHit),
        MODULE(spirvEmptyMiss),        MODULE(spirvVolumeTrace),   MODULE(spirvVolumeAnyHit),
        MODULE(spirvFrameState),       MODULE(spirvComposite),     MODULE(spirvMediumBounds),
        MODULE(spirvShadowBounds),     MODULE(spirvCoarseRender),  MODULE(spirvResolve),
    };
#undef MODULE
    return modules;
}

void checkEmbeddedSizes() {
    struct Blob { const unsigned char* begin; const unsigned char* end; size_t expected; const char* name; };
    // The height maps, for instance, must come to 16 x 10,368 = 165,888 bytes.
    const Blob blobs[] = {
        {embeddedSoundtrack, embeddedSoundtrack_end, kSoundtrackSize, "soundtrack"},
        {embeddedOverlay00, embeddedOverlay00_end, kOverlaySize, "overlay 0"},
        {embeddedOverlay12, embeddedOverlay12_end, kOverlaySize, "overlay 12"},
        {embeddedDensity, embeddedDensity_end, kDensityVolumeSize, "density volume"},
        {embeddedHeightmaps, embeddedHeightmaps_end, kHeightmapPairCount * kHeightmapPairSize, "height maps"},
    };
    for (const Blob& blob : blobs)
        if (static_cast<size_t>(blob.end - blob.begin) != blob.expected)
            throw StartupError(std::string("embedded ") + blob.name + " has " +
                               std::to_string(blob.end - blob.begin) + " bytes, expected " +
                               std::to_string(blob.expected));
    for (const SpirvModule& module : gpuPrograms())
        if (module.size == 0 || module.size % 4 != 0 || module.code[0] != 0x07230203u)
            throw StartupError("an embedded GPU program is not SPIR-V");
}
