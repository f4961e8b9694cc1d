/*
 * Settles one setting by timing frames both ways and holds no state of its own: the caller keeps
 * the returned record and passes it to the next call.
 */
#include "app/bound_skips_choice.h"

#include <algorithm>
#include <vector>

bool boundSkipsForNextFrame(const BoundSkipsChoice& c) {
    if (c.decided) return c.on;
    // A tie goes to the skips: counts 0 and 0 give on, 1 and 0 off, 1 and 1 on again.
    return c.withCount <= c.withoutCount;
}

double boundSkipsMedian(const BoundSkipsChoice& c, bool skipsOn) {
    const auto& times = skipsOn ? c.with : c.without;
    const size_t n = size_t(std::min(skipsOn ? c.withCount : c.withoutCount, kBoundSkipsFramesEach));
    if (n == 0) return 0;
    std::vector<double> v(times.begin(), times.begin() + std::ptrdiff_t(n));
    std::sort(v.begin(), v.end());
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

BoundSkipsChoice nextBoundSkipsChoice(const BoundSkipsChoice& choice, int step, bool skipsOn, double seconds) {
    BoundSkipsChoice c = choice;
    c.changed = false;
    if (c.decided) return c;
    if (step != c.step) {
        c = BoundSkipsChoice{};
        c.step = step;
    }
    int& count = skipsOn ? c.withCount : c.withoutCount;
    // A full side drops further times, so the index stays inside the array.
    if (count < kBoundSkipsFramesEach) (skipsOn ? c.with : c.without)[size_t(count++)] = seconds;
    if (c.withCount < kBoundSkipsFramesEach || c.withoutCount < kBoundSkipsFramesEach) return c;
    c.decided = true;
    c.changed = true;
    // Strictly less, so equal medians leave the skips off.
    c.on = boundSkipsMedian(c, true) < boundSkipsMedian(c, false);
    return c;
}
