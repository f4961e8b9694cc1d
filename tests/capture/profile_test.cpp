// --profile on a small still: the pass times, the counted frame (a second
// render with the counting build of the programs, which must give the plain
// frame's bytes, or the tool fails), and the work table against figures worked
// out by hand for this size and time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/gpu_costs.h"
#include "assets/density_bounds.h"
#include "assets/embedded.h"
#include "capture_support.h"

namespace {

// A table's rows by name: the numbers after the name, `columns` of them.
std::map<std::string, std::vector<double>> tableRows(const std::vector<std::string>& lines, size_t columns) {
    std::map<std::string, std::vector<double>> rows;
    for (const std::string& line : lines) {
        std::vector<std::string> words;
        std::istringstream in(line);
        for (std::string w; in >> w;) words.push_back(w);
        if (words.size() <= columns) continue;
        std::vector<double> numbers;
        for (size_t k = words.size() - columns; k < words.size(); ++k) {
            char* end = nullptr;
            double v = std::strtod(words[k].c_str(), &end);
            if (*end) break;
            numbers.push_back(v);
        }
        if (numbers.size() != columns) continue;
        std::string name = words[0];
        for (size_t k = 1; k < words.size() - columns; ++k) name += " " + words[k];
        rows[name] = numbers;
    }
    return rows;
}

double sum(const std::vector<double>& v, size_t first, size_t end) {
    double s = 0.0;
    for (size_t k = first; k < end; ++k) s += v[k];
    return s;
}

} // namespace

// 320x180 at T = 180 s: the shape fully revealed, the figure repeated across
// the cube, and (320x180 being a third of 1080p) every pixel's centre on an odd
// row of the 1080p picture, which has no floor reflections. With the bound
// skips a GPU makes (lavapipe, a CPU renderer, leaves them off by itself).
TEST(CaptureProfile, CountedFrameAndWorkTableHoldTheFiguresWorkedOutByHand) {
    const std::string png = scratchDirectory("profile") + "/still.png";
    ProcessResult r = runProcess({captureExecutable(), "--time", "180", "--size", "320x180", "--bound-skips", "on",
                                  "--profile", "--out", png});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("differs"), std::string::npos) << r.err;
    EXPECT_TRUE(fileExists(png));
    const std::vector<std::string> lines = splitLines(r.out);

    // Seven timed passes; the frame's total is their sum (they run back to back).
    std::map<std::string, std::vector<double>> times = tableRows(lines, 1);
    const char* passes[] = {"state", "cell", "bottom-level build", "top-level build", "volume trace", "main render",
                            "composite"};
    double passSum = 0.0;
    for (const char* pass : passes) {
        ASSERT_EQ(times.count(pass), 1u) << pass << "\n" << r.out;
        EXPECT_GT(times[pass][0], 0.0) << pass;
        passSum += times[pass][0];
    }
    ASSERT_EQ(times.count("frame total"), 1u) << r.out;
    EXPECT_NEAR(times["frame total"][0], passSum, 0.01 * passSum + 0.01);

    // Columns: state, cell, volume trace, main render, composite, frame.
    enum { kState, kCell, kVolumeTrace, kMainRender, kComposite, kFrame, kColumns };
    std::map<std::string, std::vector<double>> work = tableRows(lines, kColumns);
    for (const char* row : {"primary rays", "reflection rays", "volume trace rays", "intersection calls",
                            "any-hit calls", "march samples", "glow steps", "3D reads: medium", "3D reads: noise",
                            "3D reads: shadow", "3D reads: heightfield", "3D reads: density", "3D reads, all", "exp",
                            "pow", "sqrt", "sin", "cos", "transcendentals, all"}) {
        ASSERT_EQ(work.count(row), 1u) << row << "\n" << r.out;
        const std::vector<double>& v = work[row];
        EXPECT_EQ(v[kFrame], sum(v, 0, kFrame)) << row << ": the frame is its passes' sum";
        EXPECT_EQ(v[kComposite], 0.0) << row << ": the composite traces and marches nothing";
    }
    // By hand: two eyes per pixel; at this size every row covers six 1080p
    // rows, three of them mirror rows, so each eye that meets the floor
    // traces its reflection (at most one a primary ray); one ray per
    // shadow-volume texel, each with one distance; one density read per voxel
    // of the 512^3 medium once the shape is fully revealed (from 37 s on).
    EXPECT_EQ(work["primary rays"][kMainRender], 2.0 * 320 * 180);
    EXPECT_EQ(work["primary rays"][kFrame], 2.0 * 320 * 180);
    EXPECT_GT(work["reflection rays"][kFrame], 0.0);
    EXPECT_LE(work["reflection rays"][kFrame], work["primary rays"][kFrame]);
    // The volume trace traces only the texels a read within the light's reach
    // can weight: within 32.32 texels (140 units and 1 %) of the volume's
    // centre, less a read's footprint (a texel and the footprint margin).
    double tracedTexels = 0.0;
    for (int k = 0; k < 64; ++k)
        for (int j = 0; j < 64; ++j)
            for (int i = 0; i < 64; ++i) {
                double gapSquared = 0.0;
                for (int t : {i, j, k}) {
                    const double gap = std::max(std::fabs(t - 31.5) - (1.0 + 5.0 / 64.0), 0.0);
                    gapSquared += gap * gap;
                }
                tracedTexels += gapSquared < 32.32 * 32.32 ? 1.0 : 0.0;
            }
    EXPECT_GT(tracedTexels, 0.55 * 64 * 64 * 64);
    EXPECT_LT(tracedTexels, 0.65 * 64 * 64 * 64);
    EXPECT_EQ(work["volume trace rays"][kVolumeTrace], tracedTexels);
    EXPECT_EQ(work["sqrt"][kVolumeTrace], tracedTexels);
    // The cell pass makes every voxel of the cells it does not prove empty;
    // at 180 s the tubes show and the square frames do not.
    ASSERT_EQ(work.count("cells proven empty"), 1u) << r.out;
    EXPECT_EQ(work["cell: voxels made"][kCell] + 512.0 * work["cells proven empty"][kCell], 512.0 * 64 * 64 * 64);
    EXPECT_GT(work["cells proven empty"][kCell], 0.0);
    EXPECT_GT(work["cell: tube tests"][kCell], 0.0);
    EXPECT_LT(work["cell: tube tests"][kCell], work["cell: voxels made"][kCell]);
    EXPECT_EQ(work["cell: frame tests"][kCell], 0.0);
    EXPECT_GE(work["cell: figure lookups"][kCell], work["3D reads: heightfield"][kCell]);
    // Cells whose reads can only meet zeros of the density volume skip them:
    // one read per voxel of every other cell.
    const std::vector<uint32_t> densityFree = densityFreeCells(assetTable()[kDensityEntry]);
    const double readingCells = double(std::count_if(densityFree.begin(), densityFree.end(),
                                                     [](uint32_t flag) { return (flag & CELL_DENSITY_FREE) == 0; }));
    EXPECT_EQ(work["3D reads: density"][kCell], 512.0 * readingCells);
    EXPECT_LT(readingCells, 64.0 * 64 * 64 / 10);
    // Relations: every march sample reads the medium once unless its bounds
    // show it to be 0 first; an any-hit call follows an intersection that
    // reported a hit; the totals add their rows.
    for (int pass : {kVolumeTrace, kMainRender}) {
        EXPECT_EQ(work["3D reads: medium"][pass] + work["samples 0, unread"][pass], work["march samples"][pass])
            << pass;
        EXPECT_GT(work["samples 0, unread"][pass], 0.0) << pass;
        EXPECT_GT(work["bound lookups"][pass], 0.0) << pass;
        EXPECT_LE(work["any-hit calls"][pass], work["intersection calls"][pass]) << pass;
        EXPECT_GT(work["any-hit calls"][pass], 0.0) << pass;
    }
    for (int pass : {kVolumeTrace, kMainRender}) {
        EXPECT_EQ(work["grid steps"][pass], 0.0) << pass << ": the traced way takes no grid step";
        EXPECT_EQ(work["occupied cells visited"][pass], 0.0) << pass;
    }
    for (int pass = 0; pass < kColumns; ++pass) {
        EXPECT_EQ(work["3D reads, all"][pass], work["3D reads: medium"][pass] + work["3D reads: noise"][pass] +
                                                   work["3D reads: shadow"][pass] +
                                                   work["3D reads: heightfield"][pass] +
                                                   work["3D reads: density"][pass])
            << pass;
        EXPECT_EQ(work["transcendentals, all"][pass], work["exp"][pass] + work["pow"][pass] + work["sqrt"][pass] +
                                                          work["sin"][pass] + work["cos"][pass])
            << pass;
    }

    // Reads that contribute nothing, by cause, per pass (cell, volume trace,
    // main render), each as its count and share: at this time the medium is lit
    // and the picture shown, so neither of those causes applies.
    std::map<std::string, std::vector<double>> idle;
    for (const std::string& line : lines) {
        if (line.rfind("idle", 0) != 0) continue;
        std::istringstream in(line);
        std::string name, w;
        std::vector<double> counts;
        while (in >> w) {
            char* end = nullptr;
            const double v = std::strtod(w.c_str(), &end);
            if (!*end && !w.empty() && counts.size() < 3 && w.find('.') == std::string::npos) counts.push_back(v);
            else if (counts.empty()) name += (name.empty() ? "" : " ") + w;
        }
        if (counts.size() == 3) idle[name] = counts;
    }
    enum { kIdleCell, kIdleVolumeTrace, kIdleMainRender };
    for (const char* row : {"idle: empty medium", "idle: eroded by noise", "idle: eroded by fine",
                            "idle: glow threshold", "idle: unlit light", "idle: cell reads of zeros",
                            "idle: shadow unread", "idle: picture discarded", "idle, all"})
        ASSERT_EQ(idle.count(row), 1u) << row << "\n" << r.out;
    EXPECT_EQ(idle["idle: unlit light"][kIdleMainRender], 0.0);
    EXPECT_EQ(idle["idle: shadow unread"][kIdleVolumeTrace], 0.0);
    for (int pass : {kIdleCell, kIdleVolumeTrace, kIdleMainRender}) EXPECT_EQ(idle["idle: picture discarded"][pass], 0.0);
    EXPECT_LE(idle["idle: cell reads of zeros"][kIdleCell], work["3D reads, all"][kCell]);
    EXPECT_GT(idle["idle: glow threshold"][kIdleMainRender], 0.0);
    EXPECT_LE(idle["idle: glow threshold"][kIdleMainRender], work["glow steps"][kMainRender]);
    // The glow evaluates the steps that can lie within the light's reach and
    // passes over the others, replaying (adding up) those before them; its
    // shadow reads are some of the shadow reads, at most one a step evaluated.
    for (const char* row : {"glow steps passed over", "glow steps replayed", "3D reads: shadow, glow"})
        ASSERT_EQ(work.count(row), 1u) << row << "\n" << r.out;
    EXPECT_GT(work["glow steps passed over"][kMainRender], 0.0);
    EXPECT_GT(work["glow steps replayed"][kMainRender], 0.0);
    EXPECT_LT(work["glow steps replayed"][kMainRender], work["glow steps passed over"][kMainRender]);
    EXPECT_GT(work["3D reads: shadow, glow"][kMainRender], 0.0);
    EXPECT_LE(work["3D reads: shadow, glow"][kMainRender], work["glow steps"][kMainRender]);
    EXPECT_LT(work["3D reads: shadow, glow"][kMainRender], work["3D reads: shadow"][kMainRender]);
    EXPECT_LE(idle["idle: glow threshold"][kIdleMainRender], work["3D reads: shadow, glow"][kMainRender]);
    // A sample's reads are all idle unless it has density, when it has read
    // the medium and both noises: the medium and noise reads are the idle ones
    // of the three medium causes and three for each sample with density. The
    // volume trace reads them for nothing else, the main render also the noise
    // for its sky.
    const std::pair<int, int> samplePasses[] = {{kVolumeTrace, kIdleVolumeTrace}, {kMainRender, kIdleMainRender}};
    for (const auto& [pass, idlePass] : samplePasses) {
        const double idleMarch = idle["idle: empty medium"][idlePass] + idle["idle: eroded by noise"][idlePass] +
                                 idle["idle: eroded by fine"][idlePass];
        const double dense = work["samples with density"][pass];
        EXPECT_GT(idleMarch, 0.0) << pass;
        EXPECT_GT(dense, 0.0) << pass;
        EXPECT_LE(dense + work["samples 0, unread"][pass], work["march samples"][pass]) << pass;
        const double marchReads = idleMarch + 3.0 * dense;
        const double read = work["3D reads: medium"][pass] + work["3D reads: noise"][pass];
        if (pass == kVolumeTrace) EXPECT_EQ(read, marchReads);
        else EXPECT_GT(read, marchReads);
    }

    // Both ways side by side: traced, walk. The walk makes no candidate and no
    // any-hit call, visits cells where the traced way has candidates, and
    // shoots the same rays.
    enum { kTraced, kWalk };
    std::map<std::string, std::vector<double>> ways = tableRows(lines, 2);
    for (const char* pass : {"main render: ", "volume trace: "}) {
        auto way = [&](const char* row) {
            const std::string name = std::string(pass) + row;
            EXPECT_EQ(ways.count(name), 1u) << name << "\n" << r.out;
            return ways[name];
        };
        EXPECT_EQ(way("rays")[kTraced], way("rays")[kWalk]) << pass;
        EXPECT_GT(way("rays")[kTraced], 0.0) << pass;
        EXPECT_GT(way("candidates")[kTraced], 0.0) << pass;
        EXPECT_EQ(way("candidates")[kWalk], 0.0) << pass;
        EXPECT_EQ(way("any-hit calls")[kWalk], 0.0) << pass;
        EXPECT_EQ(way("grid steps")[kTraced], 0.0) << pass;
        EXPECT_EQ(way("occupied cells")[kTraced], 0.0) << pass;
        EXPECT_GT(way("occupied cells")[kWalk], 0.0) << pass;
        EXPECT_GE(way("grid steps")[kWalk], way("occupied cells")[kWalk]) << pass;
        // A cell the walk marches is one traversal also hands to the any-hit
        // program, unless the ray has ended before it in one way only.
        EXPECT_NEAR(way("occupied cells")[kWalk], way("any-hit calls")[kTraced], 0.01 * way("any-hit calls")[kTraced])
            << pass;
        EXPECT_NEAR(way("march samples")[kWalk], way("march samples")[kTraced], 0.01 * way("march samples")[kTraced])
            << pass;
    }
    // The estimate follows the cost table (app/gpu_costs.h): the traced
    // way's main render priced here, term by term, from the work table's
    // column; each way's frame at least the sum of its printed passes (state
    // and composite add a little); the walk cheaper than the traced way.
    const gpu_costs::ProgramInstructions& i = gpu_costs::kInstructions;
    auto counted = [&](const char* row) { return work[row][kMainRender]; };
    const double instructions =
        counted("march samples") * i.sampleStep + counted("bound lookups") * i.boundLookup +
        counted("3D reads: medium") * i.mediumRead + counted("samples with density") * i.denseSample +
        (counted("3D reads: shadow") - counted("3D reads: shadow, glow")) * i.shadowRead +
        counted("any-hit calls") * i.cellMarch + counted("glow steps") * i.glowStep +
        counted("glow steps replayed") * i.glowReplayStep + counted("primary rays") / 2.0 * i.pixel +
        counted("transcendentals, all") * i.specialFunctionExtra +
        counted("samples block-checked") * i.blockCheck;
    auto cellCounted = [&](const char* row) { return work[row][kCell]; };
    const double cellInstructions =
        cellCounted("cell: voxels made") * (i.voxel + i.voxelBrickMaxima) +
        cellCounted("cell: tube tests") * i.tubeTest + cellCounted("sqrt") * i.tubeInside +
        cellCounted("3D reads: density") * i.voxelShape + cellCounted("cell: frame tests") * i.frameTest +
        cellCounted("cell: figure lookups") * i.figureLookup + cellCounted("cells proven empty") * i.cellProvenEmpty +
        cellCounted("bound lookups") * i.boundLookup + cellCounted("transcendentals, all") * i.specialFunctionExtra;
    for (const gpu_costs::GpuModel* model : {&gpu_costs::kHighEnd, &gpu_costs::kMidRange}) {
        const std::string m = std::string(model->gpuClass) + ": ";
        const double expected =
            1e3 * (instructions / (model->lanes * model->clockHz) +
                   counted("3D reads, all") * 2.0 / (model->bilinearTexelsPerSecond * gpu_costs::kTextureEfficiency) +
                   counted("intersection calls") / model->candidatesPerSecond);
        ASSERT_EQ(ways.count(m + "main render"), 1u) << r.out;
        EXPECT_NEAR(ways[m + "main render"][kTraced], expected, 0.0006 + 1e-4 * expected) << m;
        // The cell pass priced from its own counted work, the same both ways:
        // every voxel made (with the brick maxima: this frame makes the
        // bounds), each tube and square-frame test, each root inside a tube,
        // each shape and figure evaluation, each cell proven empty.
        ASSERT_EQ(ways.count(m + "cell pass"), 1u) << r.out;
        const double cellExpected =
            1e3 * (cellInstructions / (model->lanes * model->clockHz) +
                   cellCounted("3D reads, all") * 2.0 / (model->bilinearTexelsPerSecond * gpu_costs::kTextureEfficiency));
        for (int way : {kTraced, kWalk})
            EXPECT_NEAR(ways[m + "cell pass"][way], cellExpected, 0.0006 + 1e-4 * cellExpected) << m << way;
        EXPECT_LT(ways[m + "main render"][kWalk], ways[m + "main render"][kTraced]) << m;
        for (int way : {kTraced, kWalk}) {
            double passes = 0.0;
            for (const char* pass : {"cell pass", "builds", "volume trace", "main render"}) {
                ASSERT_EQ(ways.count(m + pass), 1u) << m << pass << "\n" << r.out;
                EXPECT_GT(ways[m + pass][way], way == kWalk && std::string(pass) == "builds" ? -1.0 : 0.0);
                passes += ways[m + pass][way];
            }
            EXPECT_GE(ways[m + "frame"][way], passes - 0.001) << m << way;
            EXPECT_LT(ways[m + "frame"][way], passes + 0.5) << m << way;
        }
        EXPECT_EQ(ways[m + "builds"][kWalk], 0.0) << m;
    }
}

// By itself the tool takes the device's choice: lavapipe is a CPU renderer,
// where the bound lookups cost more than the reads they save, so none is made
// and every march sample reads the medium.
TEST(CaptureProfile, OnACpuRendererTheBoundSkipsAreOffUnlessAskedFor) {
    const std::string png = scratchDirectory("profile-default") + "/still.png";
    ProcessResult r = runProcess({captureExecutable(), "--time", "180", "--size", "320x180", "--profile", "--out", png});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::vector<double>> work = tableRows(splitLines(r.out), 6);
    enum { kVolumeTrace = 2, kMainRender = 3 };
    for (int pass : {kVolumeTrace, kMainRender}) {
        EXPECT_EQ(work["bound lookups"][pass], 0.0) << pass;
        EXPECT_EQ(work["samples 0, unread"][pass], 0.0) << pass;
        EXPECT_GT(work["march samples"][pass], 0.0) << pass;
        EXPECT_EQ(work["3D reads: medium"][pass], work["march samples"][pass]) << pass;
    }
}
