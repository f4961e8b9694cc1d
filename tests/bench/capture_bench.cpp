// Figures of the offline renderer on this machine: start-up to the first
// FinalImage, the GPU time of every pass at five demo times beside the frame's
// work (counted in a second render by the counting build of the programs), the
// host's CPU time to record and submit a frame, PNG encoding, the frame time at
// two smaller picture sizes (--size), and peak resident memory. Each moment is
// rendered, timed and counted again with the grid walk instead of traced rays,
// and the medium's work of both ways printed side by side. Last, every picture
// step of the demo's ladder as the demo presents it, against the exact picture.
// Prints; asserts nothing. Optional arguments: the demo times to render (the
// first one is also the start-up frame).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "app/demo.h"
#include "capture.h"
#include "offline_renderer.h"
#include "png_file.h"
#include "step_quality.h"
#include "way_comparison.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// CPU time of the calling thread alone. Time the thread spends blocked, or that other threads
// spend working, is left out, so a difference of two readings gives the host's own cost of
// recording and submitting. One reading by itself means nothing here.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Seconds since the kernel started this process (from /proc, in clock ticks).
double secondsSinceExec() {
    std::ifstream stat("/proc/self/stat");
    // The file is read whole rather than word by word, since the command name in field 2 would
    // upset any splitting at spaces.
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Field 22 (starttime) counts from the end of the command name, which may hold spaces.
    size_t at = text.rfind(')');
    unsigned long long start = 0;
    // The last ')' ends the command name even when the name holds parentheses itself. Two
    // characters further on, past the ')' and one space, begins field 3, so the loop's count
    // starts there.
    std::string rest = text.substr(at + 2);
    char* cursor = rest.data();
    // Each turn leaves the cursor on the first character of the next field. For "S 1 ..." strtoull
    // converts nothing at 'S', so the end is set to the space behind it and the cursor moves on to
    // '1'. For a number the end is already at the space. Negative fields are converted too, and
    // their values dropped.
    for (int field = 3; field <= 22; ++field) {
        char* end = nullptr;
        unsigned long long value = std::strtoull(cursor, &end, 10);
        if (field == 22) start = value;
        // Non-numeric fields (the state letter) are skipped as words.
        if (end == cursor) end = cursor + 1;
        cursor = end + 1;
    }
    // The start time in field 22 counts from boot, suspended time included, and CLOCK_BOOTTIME
    // does the same. CLOCK_MONOTONIC would stand still during a suspend and make the result too
    // small. The result is no finer than one tick: 10 ms at 100 ticks per second.
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9 - double(start) / double(sysconf(_SC_CLK_TCK));
}

// Linux gives ru_maxrss in KiB, hence the division by 1024. It is a high-water mark that never
// falls, so a reading covers everything the process did before it, memory since released included.
double peakResidentMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

} // namespace

int main(int argc, char** argv) {
    const double mainEntered = secondsSinceExec();
    const Clock::time_point start = Clock::now();
    std::vector<double> times = {20.0, 50.0, 100.0, 140.0, 180.0};
    if (argc > 1) {
        times.clear();
        for (int k = 1; k < argc; ++k) times.push_back(std::atof(argv[k]));
    }

    try {
        static Demo demo;
        startUpGpu(demo, nullptr);
        OfflineRenderer renderer(demo);
        // Counted as a GPU runs the frame: with the skips the bounds allow,
        // which a CPU renderer leaves off by itself.
        renderer.setBoundSkips(true);
        const double startedUp = seconds(start);
        const double startUpRss = peakResidentMiB();

        std::printf("penumbra-capture benchmark (LP_NUM_THREADS=%s, %ld cores online)\n",
                    std::getenv("LP_NUM_THREADS") ? std::getenv("LP_NUM_THREADS") : "unset",
                    sysconf(_SC_NPROCESSORS_ONLN));
        std::printf("process start to main:          %8.2f s\n", mainEntered);
        std::printf("GPU start-up (startUpGpu):      %8.2f s\n", startedUp);
        std::printf("peak resident after start-up:   %8.1f MiB\n\n", startUpRss);
        std::fflush(stdout);

        std::vector<PassTimes> profiles;
        std::vector<double> hostMs, wallS;
        std::vector<uint32_t> occupiedCells;
        std::vector<WorkCounts> work, walkWork;
        std::vector<PassTimes> walkProfiles;
        std::vector<bool> countedSame;
        double pngSeconds = 0.0;
        for (size_t k = 0; k < times.size(); ++k) {
            Clock::time_point frameStart = Clock::now();
            double cpu = threadCpuSeconds();
            renderer.submitFrame(static_cast<float>(times[k]), FrameScope::Full, /*timed=*/true);
            hostMs.push_back((threadCpuSeconds() - cpu) * 1e3);
            renderer.waitForFrame();
            wallS.push_back(seconds(frameStart));
            profiles.push_back(renderer.passTimes());
            occupiedCells.push_back(renderer.countOccupiedCells());
            bool same = false;
            work.push_back(renderer.countWork(static_cast<float>(times[k]), same));
            countedSame.push_back(same);
            // The same moment walked: timed, then counted.
            renderer.setCellWay(CellWay::Walk);
            renderer.renderFrame(static_cast<float>(times[k]), FrameScope::Full, /*timed=*/true);
            walkProfiles.push_back(renderer.passTimes());
            bool walkSame = false;
            walkWork.push_back(renderer.countWork(static_cast<float>(times[k]), walkSame));
            countedSame.back() = countedSame.back() && walkSame;
            renderer.setCellWay(CellWay::Traced);
            if (k == 0) {
                std::printf("start-up to first FinalImage:   %8.2f s from process start (T = %g s)\n\n",
                            secondsSinceExec(), times[0]);
                // Encoding one frame as the tool does (conversion, PNG) into a scratch file.
                std::string path = "/tmp/penumbra-capture-bench-" + std::to_string(getpid()) + ".png";
                Clock::time_point encodeStart = Clock::now();
                std::vector<uint8_t> rgb(renderer.pixelCount() * 3);
                bgraToRgb(renderer.finalImage(), renderer.pixelCount(), rgb.data());
                {
                    StagedFile file(path);
                    commitPng(file, rgb.data(), renderer.width(), renderer.height());
                }
                pngSeconds = seconds(encodeStart);
                std::remove(path.c_str());
            }
            std::printf("frame at T = %6.1f s: %7.1f s wall\n", times[k], wallS.back());
            std::fflush(stdout);
        }

        std::printf("\nGPU time per pass (ms; timestamps; the first frame is cold and pays first-use compilation)\n");
        std::printf("%-20s", "pass");
        for (double T : times) std::printf(" %10s", (std::to_string(int(T)) + " s").c_str());
        std::printf("\n");
        for (int p = 0; p <= kTimedPassCount; ++p) {
            std::printf("%-20s", p < kTimedPassCount ? kTimedPassNames[p] : "frame total");
            for (const PassTimes& t : profiles) std::printf(" %10.1f", p < kTimedPassCount ? t.ms[p] : t.totalMs);
            std::printf("\n");
        }
        std::printf("\nGPU time per pass with the grid walk (ms; no structure is built)\n");
        for (int p = 0; p <= kTimedPassCount; ++p) {
            std::printf("%-20s", p < kTimedPassCount ? kTimedPassNames[p] : "frame total");
            for (const PassTimes& t : walkProfiles) std::printf(" %10.1f", p < kTimedPassCount ? t.ms[p] : t.totalMs);
            std::printf("\n");
        }
        std::printf("%-20s", "occupied cells");
        for (uint32_t n : occupiedCells) std::printf(" %10u", n);
        std::printf("   (of 262,144)\n");
        std::printf("%-20s", "host record+submit");
        for (double ms : hostMs) std::printf(" %10.3f", ms);
        std::printf("   (CPU ms of the calling thread)\n");
        std::printf("\nWork per frame (counted; deterministic: the figures to judge speed by)\n");
        std::printf("%-28s", "");
        for (double T : times) std::printf(" %14s", (std::to_string(int(T)) + " s").c_str());
        std::printf("\n");
        struct WorkRow {
            const char* name;
            int pass; // -1: the whole frame
            std::vector<int> kinds;
        };
        const WorkRow rows[] = {
            {"main render: rays", WORK_PASS_MAIN_RENDER, {WORK_PRIMARY_RAYS, WORK_REFLECTION_RAYS}},
            {"  of them reflections", WORK_PASS_MAIN_RENDER, {WORK_REFLECTION_RAYS}},
            {"  intersection calls", WORK_PASS_MAIN_RENDER, {WORK_INTERSECTION_CALLS}},
            {"  any-hit calls", WORK_PASS_MAIN_RENDER, {WORK_ANY_HIT_CALLS}},
            {"  march samples", WORK_PASS_MAIN_RENDER, {WORK_MARCH_SAMPLES}},
            {"  glow steps", WORK_PASS_MAIN_RENDER, {WORK_GLOW_STEPS}},
            {"  glow steps passed over", WORK_PASS_MAIN_RENDER, {WORK_GLOW_STEPS_PASSED}},
            {"  of them replayed", WORK_PASS_MAIN_RENDER, {WORK_GLOW_STEPS_REPLAYED}},
            {"  3D reads: medium", WORK_PASS_MAIN_RENDER, {WORK_READS_MEDIUM}},
            {"  3D reads: noise", WORK_PASS_MAIN_RENDER, {WORK_READS_NOISE}},
            {"  3D reads: shadow", WORK_PASS_MAIN_RENDER, {WORK_READS_SHADOW}},
            {"  transcendentals", WORK_PASS_MAIN_RENDER, {WORK_EXP, WORK_POW, WORK_SQRT, WORK_SIN, WORK_COS}},
            {"volume trace: any-hit calls", WORK_PASS_VOLUME_TRACE, {WORK_ANY_HIT_CALLS}},
            {"  march samples", WORK_PASS_VOLUME_TRACE, {WORK_MARCH_SAMPLES}},
            {"  3D reads", WORK_PASS_VOLUME_TRACE, {WORK_READS_MEDIUM, WORK_READS_NOISE}},
            {"cell: 3D reads", WORK_PASS_CELL, {WORK_READS_DENSITY, WORK_READS_HEIGHTFIELD}},
            {"  transcendentals", WORK_PASS_CELL, {WORK_EXP, WORK_POW, WORK_SQRT, WORK_SIN, WORK_COS}},
            {"frame: 3D reads", -1,
             {WORK_READS_MEDIUM, WORK_READS_NOISE, WORK_READS_SHADOW, WORK_READS_HEIGHTFIELD, WORK_READS_DENSITY}},
            {"frame: exp", -1, {WORK_EXP}},
            {"frame: pow", -1, {WORK_POW}},
            {"frame: sqrt", -1, {WORK_SQRT}},
            {"frame: sin + cos", -1, {WORK_SIN, WORK_COS}},
            {"frame: transcendentals", -1, {WORK_EXP, WORK_POW, WORK_SQRT, WORK_SIN, WORK_COS}},
        };
        for (const WorkRow& row : rows) {
            std::printf("%-28s", row.name);
            for (const WorkCounts& w : work) {
                unsigned long long n = 0;
                for (int p = 0; p < WORK_PASS_COUNT; ++p)
                    if (row.pass < 0 ? p != WORK_PASS_NOISE_VOLUME : p == row.pass)
                        for (int k : row.kinds) n += w[p][k];
                std::printf(" %14llu", n);
            }
            std::printf("\n");
        }
        // Reads that contribute exactly nothing, by cause: share of the pass's reads.
        std::printf("\nIdle 3D reads by cause (%% of the pass's reads; counted)\n");
        static const std::pair<int, const char*> idlePasses[] = {
            {WORK_PASS_MAIN_RENDER, "main render"}, {WORK_PASS_VOLUME_TRACE, "volume trace"}, {WORK_PASS_CELL, "cell"}};
        for (const auto& pass : idlePasses) {
            for (int c = 0; c <= kIdleCauseCount; ++c) {
                std::string name = std::string(pass.second) + ", " +
                                   (c < kIdleCauseCount ? kIdleCauseNames[c] + 6 : "all idle");
                std::printf("%-34s", name.c_str());
                for (const WorkCounts& w : work) {
                    const IdleReads idle = idleReads(w);
                    uint64_t n = 0;
                    for (int k = 0; k < kIdleCauseCount; ++k)
                        if (k == c || c == kIdleCauseCount) n += idle[pass.first][k];
                    const uint64_t all = passReads(w, pass.first);
                    std::printf(" %8.2f", all ? 100.0 * double(n) / double(all) : 0.0);
                }
                std::printf("\n");
            }
        }
        std::printf("%-28s", "counted bytes = plain bytes");
        for (bool same : countedSame) std::printf(" %14s", same ? "yes" : "NO");
        std::printf("\n");

        for (size_t k = 0; k < times.size(); ++k) {
            std::printf("\nT = %g s: the medium's work both ways, and the main render's estimated time\n", times[k]);
            std::fputs(wayComparisonTable(work[k], walkWork[k]).c_str(), stdout);
        }

        std::printf("\nPNG conversion + encoding of one frame: %.3f s\n", pngSeconds);

        // The same times at smaller sizes: a device of its own for each, as
        // penumbra-capture --size makes one. The first frame of each is cold.
        std::printf("\nFrame total by picture size (GPU ms; --size)\n%-20s", "size");
        for (double T : times) std::printf(" %10s", (std::to_string(int(T)) + " s").c_str());
        std::printf("\n%-20s", "1920x1080");
        for (const PassTimes& t : profiles) std::printf(" %10.1f", t.totalMs);
        std::printf("\n");
        std::fflush(stdout);
        for (VkExtent2D size : {VkExtent2D{960, 540}, VkExtent2D{480, 270}}) {
            auto* smaller = new Demo; // lives to the end of the process, like the first
            startUpGpu(*smaller, nullptr, {}, size);
            OfflineRenderer smallRenderer(*smaller);
            std::printf("%-20s", (std::to_string(size.width) + "x" + std::to_string(size.height)).c_str());
            for (double T : times) {
                smallRenderer.renderFrame(static_cast<float>(T), FrameScope::Full, /*timed=*/true);
                std::printf(" %10.1f", smallRenderer.passTimes().totalMs);
                std::fflush(stdout);
            }
            std::printf("\n");
        }

        // Every picture step as the demo shows it on a 1920x1080 screen against
        // the exact picture: at the benchmark's moments and, without arguments,
        // at more spread over the piece, the titles' among them.
        std::vector<double> qualityTimes = times;
        if (argc <= 1)
            for (double T : {8.5, 9.9, 16.3, 27.3, 40.2, 58.9, 96.4, 133.7, 171.2, 187.0}) qualityTimes.push_back(T);
        std::printf("\nPicture steps against the exact picture (each step as the demo presents it on 1920x1080)\n");
        std::vector<std::vector<StepQuality>> quality;
        for (double T : qualityTimes) {
            quality.push_back(measureStepQuality(renderer, static_cast<float>(T)));
            std::fputs(stepQualityTable(T, quality.back()).c_str(), stdout);
            std::fflush(stdout);
        }
        std::fputs(stepQualitySummary(qualityTimes, quality).c_str(), stdout);

        std::printf("peak resident memory:           %8.1f MiB\n", peakResidentMiB());
        return EXIT_SUCCESS;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "penumbra-capture benchmark: %s\n", failure.what());
        return EXIT_FAILURE;
    }
}
