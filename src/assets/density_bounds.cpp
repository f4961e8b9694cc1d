#include "assets/density_bounds.h"

#include <algorithm>
#include <bitset>
#include <cmath>

namespace {

constexpr int kSize = 512;
// The footprints are right only while kSize is kVoxelsPerCell times CELL_GRID: 512 = 8 x 64.
constexpr int kVoxelsPerCell = 8;

// The cell pass reads the density volume at ((p.x, p.y, 1 - p.z) - 0.5) * 0.8
// + (0.6, 0.5, 0.3), p = v / 512 the voxel's lower corner; texel coordinate =
// that times 512, less 0.5. Affine in each voxel index, so a cell's extremes
// are its first and last voxel.
double texelCoordinate(int axis, int voxel) {
    const double p = voxel / double(kSize);
    // z runs backwards: voxel 0 lands at 357.9 and voxel 7 at 352.3, whereas on x they land at
    // 101.9 and 107.5.
    const double q = axis == 2 ? 1.0 - p : p;
    const double offset[3] = {0.6, 0.5, 0.3};
    return ((q - 0.5) * 0.8 + offset[axis]) * kSize - 0.5;
}

// The texels a cell's reads may weight along one axis, the reads moved by up
// to `shift` texels either way.
TexelRange cellFootprint(int axis, int cell, double shift = 0.0) {
    const double a = texelCoordinate(axis, kVoxelsPerCell * cell);
    const double b = texelCoordinate(axis, kVoxelsPerCell * cell + kVoxelsPerCell - 1);
    return filterFootprint(std::min(a, b) - shift, std::max(a, b) + shift, kSize);
}

} // namespace

TexelRange filterFootprint(double lo, double hi, int size) {
    const int first = int(std::floor(lo - kFootprintMargin));
    const int last = int(std::floor(hi + kFootprintMargin)) + 1;
    return {std::clamp(first, 0, size - 1), std::clamp(last, 0, size - 1)};
}

std::vector<uint32_t> densityFreeCells(const uint8_t* density) {
    // Per (x, z) column, which heights hold a non-zero texel (a bit per y),
    // and whether any does.
    constexpr int kWords = kSize / 64;
    std::vector<uint64_t> heights(size_t(kSize) * kSize * kWords, 0);
    std::vector<uint8_t> columnUsed(size_t(kSize) * kSize, 0);
    for (int z = 0; z < kSize; ++z)
        for (int y = 0; y < kSize; ++y) {
            const uint8_t* row = density + (size_t(z) * kSize + y) * kSize;
            for (int x = 0; x < kSize; ++x)
                if (row[x] != 0) {
                    const size_t column = size_t(z) * kSize + x;
                    heights[column * kWords + y / 64] |= uint64_t(1) << (y % 64);
                    columnUsed[column] = 1;
                }
        }

    const int cells = CELL_GRID;
    std::vector<uint32_t> flags(size_t(cells) * cells * cells, 0);
    std::vector<TexelRange> rangeX(cells), rangeY(cells), rangeZ(cells), rangeWobbleY(cells);
    for (int c = 0; c < cells; ++c) {
        rangeX[c] = cellFootprint(0, c);
        rangeY[c] = cellFootprint(1, c);
        rangeZ[c] = cellFootprint(2, c);
        rangeWobbleY[c] = cellFootprint(1, c, kWobbleTexels);
    }
    auto heightsUsed = [&](size_t column, TexelRange y) {
        for (int h = y.first; h <= y.last; ++h)
            if (heights[column * kWords + h / 64] >> (h % 64) & 1) return true;
        return false;
    };
    for (int k = 0; k < cells; ++k)
        for (int i = 0; i < cells; ++i) {
            bool anyColumn = false;
            for (int z = rangeZ[k].first; z <= rangeZ[k].last && !anyColumn; ++z)
                for (int x = rangeX[i].first; x <= rangeX[i].last && !anyColumn; ++x)
                    anyColumn = columnUsed[size_t(z) * kSize + x] != 0;
            for (int j = 0; j < cells; ++j) {
                uint32_t flag =
                    anyColumn ? 0u : uint32_t(CELL_DENSITY_FREE | CELL_DENSITY_FREE_ANY_Y | CELL_DENSITY_FREE_WOBBLE);
                if (anyColumn) {
                    auto usedWithin = [&](TexelRange y) {
                        for (int z = rangeZ[k].first; z <= rangeZ[k].last; ++z)
                            for (int x = rangeX[i].first; x <= rangeX[i].last; ++x)
                                if (heightsUsed(size_t(z) * kSize + x, y)) return true;
                        return false;
                    };
                    if (!usedWithin(rangeWobbleY[j])) flag = CELL_DENSITY_FREE | CELL_DENSITY_FREE_WOBBLE;
                    else if (!usedWithin(rangeY[j])) flag = CELL_DENSITY_FREE;
                }
                flags[i + size_t(cells) * j + size_t(cells) * cells * k] = flag;
            }
        }
    return flags;
}

namespace {

// A set of texels along one axis of the figure, one bit each.
using FigureTexels = std::bitset<kFigureSize>;

struct Interval {
    double lo, hi;
};

// The figure's coordinate of voxel v along one axis, as the cell pass
// computes it: fma(p - 0.5, 5.5555553, 0.5), then + 0.464 along y.
double figureCoordinate(int axis, int v) {
    const float p = float(v) * 0.001953125f;
    const float c = std::fmaf(p - 0.5f, 5.5555553f, 0.5f);
    return double(axis == 1 ? c + 0.464f : c);
}

// Adds the texels a lookup anywhere in [lo, hi] may weight, those of its part
// within [0, 1] (the figure is read only there).
void addLookups(FigureTexels& texels, Interval c) {
    const double lo = std::max(c.lo, 0.0), hi = std::min(c.hi, 1.0);
    if (lo > hi) return;
    const TexelRange r = filterFootprint(lo * kFigureSize - 0.5, hi * kFigureSize - 0.5, kFigureSize);
    for (int t = r.first; t <= r.last; ++t) texels.set(size_t(t));
}

// Adds the texels of lookups at floorMod(|c|, 1) for c in [lo, hi] (narrower
// than 1): one interval, or two where it crosses a whole number (the values
// just below it land near 1, those above near 0).
void addWrappedLookups(FigureTexels& texels, Interval c) {
    Interval a = c.lo >= 0.0 ? c : c.hi <= 0.0 ? Interval{-c.hi, -c.lo} : Interval{0.0, std::max(-c.lo, c.hi)};
    const double first = std::floor(a.lo), last = std::floor(a.hi);
    if (first == last) {
        addLookups(texels, {a.lo - first, a.hi - first});
    } else {
        addLookups(texels, {a.lo - first, 1.0});
        addLookups(texels, {0.0, a.hi - last});
    }
}

// What the lookups of one cell's voxels may touch along one axis.
struct FigureAxis {
    FigureTexels central; // the central figure's lookups (coordinate within [0, 1])
    FigureTexels copies;  // a copy's, after its shift (y) and floorMod(|c|, 1)
    bool outside = false; // some voxel's coordinate may lie outside [0, 1]: a copy's
};

FigureAxis figureAxis(int axis, int cell) {
    FigureAxis result;
    for (int v = kVoxelsPerCell * cell; v < kVoxelsPerCell * (cell + 1); ++v) {
        const double c = figureCoordinate(axis, v);
        const Interval around{c - kFigureCoordinateMargin, c + kFigureCoordinateMargin};
        addLookups(result.central, around);
        result.outside = result.outside || around.lo < 0.0 || around.hi > 1.0;
        if (axis == 1) {
            // A copy reads only where its shifted height lies within [0, 1].
            const Interval shifted{around.lo + 0.01, around.hi + 0.01};
            if (shifted.hi >= 0.0 && shifted.lo <= 1.0)
                addWrappedLookups(result.copies, {std::max(shifted.lo, 0.0), std::min(shifted.hi, 1.0)});
        } else {
            addWrappedLookups(result.copies, around);
        }
    }
    return result;
}

// The runs of consecutive texels of a set.
std::vector<TexelRange> runsOf(const FigureTexels& texels) {
    std::vector<TexelRange> runs;
    for (int t = 0; t < kFigureSize; ++t) {
        if (!texels.test(size_t(t))) continue;
        if (!runs.empty() && runs.back().last == t - 1) runs.back().last = t;
        else runs.push_back({t, t});
    }
    return runs;
}

// Counts of non-zero texels of one pose below each corner, for box queries.
class NonZeroCounts {
  public:
    explicit NonZeroCounts(const uint8_t* volume) : counts_(size_t(kSide) * kSide * kSide, 0) {
        for (int z = 0; z < kFigureSize; ++z)
            for (int y = 0; y < kFigureSize; ++y)
                for (int x = 0; x < kFigureSize; ++x) {
                    const uint32_t own =
                        volume[x + size_t(kFigureSize) * (y + size_t(kFigureSize) * z)] != 0 ? 1u : 0u;
                    at(x + 1, y + 1, z + 1) = own + at(x, y + 1, z + 1) + at(x + 1, y, z + 1) +
                                              at(x + 1, y + 1, z) - at(x, y, z + 1) - at(x, y + 1, z) -
                                              at(x + 1, y, z) + at(x, y, z);
                }
    }
    bool anyWithin(TexelRange x, TexelRange y, TexelRange z) const {
        const int x0 = x.first, x1 = x.last + 1, y0 = y.first, y1 = y.last + 1, z0 = z.first, z1 = z.last + 1;
        const int64_t n = int64_t(get(x1, y1, z1)) - get(x0, y1, z1) - get(x1, y0, z1) - get(x1, y1, z0) +
                          get(x0, y0, z1) + get(x0, y1, z0) + get(x1, y0, z0) - get(x0, y0, z0);
        return n > 0;
    }

  private:
    static constexpr int kSide = kFigureSize + 1;
    uint32_t& at(int x, int y, int z) { return counts_[x + size_t(kSide) * (y + size_t(kSide) * z)]; }
    uint32_t get(int x, int y, int z) const { return counts_[x + size_t(kSide) * (y + size_t(kSide) * z)]; }
    std::vector<uint32_t> counts_;
};

bool anyWithinRuns(const NonZeroCounts& counts, const std::vector<TexelRange>& xs, const std::vector<TexelRange>& ys,
                   const std::vector<TexelRange>& zs) {
    for (const TexelRange& x : xs)
        for (const TexelRange& y : ys)
            for (const TexelRange& z : zs)
                if (counts.anyWithin(x, y, z)) return true;
    return false;
}

} // namespace

std::vector<uint32_t> figureFreeCells(const std::vector<const uint8_t*>& poses) {
    const int cells = CELL_GRID;
    // The figure's coordinate grows alike along x and z: one table serves both.
    std::vector<FigureAxis> across(cells), up(cells);
    for (int c = 0; c < cells; ++c) {
        across[c] = figureAxis(0, c);
        up[c] = figureAxis(1, c);
    }
    struct AxisRuns {
        std::vector<TexelRange> central, copies;
    };
    std::vector<AxisRuns> acrossRuns(cells), upRuns(cells);
    for (int c = 0; c < cells; ++c) {
        acrossRuns[c] = {runsOf(across[c].central), runsOf(across[c].copies)};
        upRuns[c] = {runsOf(up[c].central), runsOf(up[c].copies)};
    }
    std::vector<uint32_t> flags(size_t(cells) * cells * cells, 0);
    for (size_t f = 0; f < poses.size() && f < size_t(HEIGHTFIELD_COUNT); ++f) {
        const NonZeroCounts counts(poses[f]);
        for (int k = 0; k < cells; ++k)
            for (int j = 0; j < cells; ++j)
                for (int i = 0; i < cells; ++i) {
                    // The central figure's lookups, then a copy's wherever a
                    // voxel may lie outside the central figure in x or z.
                    bool reads = anyWithinRuns(counts, acrossRuns[i].central, upRuns[j].central, acrossRuns[k].central);
                    if (!reads && (across[i].outside || across[k].outside))
                        reads = anyWithinRuns(counts, acrossRuns[i].copies, upRuns[j].copies, acrossRuns[k].copies);
                    if (!reads) flags[i + size_t(cells) * j + size_t(cells) * cells * k] |= 1u << (CELL_FIGURE_FREE_FIRST + f);
                }
    }
    return flags;
}
