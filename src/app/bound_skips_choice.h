// Whether the demo's frames skip the reads their bounds show idle
// (FrameUniforms::boundSkips). The picture is the same to the byte either way;
// whether the skips pay is a question of speed on the viewer's GPU (the bound
// lookups' addressing against the reads they save), so the demo measures it:
// frames alternate with and without the skips at one picture step until each
// way has kBoundSkipsFramesEach of them, and the faster by its median stays.
// A pure function of the measured times; the ladder asks it.
#pragma once

#include <array>

inline constexpr int kBoundSkipsFramesEach = 4;

struct BoundSkipsChoice {
    bool decided = false;
    bool on = false;      // once decided: the setting kept
    bool changed = false; // this call decided
    int step = -1;        // the picture step of the frames compared; -1: none yet
    std::array<double, kBoundSkipsFramesEach> with{}, without{}; // their times, seconds
    int withCount = 0, withoutCount = 0;
};

// The setting of the next frame recorded: the one kept, or while measuring,
// the one with fewer frames measured (with the skips first).
bool boundSkipsForNextFrame(const BoundSkipsChoice& choice);

// The choice after one more measured frame: its step, its setting, its time.
// A frame of another step than the frames compared so far starts the
// comparison again at its step (the skips' worth follows the picture's size
// and way). Once decided, nothing changes.
BoundSkipsChoice nextBoundSkipsChoice(const BoundSkipsChoice& choice, int step, bool skipsOn, double seconds);

// The median time of the frames measured with (true) or without the skips; 0 for none.
double boundSkipsMedian(const BoundSkipsChoice& choice, bool skipsOn);
