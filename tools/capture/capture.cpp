/*
 * Runs one capture: renderCapture picks a single still, a frame sequence or a step-quality
 * measurement from the options, and the renderer's pictures, timings and work counts become files
 * and text tables. A CaptureOutputs has to be built first, since it settles the destinations the
 * still and sequence paths write to. Tables and JSON go to `results`, while progress lines go to
 * stderr. Interrupts are looked at only between frames or measured times, so a frame that has
 * begun is carried through. The table functions keep no state of their own and work purely from
 * the PassTimes and WorkCounts handed to them.
 */
#include "capture.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <vector>

#include <sys/stat.h>

#include "app/frame_estimate.h"
#include "interrupt.h"
#include "step_quality.h"
#include "way_comparison.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never jumps when the system time is changed, so durations and the time-left
// figure stay right over long runs.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Rounds to whole seconds first and splits afterwards, so 59.6 gives "1:00" and not "0:60"; 3725
// gives "1:02:05". Negative input counts as 0.
std::string clockText(double seconds) {
    long total = std::lround(std::max(0.0, seconds));
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

// 0.1f comes out as 0.100000001 and 1.0f as 1.
std::string number(float value) {
    if (!std::isfinite(value)) return "null"; // JSON has no NaN or infinity
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value); // enough digits to give back the same float
    return text;
}

// Each component goes through number() by itself, so one non-finite component becomes null and the
// array still has three entries.
std::string vector3(const gpu_shared::Vec3& v) { return "[" + number(v.x) + ", " + number(v.y) + ", " + number(v.z) + "]"; }

// The last frame as a PNG under its final name, once it reads back whole.
void writeFramePng(const OfflineRenderer& renderer, std::vector<uint8_t>& rgb, StagedFile& file) {
    // `rgb` is scratch space the caller has already sized to three bytes per pixel; a sequence
    // hands in the same buffer for frame after frame.
    bgraToRgb(renderer.finalImage(), renderer.pixelCount(), rgb.data());
    commitPng(file, rgb.data(), renderer.width(), renderer.height());
}

// Renders one frame, then delivers whatever was asked for in a fixed order: the PNG, the state
// JSON, the profile tables. With --profile it renders further frames afterwards, so the picture
// and the state are read out before those replace the renderer's last frame.
int renderStill(const CaptureOptions& o, CaptureOutputs& outputs, OfflineRenderer& renderer, std::FILE* results) {
    // The state alone needs only the first pass; anything else needs the whole frame.
    bool full = outputs.still || o.profile;
    // The only interrupt check for a still; once the frame has started, it and the profile run to
    // their end.
    if (interruptRequested()) {
        std::fprintf(stderr, "%sstopped before the frame; nothing written\n", kToolPrefix);
        return kExitInterrupted;
    }
    Clock::time_point start = Clock::now();
    renderer.renderFrame(static_cast<float>(o.time), full ? FrameScope::Full : FrameScope::FrameState, o.profile);
    if (outputs.still) {
        std::vector<uint8_t> rgb(renderer.pixelCount() * 3);
        writeFramePng(renderer, rgb, *outputs.still);
    }
    if (o.dumpState) std::fputs(sceneStateJson(renderer.readSceneState()).c_str(), results);
    if (o.profile) {
        // The timings are printed and flushed before the counting starts, so they belong to the
        // plain frame and are already out if the check below throws.
        std::fputs(profileTable(renderer.passTimes()).c_str(), results);
        std::fflush(results);
        bool sameBytes = false;
        const WorkCounts counts = renderer.countWork(static_cast<float>(o.time), sameBytes);
        // The counts describe the plain frame only if counting left the picture unchanged, so a
        // byte difference ends the run instead of printing figures for another picture.
        if (!sameBytes) throw CaptureError("--profile: the counted frame differs from the plain one");
        std::fputs(workTable(counts).c_str(), results);
        std::fputs(idleTable(counts).c_str(), results);
        std::fflush(results);
        // The other way's work too, from its own plain and counted frames; a
        // resolved picture's other way is the exact one.
        const CellWay chosen = renderer.cellWay();
        const uint32_t coarseFactor = renderer.coarseFactor();
        const CellWay other =
            chosen == CellWay::Traced || coarseFactor != COARSE_FACTOR_NONE ? CellWay::Walk : CellWay::Traced;
        // With a coarse factor set, the second run is Traced with the factor off. Without one,
        // Traced is compared with Walk and Walk with Traced.
        renderer.setCellWay(coarseFactor != COARSE_FACTOR_NONE ? CellWay::Traced : other);
        renderer.setCoarseFactor(COARSE_FACTOR_NONE);
        // The plain frame has to be rendered again under the switched settings, because the
        // counted frame that follows is compared with it.
        renderer.renderFrame(static_cast<float>(o.time));
        const WorkCounts otherCounts = renderer.countWork(static_cast<float>(o.time), sameBytes);
        // The caller's settings go back before the check below, so a mismatch does not throw with
        // the renderer still switched to the other way.
        renderer.setCellWay(chosen);
        renderer.setCoarseFactor(coarseFactor);
        if (!sameBytes) throw CaptureError("--profile: the counted frame differs from the plain one");
        // wayComparisonTable gets the traced counts first and the walk counts second, whichever of
        // the two was the chosen way.
        const bool traced = chosen == CellWay::Traced;
        if (coarseFactor != COARSE_FACTOR_NONE)
            std::fputs(resolveTable(counts, otherCounts, renderer.pixelCount()).c_str(), results);
        else
            std::fputs(wayComparisonTable(traced ? counts : otherCounts, traced ? otherCounts : counts).c_str(),
                       results);
    }
    std::fflush(results);
    // The time covers everything since the start of the render, so it includes the PNG and, with
    // --profile, the extra frames too.
    std::fprintf(stderr, "%sframe at T = %.3f s done in %.1f s%s%s\n", kToolPrefix, o.time, secondsSince(start),
                 outputs.still ? ", written to " : "", outputs.still ? o.out.c_str() : "");
    return kExitDone;
}

// Renders the selected frames in order, into one video or into one PNG per frame. An interrupt
// ends the loop early but still leaves a usable result: a video is finished with the frames it
// has, and the PNGs already committed stay.
int renderSequence(const CaptureOptions& o, CaptureOutputs& outputs, OfflineRenderer& renderer, std::FILE* results) {
    // The span is half open: `end` is one past the last frame. The message below prints end - 1,
    // so it needs at least one frame in the span.
    const FrameSpan span = selectedFrames(o);
    const std::string destination = outputs.video ? o.out : outputs.directory + "/";
    std::fprintf(stderr, "%srendering %llu frame%s (#%llu to #%llu, T = %.3f to %.3f s) into %s\n", kToolPrefix,
                 static_cast<unsigned long long>(span.count()), span.count() == 1 ? "" : "s",
                 static_cast<unsigned long long>(span.first), static_cast<unsigned long long>(span.end - 1),
                 sequenceFrameTime(o.from, o.fps, span.first), sequenceFrameTime(o.from, o.fps, span.end - 1),
                 destination.c_str());
    if (outputs.video) outputs.video->start();

    std::vector<uint8_t> rgb(renderer.pixelCount() * 3);
    uint64_t done = 0;
    Clock::time_point start = Clock::now();
    // The interrupt is tested before a frame starts, so `done` counts only frames that were
    // rendered and handed on in full.
    for (uint64_t i = span.first; i < span.end && !interruptRequested(); ++i) {
        // The time is worked out from the frame's index rather than by adding a step each turn, so
        // rounding errors do not pile up. A frame also gets the same time whichever frame the span
        // starts at, which matters when parts of one video are rendered separately.
        const double T = sequenceFrameTime(o.from, o.fps, i);
        // Asked before the render, so trouble with the encoder can show before another frame's
        // work is spent on it.
        if (outputs.video) outputs.video->checkEncoderRunning();
        renderer.renderFrame(static_cast<float>(T), FrameScope::Full, o.profile);
        if (outputs.video) {
            bgraToRgb(renderer.finalImage(), renderer.pixelCount(), rgb.data());
            outputs.video->addFrame(rgb.data());
        } else {
            // Each frame gets its own staged file, committed before the next frame starts, so an
            // interrupt between frames leaves only complete pictures under the final names.
            StagedFile file(outputs.directory + "/" + sequenceFileName(i));
            writeFramePng(renderer, rgb, file);
        }
        if (o.profile) {
            std::fprintf(results, "frame %llu (T = %.6f s)\n%s", static_cast<unsigned long long>(i), T,
                         profileTable(renderer.passTimes()).c_str());
            // Flushed after each frame, so that a long run's tables can be followed, or kept if
            // the run ends early.
            std::fflush(results);
        }
        ++done;
        // The average covers rendering and writing of all frames so far. After 10 of 50 frames in
        // 25 s it is 2.5 s per frame, and the 40 left are shown as 1:40.
        double perFrame = secondsSince(start) / double(done);
        std::fprintf(stderr, "%sframe %llu/%llu done (#%llu, T = %.3f s), %.1f s per frame, %s left\n", kToolPrefix,
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(span.count()),
                     static_cast<unsigned long long>(i), T, perFrame,
                     clockText(perFrame * double(span.count() - done)).c_str());
    }

    // finish() is not called for a video that has received no frame.
    if (done == 0) {
        std::fprintf(stderr, "%sstopped before the first frame; nothing written\n", kToolPrefix);
        return kExitInterrupted;
    }
    if (outputs.video) {
        // The sound runs from the first frame's time to the end of the last
        // frame rendered, and never past --to.
        double audioFrom = sequenceFrameTime(o.from, o.fps, span.first);
        // Frame first + done is the one after the last rendered, so its time is where that last
        // frame ends. Starting at #20 with 100 frames done, that is the time of #120, or --to if
        // it comes sooner.
        double audioTo = std::min(o.to, sequenceFrameTime(o.from, o.fps, span.first + done));
        if (o.audio)
            std::fprintf(stderr, "%sadding the soundtrack (%.3f to %.3f s)\n", kToolPrefix, audioFrom, audioTo);
        // Also reached after an interrupt. The range is based on `done`, not on the whole span, so
        // the sound is cut to the shortened picture.
        outputs.video->finish(audioFrom, audioTo);
    }
    // Only an interrupt leaves frames over here. The last frame held is first + done - 1: three
    // frames from #10 are #10 to #12.
    if (done < span.count()) {
        std::fprintf(stderr, "%sstopped after %llu of %llu frames; %s holds #%llu to #%llu\n", kToolPrefix,
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(span.count()),
                     destination.c_str(), static_cast<unsigned long long>(span.first),
                     static_cast<unsigned long long>(span.first + done - 1));
        return kExitInterrupted;
    }
    std::fprintf(stderr, "%sdone: %llu frame%s in %s\n", kToolPrefix, static_cast<unsigned long long>(done),
                 done == 1 ? "" : "s", clockText(secondsSince(start)).c_str());
    return kExitDone;
}

// The heading of the work and idle-read tables: the row names' column (22
// characters), then each column's title right-aligned in width characters
// after a space, as the rows print their figures.
std::string tableHeading(const char* rowTitle, const std::vector<const char*>& columns, int width) {
    char cell[64];
    std::snprintf(cell, sizeof cell, "%-22s", rowTitle);
    std::string line = cell;
    for (const char* column : columns) {
        // The width is a minimum: a title longer than `width` is printed in full and pushes the
        // later columns to the right.
        std::snprintf(cell, sizeof cell, " %*s", width, column);
        line += cell;
    }
    return line + "\n";
}

// Measures the requested times one by one and prints each table as soon as it is ready, so an
// interrupt loses only the times not yet measured and the closing summary.
int renderStepQuality(const CaptureOptions& o, OfflineRenderer& renderer, std::FILE* results) {
    Clock::time_point start = Clock::now();
    std::vector<std::vector<StepQuality>> all;
    for (size_t k = 0; k < o.qualityTimes.size(); ++k) {
        if (interruptRequested()) {
            std::fprintf(stderr, "%sstopped after %zu of %zu times\n", kToolPrefix, k, o.qualityTimes.size());
            return kExitInterrupted;
        }
        const double T = o.qualityTimes[k];
        // One entry is added per time, in order, so all[k] belongs to o.qualityTimes[k]; the
        // summary receives both lists and relies on that.
        all.push_back(measureStepQuality(renderer, static_cast<float>(T)));
        std::fputs(stepQualityTable(T, all.back()).c_str(), results);
        std::fflush(results);
        std::fprintf(stderr, "%sstep quality at T = %.3f s done (%zu/%zu, %.1f s so far)\n", kToolPrefix, T, k + 1,
                     o.qualityTimes.size(), secondsSince(start));
    }
    // Several times: the figures side by side, time by time.
    if (all.size() > 1) std::fputs(stepQualitySummary(o.qualityTimes, all).c_str(), results);
    return kExitDone;
}

} // namespace

// Settles the destination before anything is rendered, so that a bad path is reported at once and
// not after the first frame. At most one of `still`, `video` and `directory` is set. A still
// without an output path leaves all three unset, and renderStill then writes no picture.
CaptureOutputs::CaptureOutputs(const CaptureOptions& o) {
    if (o.mode == CaptureMode::Still) {
        if (!o.out.empty()) still = std::make_unique<StagedFile>(o.out);
    } else if (o.mode == CaptureMode::Sequence) {
        if (writesVideo(o)) {
            video = std::make_unique<VideoOutput>(o.out, o.fps, o.width, o.height, o.audio);
            return;
        }
        // Trailing slashes are dropped because a "/" is put before each file name later: "shots//"
        // becomes "shots". A lone "/" is kept, as stripping it would leave an empty path.
        directory = o.out;
        while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
        struct stat status{};
        // stat follows symbolic links, so a link to a directory is accepted as one.
        if (stat(directory.c_str(), &status) != 0) {
            // Makes only the last part of the path; a missing parent directory is an error here.
            if (mkdir(directory.c_str(), 0755) != 0)
                throw CaptureError(o.out + ": cannot make the directory (" + lastSystemError() + ")");
        } else if (!S_ISDIR(status.st_mode)) {
            throw CaptureError(o.out + ": not a directory (a sequence goes into a directory or an .mp4 file)");
        }
        // Staging the first frame's file and discarding it tries the directory out under a name
        // the run will really use, before any rendering time is spent.
        StagedFile probe(directory + "/" + sequenceFileName(selectedFrames(o).first));
        probe.discard();
    }
}

// Six digits are a minimum: 42 gives frame-000042.png, and from 1000000 on the name simply grows.
// The buffer has room for the largest 64-bit index.
std::string sequenceFileName(uint64_t i) {
    char name[48];
    std::snprintf(name, sizeof name, "frame-%06llu.png", static_cast<unsigned long long>(i));
    return name;
}

// Writes one JSON object with its keys in a fixed order. Values arrive in `field` as finished JSON
// text, so the lambda only adds the key and the comma.
std::string sceneStateJson(const gpu_shared::SceneState& s) {
    std::string json = "{\n";
    auto field = [&](const char* name, const std::string& value, bool last = false) {
        json += std::string("  \"") + name + "\": " + value + (last ? "\n" : ",\n");
    };
    field("cameraPosition", vector3(s.cameraPosition));
    // The basis is written as an array of its three columns, not rows, which a reader of the JSON
    // has to know to rebuild the matrix.
    field("cameraBasis", "[" + vector3(s.cameraBasis.col[0]) + ", " + vector3(s.cameraBasis.col[1]) + ", " +
                             vector3(s.cameraBasis.col[2]) + "]");
    field("lightPosition", vector3(s.lightPosition));
    field("focalLength", number(s.focalLength));
    field("volumeAmbient", number(s.volumeAmbient));
    field("backgroundLevel", number(s.backgroundLevel));
    field("volumeLighting", number(s.volumeLighting));
    field("exposure", number(s.exposure));
    field("fixedVectorA", vector3(s.fixedVectorA));
    field("fixedVectorB", vector3(s.fixedVectorB));
    // `last` leaves out the trailing comma, which JSON forbids, so a new field has to go above
    // this one or take over the flag.
    field("lightIntensity", number(s.lightIntensity), true);
    return json + "}\n";
}

std::string profileTable(const PassTimes& times) {
    std::string table;
    char row[96];
    std::snprintf(row, sizeof row, "%-20s %12s\n", "pass", "GPU ms");
    table += row;
    // The index k ties a name to its time, so kTimedPassNames and PassTimes::ms must list the
    // passes in the same order.
    for (int k = 0; k < kTimedPassCount; ++k) {
        std::snprintf(row, sizeof row, "%-20s %12.3f\n", kTimedPassNames[k], times.ms[k]);
        table += row;
    }
    // The total is the renderer's own figure, not the sum of the rows above, so the two need not
    // agree.
    std::snprintf(row, sizeof row, "%-20s %12.3f\n", "frame total", times.totalMs);
    return table + row;
}

// Prints one row per kind of work and one column per pass. The last column adds up the five passes
// listed here, so 10 grid steps in the cell pass and 30 in the main render give 40 for the frame.
std::string workTable(const WorkCounts& counts) {
    struct Pass {
        int index;
        const char* name;
    };
    static const Pass passes[] = {{WORK_PASS_FRAME_STATE, "state"},
                                  {WORK_PASS_CELL, "cell"},
                                  {WORK_PASS_VOLUME_TRACE, "volume trace"},
                                  {WORK_PASS_MAIN_RENDER, "main render"},
                                  {WORK_PASS_COMPOSITE, "composite"}};
    struct Row {
        const char* name;
        std::vector<int> kinds; // summed
    };
    // A row may sum several counters. "3D reads, all" adds five kinds of read and leaves out the
    // shadow-glow counter, which has a row of its own. A new kind of read needs both its own row
    // and a place in that sum.
    static const Row rows[] = {
        {"primary rays", {WORK_PRIMARY_RAYS}},
        {"reflection rays", {WORK_REFLECTION_RAYS}},
        {"volume trace rays", {WORK_VOLUME_RAYS}},
        {"intersection calls", {WORK_INTERSECTION_CALLS}},
        {"any-hit calls", {WORK_ANY_HIT_CALLS}},
        {"grid steps", {WORK_GRID_STEPS}},
        {"occupied cells visited", {WORK_OCCUPIED_CELLS}},
        {"march samples", {WORK_MARCH_SAMPLES}},
        {"glow steps", {WORK_GLOW_STEPS}},
        {"glow steps passed over", {WORK_GLOW_STEPS_PASSED}},
        {"glow steps replayed", {WORK_GLOW_STEPS_REPLAYED}},
        {"3D reads: medium", {WORK_READS_MEDIUM}},
        {"3D reads: noise", {WORK_READS_NOISE}},
        {"3D reads: shadow", {WORK_READS_SHADOW}},
        {"3D reads: shadow, glow", {WORK_READS_SHADOW_GLOW}},
        {"3D reads: heightfield", {WORK_READS_HEIGHTFIELD}},
        {"3D reads: density", {WORK_READS_DENSITY}},
        {"3D reads, all", {WORK_READS_MEDIUM, WORK_READS_NOISE, WORK_READS_SHADOW, WORK_READS_HEIGHTFIELD,
                           WORK_READS_DENSITY}},
        {"exp", {WORK_EXP}},
        {"pow", {WORK_POW}},
        {"sqrt", {WORK_SQRT}},
        {"sin", {WORK_SIN}},
        {"cos", {WORK_COS}},
        {"transcendentals, all", {WORK_EXP, WORK_POW, WORK_SQRT, WORK_SIN, WORK_COS}},
        {"bound lookups", {WORK_BOUND_LOOKUPS}},
        {"samples 0, unread", {WORK_SAMPLES_UNREAD}},
        {"samples with density", {WORK_DENSE_SAMPLES}},
        {"cell: voxels made", {WORK_CELL_VOXELS}},
        {"cell: tube tests", {WORK_CELL_TUBES}},
        {"cell: frame tests", {WORK_CELL_FRAMES}},
        {"cell: figure lookups", {WORK_CELL_FIGURE}},
        {"cells proven empty", {WORK_CELLS_PROVEN_EMPTY}},
        {"re-traced pixels", {WORK_RETRACED_PIXELS}},
        {"cells settled whole", {WORK_CELLS_SETTLED}},
        {"samples block-checked", {WORK_BLOCK_CHECKS}},
    };
    std::vector<const char*> columns;
    for (const Pass& p : passes) columns.push_back(p.name);
    columns.push_back("frame");
    // The width of 15 matches the %15llu of the figures below; change them together.
    std::string table = tableHeading("work", columns, 15);
    char cell[64];
    for (const Row& row : rows) {
        std::snprintf(cell, sizeof cell, "%-22s", row.name);
        table += cell;
        unsigned long long frame = 0;
        for (const Pass& p : passes) {
            unsigned long long n = 0;
            for (int k : row.kinds) n += counts[p.index][k];
            frame += n;
            std::snprintf(cell, sizeof cell, " %15llu", n);
            table += cell;
        }
        std::snprintf(cell, sizeof cell, " %15llu\n", frame);
        table += cell;
    }
    return table;
}

// Sets the main render's work in a resolved picture beside that of the exact one; the other passes
// are left out. The share is resolved over exact, so 25 against 200 is 12.5%, and an exact figure
// of 0 shows as 0.0% instead of dividing by zero.
std::string resolveTable(const WorkCounts& resolved, const WorkCounts& exact, size_t pixels) {
    const int pass = WORK_PASS_MAIN_RENDER;
    std::string table;
    char line[160];
    std::snprintf(line, sizeof line, "%-34s %14s %14s %9s\n", "main render, resolved and exact", "resolved", "exact",
                  "share");
    table += line;
    auto row = [&](const char* name, double a, double b) {
        std::snprintf(line, sizeof line, "%-34s %14.0f %14.0f %8.1f%%\n", name, a, b, b > 0 ? 100.0 * a / b : 0.0);
        table += line;
    };
    const MediumWork a = mediumWork(resolved, pass), b = mediumWork(exact, pass);
    row("rays", a.rays, b.rays);
    row("march samples", a.samples, b.samples);
    row("grid steps", a.gridSteps, b.gridSteps);
    row("glow steps", double(resolved[pass][WORK_GLOW_STEPS]), double(exact[pass][WORK_GLOW_STEPS]));
    row("3D reads", a.reads, b.reads);
    row("special functions", a.special, b.special);
    // The second figure here is the picture's pixel count, not the exact run's counter, so the
    // share tells how much of the picture was traced again.
    row("re-traced pixels", double(resolved[pass][WORK_RETRACED_PIXELS]), double(pixels));
    // These milliseconds are estimates worked out from the counts with each GPU model's costs, not
    // times measured on this device.
    for (const gpu_costs::GpuModel* model : {&gpu_costs::kHighEnd, &gpu_costs::kMidRange}) {
        const double ra = estimateFrame(resolved, false, *model).mainRenderMs;
        const double rb = estimateFrame(exact, false, *model).mainRenderMs;
        std::snprintf(line, sizeof line, "%-34s %14.2f %14.2f %8.1f%%\n", (std::string("ms: ") + model->gpuClass).c_str(),
                      ra, rb, rb > 0 ? 100.0 * ra / rb : 0.0);
        table += line;
    }
    return table;
}

// Indexed by the kIdle... constants, so the names must stand in the order of those constants; a
// cause added there needs its name at the same place here.
const char* const kIdleCauseNames[kIdleCauseCount] = {
    "idle: empty medium", "idle: eroded by noise", "idle: eroded by fine", "idle: glow threshold", "idle: unlit light",
    "idle: cell reads of zeros", "idle: shadow unread", "idle: picture discarded"};

// Sorts the 3D reads that had no effect on the picture by cause, for the three passes that read
// the volumes. Where one cause takes in a whole pass, the pass's other causes are left at or set
// back to 0, so that the total in idleTable counts no read twice.
IdleReads idleReads(const WorkCounts& counts) {
    IdleReads idle{};
    const int frameWork[] = {WORK_PASS_CELL, WORK_PASS_VOLUME_TRACE, WORK_PASS_MAIN_RENDER};
    // Every pixel's rendered colour multiplied by 0 (two primary rays a pixel):
    // the passes that make it count whole, and no other cause besides.
    const uint64_t pixels = counts[WORK_PASS_MAIN_RENDER][WORK_PRIMARY_RAYS] / 2;
    // With 2000 primary rays there are 1000 pixels, and only 1000 discarded ones make the whole
    // frame idle. The test for pixels > 0 keeps a frame without counts from matching as 0 == 0.
    if (pixels > 0 && counts[WORK_PASS_COMPOSITE][WORK_DISCARDED_PIXELS] == pixels) {
        for (int p : frameWork) idle[p][kIdlePictureDiscarded] = passReads(counts, p);
        return idle;
    }
    for (int p : frameWork) {
        idle[p][kIdleEmptyMedium] = counts[p][WORK_IDLE_READS_EMPTY_MEDIUM];
        idle[p][kIdleEroded] = counts[p][WORK_IDLE_READS_ERODED];
        idle[p][kIdleErodedFine] = counts[p][WORK_IDLE_READS_ERODED_FINE];
        idle[p][kIdleGlow] = counts[p][WORK_IDLE_READS_GLOW];
        idle[p][kIdleUnlit] = counts[p][WORK_IDLE_READS_UNLIT];
        idle[p][kIdleCellZero] = counts[p][WORK_IDLE_READS_CELL];
    }
    // The shadow volume is read only by the main render; if all its reads
    // there are unlit light terms, nothing the volume trace makes is used.
    const uint64_t shadowRead = counts[WORK_PASS_MAIN_RENDER][WORK_READS_SHADOW];
    // Also true when the main render reads no shadow at all, as 0 equals 0: the shadow volume is
    // unused then as well.
    if (shadowRead == counts[WORK_PASS_MAIN_RENDER][WORK_IDLE_READS_UNLIT]) {
        const uint64_t all = passReads(counts, WORK_PASS_VOLUME_TRACE);
        // Clearing the pass first takes back the reads charged to single causes above, since all
        // of them are now charged to the unread shadow.
        idle[WORK_PASS_VOLUME_TRACE] = {};
        idle[WORK_PASS_VOLUME_TRACE][kIdleShadowUnread] = all;
    }
    return idle;
}

std::string idleTable(const WorkCounts& counts) {
    const IdleReads idle = idleReads(counts);
    static const std::pair<int, const char*> passes[] = {
        {WORK_PASS_CELL, "cell"}, {WORK_PASS_VOLUME_TRACE, "volume trace"}, {WORK_PASS_MAIN_RENDER, "main render"}};
    std::vector<const char*> columns;
    for (const auto& p : passes) columns.push_back(p.second);
    std::string table = tableHeading("idle 3D reads (share)", columns, 23);
    char cell[64];
    // The share is of that pass's own reads, not of the frame's: 30 idle out of 120 print as
    // 25.0%. A pass without reads shows 0.0%.
    auto figure = [&](uint64_t n, int pass) {
        const uint64_t all = passReads(counts, pass);
        std::snprintf(cell, sizeof cell, " %15llu (%5.1f%%)", static_cast<unsigned long long>(n),
                      all ? 100.0 * double(n) / double(all) : 0.0);
        table += cell;
    };
    // Runs one turn more than there are causes; in that last turn the inner loop adds up every
    // cause for the "idle, all" row.
    for (int c = 0; c <= kIdleCauseCount; ++c) {
        std::snprintf(cell, sizeof cell, "%-22s", c < kIdleCauseCount ? kIdleCauseNames[c] : "idle, all");
        table += cell;
        for (const auto& p : passes) {
            uint64_t n = 0;
            for (int k = 0; k < kIdleCauseCount; ++k)
                if (k == c || c == kIdleCauseCount) n += idle[p.first][k];
            figure(n, p.first);
        }
        table += "\n";
    }
    return table;
}

// Checks for timestamps before any mode starts, so --profile on a device without them fails before
// a frame is rendered. The return value is the exit code: done or interrupted, with other failures
// thrown as CaptureError.
int renderCapture(const CaptureOptions& o, CaptureOutputs& outputs, OfflineRenderer& renderer, std::FILE* results) {
    if (o.profile && !renderer.hasTimestamps())
        throw CaptureError("--profile: this device's queue has no timestamps");
    if (o.mode == CaptureMode::Still) return renderStill(o, outputs, renderer, results);
    if (o.mode == CaptureMode::Sequence) return renderSequence(o, outputs, renderer, results);
    if (o.mode == CaptureMode::StepQuality) return renderStepQuality(o, renderer, results);
    return kExitDone;
}
