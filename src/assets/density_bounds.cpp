#include "assets/density_bounds.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kSize = 512;
constexpr int kVoxelsPerCell = 8;

// The cell pass reads the density volume at ((p.x, p.y, 1 - p.z) - 0.5) * 0.8
// + (0.6, 0.5, 0.3), p = v / 512 the voxel's lower corner; texel coordinate =
// that times 512, less 0.5. Affine in each voxel index, so a cell's extremes
// are its first and last voxel.
double texelCoordinate(int axis, int voxel) {
    const double p = voxel / double(kSize);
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
