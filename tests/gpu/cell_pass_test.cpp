// The cell pass on lavapipe against the CPU reference: medium bytes and cell
// boxes at times that switch each ingredient on and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "assets/density_bounds.h"
#include "assets/embedded.h"
#include "assets/uploads.h"
#include "harness.h"
#include "reference.h"

namespace {

using gpu_shared::CellAabb;

constexpr int kGrid = 64;
constexpr int kMedium = 512;

struct ReferenceInputs {
    std::vector<std::vector<uint8_t>> heightfieldBytes;
    std::vector<reference::Volume8> heightfields;
    reference::CellInputs inputs;

    ReferenceInputs() {
        heightfieldBytes.resize(kHeightmapPairCount, std::vector<uint8_t>(kHeightfieldVoxels));
        for (int k = 0; k < kHeightmapPairCount; ++k) {
            const uint8_t* pair = embeddedHeightmapTable() + kHeightmapPairSize * k;
            buildHeightfieldVolume(pair, pair + kHeightmapSize, heightfieldBytes[k].data());
            heightfields.push_back({kHeightfieldSize, kHeightfieldSize, kHeightfieldSize, heightfieldBytes[k].data()});
        }
        inputs.density = {kMedium, kMedium, kMedium, assetTable()[kDensityEntry]};
        inputs.heightfields = heightfields.data();
        // Filter the stored volumes the way the driver does (8-bit fixed point).
        inputs.filter = reference::lavapipeFilter();
    }
};

const ReferenceInputs& referenceInputs() {
    static const ReferenceInputs inputs;
    return inputs;
}

bool sameBox(const CellAabb& a, const CellAabb& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Comparison {
    size_t voxels = 0, offByOne = 0, offByMore = 0;
    size_t cells = 0, occupiedCells = 0, boxMismatches = 0;
    std::string firstProblem;
};

// The reference's result for one cell of the grid.
struct ExpectedCell {
    int i, j, k;
    reference::CellResult result;
};

// The reference at time T on a sparse grid of cells (every stride-th cell on
// each axis, shifted by offset).
std::vector<ExpectedCell> expectedCells(float T, int stride, int offset) {
    std::vector<ExpectedCell> cells;
    for (int k = offset; k < kGrid; k += stride)
        for (int j = offset; j < kGrid; j += stride)
            for (int i = offset; i < kGrid; i += stride)
                cells.push_back({i, j, k, reference::cellAt(i, j, k, T, referenceInputs().inputs)});
    return cells;
}

// Voxels whose expected bytes differ between two references of the same cells.
size_t differingVoxels(const std::vector<ExpectedCell>& a, const std::vector<ExpectedCell>& b) {
    size_t n = 0;
    for (size_t c = 0; c < a.size(); ++c)
        for (int v = 0; v < 512; ++v) n += a[c].result.voxels[v] != b[c].result.voxels[v];
    return n;
}

Comparison compareCells(const std::vector<ExpectedCell>& expectedSample, const std::vector<uint8_t>& medium,
                        const std::vector<CellAabb>& boxes) {
    Comparison c;
    for (const ExpectedCell& cell : expectedSample) {
        const int i = cell.i, j = cell.j, k = cell.k;
        const reference::CellResult& expected = cell.result;
        float largest = 0.0f;
        for (int v = 0; v < 512; ++v) {
            int x = 8 * i + v % 8, y = 8 * j + (v / 8) % 8, z = 8 * k + v / 64;
            int gpu = medium[size_t(x) + size_t(kMedium) * y + size_t(kMedium) * kMedium * z];
            int diff = std::abs(gpu - int(expected.voxels[v]));
            ++c.voxels;
            if (diff == 1) ++c.offByOne;
            if (diff > 1) {
                ++c.offByMore;
                if (c.firstProblem.empty())
                    c.firstProblem = "voxel (" + std::to_string(x) + "," + std::to_string(y) + "," +
                                     std::to_string(z) + "): gpu " + std::to_string(gpu) + " reference " +
                                     std::to_string(expected.voxels[v]) + " (d = " +
                                     std::to_string(expected.values[v]) + ")";
            }
            largest = std::max(largest, expected.values[v]);
        }
        ++c.cells;
        const CellAabb& box = boxes[size_t(i) + kGrid * j + kGrid * kGrid * k];
        // Occupancy is only certain away from the 0.001 threshold.
        bool clearlyOccupied = largest >= 0.002f, clearlyEmpty = largest < 0.0005f;
        if (clearlyOccupied) ++c.occupiedCells;
        if ((clearlyOccupied && !sameBox(box, reference::cellGridBox(i, j, k))) ||
            (clearlyEmpty && !sameBox(box, reference::emptyCellBox(i, j, k)))) {
            ++c.boxMismatches;
            if (c.firstProblem.empty())
                c.firstProblem = "cell (" + std::to_string(i) + "," + std::to_string(j) + "," + std::to_string(k) +
                                 ") has the wrong box";
        }
    }
    return c;
}

// A voxel may land on the other side of a truncation (frame slice, pose index)
// when the driver rounds one operation differently: never more than a handful
// in a hundred thousand. One step off happens where a value lies next to a
// rounding boundary of the 8-bit store: at most 15 of the 1.1 million voxels of
// a sample here; a constant off in its third digit moves thousands.
void expectCloseToTheReference(const Comparison& c, float T) {
    EXPECT_EQ(c.boxMismatches, 0u) << "T = " << T << ": " << c.firstProblem;
    EXPECT_LE(c.offByMore, c.voxels / 20000) << "T = " << T << ": " << c.firstProblem;
    EXPECT_LE(c.offByOne, c.voxels / 20000) << "T = " << T << ": voxels one step off";
}

} // namespace

struct CellTime {
    float T;
    const char* shows;
};

class CellPass : public ::testing::TestWithParam<CellTime> {};

TEST_P(CellPass, MediumAndBoxesMatchTheReference) {
    const CellTime& at = GetParam();
    GpuHarness& h = GpuHarness::get();
    h.runFrame(at.T, FrameScope::Cell);
    std::vector<uint8_t> medium = h.readMediumVolume();
    std::vector<CellAabb> boxes = h.readCellAabbs();

    // Every box is its own cell's grid box or the zero-size box at its centre,
    // and a cell with any visible voxel is occupied.
    size_t occupied = 0;
    for (int k = 0; k < kGrid; ++k)
        for (int j = 0; j < kGrid; ++j)
            for (int i = 0; i < kGrid; ++i) {
                const CellAabb& box = boxes[size_t(i) + kGrid * j + kGrid * kGrid * k];
                bool full = sameBox(box, reference::cellGridBox(i, j, k));
                ASSERT_TRUE(full || sameBox(box, reference::emptyCellBox(i, j, k)))
                    << "cell " << i << "," << j << "," << k << " at T = " << at.T;
                occupied += full;
                if (!full) {
                    for (int v = 0; v < 512; ++v) {
                        int x = 8 * i + v % 8, y = 8 * j + (v / 8) % 8, z = 8 * k + v / 64;
                        ASSERT_EQ(medium[size_t(x) + size_t(kMedium) * y + size_t(kMedium) * kMedium * z], 0)
                            << "empty cell " << i << "," << j << "," << k << " holds medium at T = " << at.T;
                    }
                }
            }

    int offset = static_cast<int>(at.T * 7.0f) % 5; // different cells at different times
    Comparison c = compareCells(expectedCells(at.T, 5, offset), medium, boxes);
    std::printf("T = %7.3f (%s): %zu occupied cells; sample of %zu cells: %zu voxels off by one, %zu by more\n",
                at.T, at.shows, occupied, c.cells, c.offByOne, c.offByMore);
    EXPECT_GT(occupied, 0u);
    expectCloseToTheReference(c, at.T);
}

INSTANTIATE_TEST_SUITE_P(
    Ingredients, CellPass,
    ::testing::Values(CellTime{5.0f, "waves and tubes"}, CellTime{27.0f, "shape not yet revealed"},
                      CellTime{30.5f, "shape partly revealed"}, CellTime{33.0f, "base halved"},
                      CellTime{39.65f, "figure pose 12"}, CellTime{40.0f, "figure pose 0"},
                      CellTime{50.0f, "wobbling shape"}, CellTime{65.0f, "beat-thinned waves"},
                      CellTime{95.0f, "tubes again"}, CellTime{100.0f, "no tubes"},
                      CellTime{115.0f, "square frames"}, CellTime{135.0f, "thinned, tubes, frames"},
                      CellTime{145.0f, "figure repeats"}, CellTime{170.0f, "after the frames"}),
    [](const ::testing::TestParamInfo<CellTime>& info) {
        return "T" + std::to_string(static_cast<int>(info.param.T * 100));
    });

// Where an ingredient of the medium starts, stops or changes. Each is compared
// at its own time and on the side where the medium differs: just below a
// closed end (the change holds from T itself), just above an open one. A
// breakpoint moved by a fraction of a second, or an end open where it should
// be closed, shows on one of the two.
struct CellBreakpoint {
    float T;
    bool closed;
    const char* changes;
};
const CellBreakpoint kCellBreakpoints[] = {
    {27.0f, false, "the stored shape starts to show at the z = 0 face"},
    {31.68f, true, "the smooth base halved"},
    {39.6f, false, "the figure appears"},
    {42.68f, true, "the stored shape wobbles"},
    {61.6f, true, "beat-thinned waves, no tubes, no halving, no wobble"},
    {69.96f, true, "the smooth base again"},
    {89.76f, true, "the tubes again"},
    {99.0f, true, "no tubes"},
    {110.0f, false, "the square frames"},
    {132.0f, true, "beat-thinned waves and tubes to the end"},
    {139.92f, false, "the figure repeats across the cube"},
    {169.84f, true, "no square frames"},
};

TEST(CellPass, MatchesTheReferenceOnBothSidesOfEveryBreakpoint) {
    GpuHarness& h = GpuHarness::get();
    for (const CellBreakpoint& b : kCellBreakpoints) {
        SCOPED_TRACE(std::string("T = ") + std::to_string(b.T) + ": " + b.changes);
        const float otherSide = b.closed ? below(b.T) : above(b.T);
        // Cells from the z = 0 face on, where the stored shape appears first.
        const std::vector<ExpectedCell> at = expectedCells(b.T, 5, 0), beside = expectedCells(otherSide, 5, 0);
        // The comparison sees the breakpoint: the sampled medium changes there.
        const size_t changed = differingVoxels(at, beside);
        EXPECT_GE(changed, 100u);
        for (const auto& [T, expected] : {std::pair{b.T, &at}, std::pair{otherSide, &beside}}) {
            h.runFrame(T, FrameScope::Cell);
            const Comparison c = compareCells(*expected, h.readMediumVolume(), h.readCellAabbs());
            std::printf("T = %.9g (%s): %zu voxels change across it; %zu voxels off by one, %zu by more\n", T,
                        T == b.T ? "at the breakpoint" : b.closed ? "just below" : "just above", changed,
                        c.offByOne, c.offByMore);
            expectCloseToTheReference(c, T);
        }
    }
    EXPECT_EQ(h.validationMessages(), 0u) << validationLog().lastMessage;
}

// Cells whose voxels can only read zeros of the density volume skip those
// reads. The medium and the boxes must come out the same to the byte as with
// no cell skipping: at times before the shape shows, while it is revealed,
// while it wobbles up and down (when only cells free at every height may
// skip), and once it is whole.
TEST(CellPass, SkippedDensityReadsKeepEveryByte) {
    GpuHarness& h = GpuHarness::get();
    const uint32_t messagesBefore = h.validationMessages();
    const Buffer& flagsBuffer = h.demo().overlays.densityFreeCells;
    const VkDeviceSize size = VkDeviceSize(kGrid) * kGrid * kGrid * sizeof(uint32_t);
    const std::vector<uint8_t> uploaded = h.readBuffer(flagsBuffer.buffer, size);

    // What the device holds is the bound worked out from the embedded volume,
    // and it lets most cells skip (the shape fills a small part of the cube).
    const std::vector<uint32_t> expected = startUpCellFlags(assetTable()[kDensityEntry], buildHeightfieldVolumes(embeddedHeightmapTable()));
    ASSERT_EQ(std::memcmp(uploaded.data(), expected.data(), size), 0);
    size_t free = 0, freeAnyHeight = 0, freeWobbling = 0;
    for (uint32_t flag : expected) {
        free += (flag & CELL_DENSITY_FREE) != 0;
        freeAnyHeight += (flag & CELL_DENSITY_FREE_ANY_Y) != 0;
        freeWobbling += (flag & CELL_DENSITY_FREE_WOBBLE) != 0;
    }
    std::printf("cells free of density: %zu, at any height: %zu, while wobbling: %zu (of %d)\n", free,
                freeAnyHeight, freeWobbling, kGrid * kGrid * kGrid);
    EXPECT_GT(free, size_t(kGrid) * kGrid * kGrid / 2);
    EXPECT_GT(freeAnyHeight, 0u);
    // The wobble's reach in height frees more cells than any height does.
    EXPECT_GT(freeWobbling, freeAnyHeight);

    const std::vector<uint32_t> none(expected.size(), 0u);
    for (float T : {30.5f, 45.0f, 60.0f, 100.0f}) {
        SCOPED_TRACE("T = " + std::to_string(T));
        h.runFrame(T, FrameScope::Cell);
        const std::vector<uint8_t> skipping = h.readMediumVolume();
        const std::vector<uint8_t> skippingBoxes = h.readBuffer(h.demo().accelerationStructures.cellAabbs.buffer,
                                                                kCellAabbBufferSize);
        h.writeBuffer(flagsBuffer.buffer, none.data(), size);
        h.runFrame(T, FrameScope::Cell);
        const std::vector<uint8_t> reading = h.readMediumVolume();
        const std::vector<uint8_t> readingBoxes = h.readBuffer(h.demo().accelerationStructures.cellAabbs.buffer,
                                                               kCellAabbBufferSize);
        h.writeBuffer(flagsBuffer.buffer, expected.data(), size);
        size_t differing = 0;
        for (size_t v = 0; v < reading.size(); ++v) differing += skipping[v] != reading[v];
        EXPECT_EQ(differing, 0u) << "voxels that differ when cells skip their density reads";
        EXPECT_TRUE(skippingBoxes == readingBoxes);
    }
    EXPECT_EQ(h.validationMessages(), messagesBefore) << validationLog().lastMessage;
}

namespace {

// The square frame slices the cell pass uses at T (the reference's expression).
int frameSlice(float T, int j) {
    const float offset = static_cast<float>((512 * j) / 6);
    return static_cast<int>(std::trunc(reference::glslMod(T * 1.01f * -204.80002f + offset, 512.0f)));
}

// A moment in [from, to) where some frame's slice z satisfies z % 8 == residue
// with the slice's position well away from a whole voxel, so the GPU's rounding
// puts it on the same voxel: with residue 7 the slab's first voxel (z - 8) is a
// cell's last, with residue 0 its last voxel (z + 8) a cell's first.
float momentWithSliceResidue(float from, float to, int residue) {
    for (float T = from; T < to; T += 0.001f) {
        for (int j = 0; j < 6; ++j) {
            const float offset = static_cast<float>((512 * j) / 6);
            const float slice = reference::glslMod(T * 1.01f * -204.80002f + offset, 512.0f);
            const float fraction = slice - std::floor(slice);
            if (frameSlice(T, j) % 8 == residue && fraction > 0.3f && fraction < 0.7f) return T;
        }
    }
    return from;
}

struct CellPassOutput {
    std::vector<uint8_t> medium, boxes, brickMaxima;
};

CellPassOutput runCellPass(GpuHarness& h, float T, bool uncut) {
    h.setUncutPasses(uncut);
    h.runFrame(T, FrameScope::Cell);
    h.setUncutPasses(false);
    const Demo& demo = h.demo();
    return {h.readMediumVolume(), h.readBuffer(demo.accelerationStructures.cellAabbs.buffer, kCellAabbBufferSize),
            h.readBuffer(demo.descriptors.brickFaceMaxima.buffer, demo.descriptors.brickFaceMaxima.size)};
}

size_t differingBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return std::max(a.size(), b.size());
    size_t n = 0;
    for (size_t k = 0; k < a.size(); ++k) n += a[k] != b[k];
    return n;
}

} // namespace

// The cell pass skips, per cell, the ingredients that cannot reach it (tubes by
// their distance, square frames by their slab and outline, the figure by its
// box) and stores zeros without evaluating a voxel where nothing reaches and
// the base is 0. The medium, the boxes and the brick maxima come out the same
// to the byte as with every ingredient evaluated everywhere: at the benchmark
// moments, where each ingredient shows, and where a frame's slab ends exactly
// at a cell's first or last voxel.
TEST(CellPass, CutsKeepEveryByte) {
    GpuHarness& h = GpuHarness::get();
    const uint32_t messagesBefore = h.validationMessages();
    const float slabEndsAtCellEnd = momentWithSliceResidue(112.0f, 168.0f, 7);
    const float slabEndsAtCellStart = momentWithSliceResidue(112.0f, 168.0f, 0);
    const struct {
        float T;
        const char* shows;
    } moments[] = {
        {5.0f, "waves, finer pattern and tubes"},
        {20.0f, "benchmark moment"},
        {40.0f, "the figure appears"},
        {50.0f, "benchmark moment: wobbling shape, figure"},
        {66.0f, "beat-thinned waves"},
        {95.0f, "tubes again"},
        {100.0f, "benchmark moment"},
        {slabEndsAtCellEnd, "a frame's slab starts at a cell's last voxel"},
        {slabEndsAtCellStart, "a frame's slab ends at a cell's first voxel"},
        {140.0f, "benchmark moment: tubes, frames, figure copies"},
        {145.1125f, "copies late in a pose: most take the next"},
        {160.0f, "copies at a pose's start"},
        {175.1f, "copies, no frames"},
        {180.0f, "benchmark moment"},
    };
    for (const auto& at : moments) {
        SCOPED_TRACE("T = " + std::to_string(at.T) + " (" + at.shows + ")");
        const CellPassOutput cut = runCellPass(h, at.T, false);
        const CellPassOutput uncut = runCellPass(h, at.T, true);
        const size_t medium = differingBytes(cut.medium, uncut.medium);
        const size_t boxes = differingBytes(cut.boxes, uncut.boxes);
        const size_t maxima = differingBytes(cut.brickMaxima, uncut.brickMaxima);
        std::printf("T = %.3f (%s): bytes differing from the uncut pass: medium %zu, boxes %zu, brick maxima %zu\n",
                    at.T, at.shows, medium, boxes, maxima);
        const auto first = std::mismatch(cut.medium.begin(), cut.medium.end(), uncut.medium.begin());
        if (first.first != cut.medium.end()) {
            const size_t k = size_t(first.first - cut.medium.begin());
            std::printf("  first differing voxel (%zu, %zu, %zu): %d with the cuts, %d without\n", k % kMedium,
                        (k / kMedium) % kMedium, k / (size_t(kMedium) * kMedium), *first.first, *first.second);
        }
        EXPECT_EQ(medium, 0u);
        EXPECT_EQ(boxes, 0u);
        EXPECT_EQ(maxima, 0u);
    }
    EXPECT_EQ(h.validationMessages(), messagesBefore) << validationLog().lastMessage;
}
