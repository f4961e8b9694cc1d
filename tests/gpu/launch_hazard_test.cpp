// The strict device's launch-hazard check (tests/support/launch_hazards.h) on
// the frame's own command buffer with one barrier dropped by the layer: each
// missing barrier of the table is caught and the submission refused before it
// runs. On the strict device only (the penumbra_gpu_frame_strict_device tests);
// elsewhere skipped. That the whole frame passes the check with every barrier
// in place is Frame.WholeFrameRunsWithoutValidationMessages on that device.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "harness.h"

namespace {

bool onTheStrictDevice() {
    const char* layers = std::getenv("VK_INSTANCE_LAYERS");
    return layers && std::strstr(layers, "VK_LAYER_PENUMBRA_strict_device");
}

// The hazard lines the layer logged while one frame was recorded and submitted
// with a barrier dropped ("N" or "N:K", the layer's setting), or recorded as
// another kind (the layer's PENUMBRA_STRICT_DROPPED_BARRIER_AS); whether the
// submission was refused.
struct Outcome {
    bool refused = false;
    std::vector<std::string> hazards;
    bool dropped = false;
    bool replaced = false;
};
Outcome frameWithoutBarrier(GpuHarness& h, const char* barrier, CellWay way, const char* recordedAs = nullptr) {
    const std::string log = "/tmp/penumbra-launch-hazards-" + std::to_string(getpid()) + ".log";
    std::remove(log.c_str());
    setenv("PENUMBRA_STRICT_LOG", log.c_str(), 1);
    setenv("PENUMBRA_STRICT_DROP_BARRIER_AFTER_LAUNCH", barrier, 1);
    if (recordedAs) setenv("PENUMBRA_STRICT_DROPPED_BARRIER_AS", recordedAs, 1);
    h.setCellWay(way);
    Outcome outcome;
    try {
        h.runFrame(180.5f);
    } catch (const std::runtime_error&) {
        outcome.refused = true;
        // Validation above the layer saw the submission: let it see it end.
        vkQueueWaitIdle(h.demo().gpu.queue);
    }
    unsetenv("PENUMBRA_STRICT_DROP_BARRIER_AFTER_LAUNCH");
    unsetenv("PENUMBRA_STRICT_DROPPED_BARRIER_AS");
    unsetenv("PENUMBRA_STRICT_LOG");
    h.setCellWay(CellWay::Traced);
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("launch hazard: ", 0) == 0) outcome.hazards.push_back(line);
        if (line.rfind("barrier dropped", 0) == 0) outcome.dropped = true;
        if (line.rfind("barrier replaced", 0) == 0) outcome.replaced = true;
    }
    std::remove(log.c_str());
    return outcome;
}

// A barrier of the frame dropped, or recorded another way, and what the check
// must make of it. Launches of a traced frame with the bound skips: 1 frame
// state, 2 cell, 3 medium bounds, 4 volume trace, 5 shadow bounds, 6 main
// render, 7 composite; of a walked one the same without the builds. A barrier
// is "N:K", the Kth after launch N (0: from the start).
struct Row {
    const char* what;
    const char* barrier;
    CellWay way;
    const char* hazard;               // part of one logged hazard; null: none, and the frame runs
    const char* recordedAs = nullptr; // PENUMBRA_STRICT_DROPPED_BARRIER_AS; null: dropped
};

void expectEachOutcome(GpuHarness& h, std::initializer_list<Row> rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Outcome outcome = frameWithoutBarrier(h, row.barrier, row.way, row.recordedAs);
        std::string all;
        for (const std::string& line : outcome.hazards) all += line + "\n";
        if (row.recordedAs) {
            EXPECT_TRUE(outcome.replaced) << "no barrier was replaced";
        } else {
            EXPECT_TRUE(outcome.dropped) << "no barrier was dropped";
        }
        if (!row.hazard) {
            EXPECT_FALSE(outcome.refused) << "the frame was refused:\n" << all;
            EXPECT_TRUE(outcome.hazards.empty()) << all;
            continue;
        }
        EXPECT_TRUE(outcome.refused) << "the submission ran:\n" << all;
        EXPECT_NE(all.find(row.hazard), std::string::npos) << "logged:\n" << all;
    }
}

} // namespace

TEST(LaunchHazards, EachBarrierDroppedFromTheFrameIsCaught) {
    if (!onTheStrictDevice()) GTEST_SKIP() << "needs the strict-device layer";
    expectEachOutcome(GpuHarness::get(), {
        {"the passes read the frame's uniforms before their update", "0", CellWay::Traced,
         "read after write of set 0 binding 1 between vkCmdUpdateBuffer and trace rays 1"},
        {"the cell pass reads the state pass's factors before they are made", "1", CellWay::Walk,
         "read after write of set 0 binding 18 between trace rays 1"},
        {"the bounds pass reads the cell pass's brick maxima", "2", CellWay::Traced,
         "read after write of set 0 binding 14 between trace rays 2"},
        {"the bottom-level build reads the cell pass's boxes", "3", CellWay::Traced,
         "read after write of set 0 binding 2 between trace rays 2 (ray generation group 1) and bottom-level structure build"},
        {"the volume trace reads the bounds pass's medium bounds", "3", CellWay::Walk,
         "read after write of set 0 binding 15 between trace rays 3"},
        {"the volume trace traces through a structure still being built", "3:4", CellWay::Traced,
         "read after write of set 0 binding 0 between top-level structure build and trace rays 4"},
        {"the glow's maxima are made before the volume trace has finished", "4", CellWay::Traced,
         "between trace rays 4 (ray generation group 5) and trace rays 5"},
        {"the main render reads the glow's maxima too early", "5", CellWay::Traced,
         "read after write of set 0 binding 16 between trace rays 5 (ray generation group 10) and trace rays 6"},
        {"the composite reads the main render's target too early", "6", CellWay::Traced,
         "read after write of set 0 binding 11 between trace rays 6"},
    });
}

// A barrier of the frame recorded as an event the check reads: set at the
// barrier's stages and waited for at once, it orders the launches as the
// barrier did (the frame runs, nothing logged); set and waited for at the
// transfer stage alone, it orders none of the launch's writes (caught). The
// same barrier of synchronization2, which the check does not read, is refused
// rather than passed.
TEST(LaunchHazards, EventsAreReadAndSynchronization2IsRefused) {
    if (!onTheStrictDevice()) GTEST_SKIP() << "needs the strict-device layer";
    expectEachOutcome(GpuHarness::get(), {
        {"the cell pass's maxima, then an event of its stages", "2", CellWay::Traced, nullptr, "event"},
        {"the cell pass's maxima, then an event of transfers alone", "2", CellWay::Traced,
         "read after write of set 0 binding 14 between trace rays 2", "event-of-transfers"},
        {"the volume trace, then an event of transfers alone", "4", CellWay::Traced,
         "between trace rays 4 (ray generation group 5) and trace rays 5", "event-of-transfers"},
        {"the cell pass's maxima, then synchronization2's barrier", "2", CellWay::Traced,
         "vkCmdPipelineBarrier2 after trace rays 2 is not read by this check", "synchronization2"},
    });
}
