// The noise floors: for every half-texel stretch of texel coordinates, a value
// no linear read of the repeating noise volume there falls below, whatever a
// driver does within Vulkan's rules (a sixteenth of a texel of movement) and
// the caller's own rounding of which stretch it is in.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "raytracing/medium_bounds.h"
#include "reference.h"

namespace {

constexpr int kSize = NOISE_SIZE;
constexpr int kEntries = NOISE_FLOOR_GRID;
constexpr double kStretch = 1.0 / NOISE_FLOOR_PER_TEXEL;
// How far beyond its stretch a read that looked up an entry may land: Vulkan
// lets a driver move a coordinate by a sixteenth of a texel (it keeps at least
// 4 bits of the fraction), and the caller's rounding of the coordinate adds a
// little (a 64th allowed).
constexpr double kReach = 1.0 / 16.0 + 1.0 / 64.0;

int wrap(int i) { return ((i % kSize) + kSize) % kSize; }

// The exact trilinear interpolation (in bytes) at texel coordinate c, repeating.
double interpolation(const std::vector<uint8_t>& volume, double x, double y, double z) {
    const reference::Volume8 v{kSize, kSize, kSize, volume.data()};
    const reference::vec3 u{float((x + 0.5) / kSize), float((y + 0.5) / kSize), float((z + 0.5) / kSize)};
    return 255.0 * reference::sampleLinear(v, u, reference::Address::Repeat);
}

uint8_t floorOf(const std::vector<uint8_t>& floors, int jx, int jy, int jz) {
    return floors[(size_t(jz) * kEntries + jy) * kEntries + jx];
}

// Noise-like volumes: smooth lumps with sharp single-texel spikes and holes,
// so that a floor that leaves out a texel or a wrap shows.
std::vector<uint8_t> testVolume(unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> v(size_t(kSize) * kSize * kSize);
    for (int z = 0; z < kSize; ++z)
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                const double s = std::sin(x * 0.31 + seed) * std::cos(y * 0.23) * std::sin(z * 0.17 + 1.0);
                v[(size_t(z) * kSize + y) * kSize + x] = uint8_t(std::clamp(128.0 + 110.0 * s, 0.0, 255.0));
            }
    std::uniform_int_distribution<size_t> anywhere(0, v.size() - 1);
    for (int n = 0; n < 200000; ++n) v[anywhere(random)] = (n % 2) ? 255 : 0;
    return v;
}

} // namespace

// At the ends of each entry's stretch moved out by the margin, on the whole
// numbers inside it and at points between, including the entries at the
// volume's faces whose reads wrap round: the interpolation never falls below
// the floor.
TEST(NoiseFloors, NoReadADriverMayMakeInAStretchFallsBelowItsFloor) {
    const std::vector<uint8_t> volume = testVolume(3);
    const std::vector<uint8_t> floors = noiseFloors(volume.data());
    ASSERT_EQ(floors.size(), kNoiseFloorEntries);
    // Along each axis, where in a stretch [j, j + 1) / 2 a read may land,
    // widened by the margin: its ends, its middle, the whole number inside.
    const double placesInStretch[] = {-kReach,        -kReach / 2, 0.0, 0.25 * kStretch,
                                      0.5 * kStretch, kStretch,    kStretch + kReach};
    std::mt19937 random(11);
    std::uniform_int_distribution<int> anyEntry(0, kEntries - 1);
    const int faces[] = {0, 1, kEntries - 2, kEntries - 1};
    size_t checked = 0, below = 0;
    for (int n = 0; n < 40000; ++n) {
        int j[3];
        double c[3];
        for (int a = 0; a < 3; ++a) {
            j[a] = n % 4 == 0 ? faces[random() % 4] : anyEntry(random);
            c[a] = j[a] * kStretch + placesInStretch[random() % std::size(placesInStretch)];
            // The whole number inside the stretch, where the interpolation bends.
            if (random() % 4 == 0) c[a] = std::ceil(j[a] * kStretch - kReach);
        }
        const double read = interpolation(volume, c[0], c[1], c[2]);
        const uint8_t floor = floorOf(floors, j[0], j[1], j[2]);
        below += read < floor;
        ++checked;
        if (read < floor && below < 5)
            ADD_FAILURE() << "entry (" << j[0] << ", " << j[1] << ", " << j[2] << ") floor " << int(floor)
                          << ", a read at (" << c[0] << ", " << c[1] << ", " << c[2] << ") gives " << read;
    }
    EXPECT_EQ(below, 0u) << "of " << checked;
}

// The floors are of the reads, not of the texels: mostly above the least of
// the texels an entry's reads weight, and never below it by more than the step the
// rounding down takes.
TEST(NoiseFloors, FloorsAreTheReadsNotJustTheLeastTexel) {
    const std::vector<uint8_t> volume = testVolume(5);
    const std::vector<uint8_t> floors = noiseFloors(volume.data());
    size_t above = 0, belowTexels = 0, entries = 0;
    for (int jz = 0; jz < kEntries; jz += 3)
        for (int jy = 0; jy < kEntries; jy += 5)
            for (int jx = 0; jx < kEntries; ++jx) {
                // The texels any read in the entry's widened stretch weights.
                const int j[3] = {jx, jy, jz};
                int first[3], last[3];
                for (int a = 0; a < 3; ++a) {
                    first[a] = int(std::floor(j[a] * kStretch - kReach));
                    last[a] = int(std::floor((j[a] + 1) * kStretch + kReach)) + 1;
                }
                int least = 255;
                for (int z = first[2]; z <= last[2]; ++z)
                    for (int y = first[1]; y <= last[1]; ++y)
                        for (int x = first[0]; x <= last[0]; ++x)
                            least = std::min<int>(least, volume[(size_t(wrap(z)) * kSize + wrap(y)) * kSize + wrap(x)]);
                const int floor = floorOf(floors, jx, jy, jz);
                above += floor > least;
                belowTexels += floor < least - 1;
                ++entries;
            }
    EXPECT_EQ(belowTexels, 0u);
    EXPECT_GT(above, entries / 2);
}

// The window minima that settle a whole block of voxels: at random entries and
// at every entry whose window wraps round a face, each is exactly the least of
// its window's floors, counted out one by one, for both windows the blocks use.
// The floors are random bytes with rare low ones, so that a window one entry
// short or long, or one that does not wrap, picks a different least.
TEST(NoiseFloors, WindowMinimaAreTheLeastOfEveryFloorInTheirWindow) {
    std::mt19937 random(11);
    std::vector<uint8_t> floors(size_t(kEntries) * kEntries * kEntries);
    std::uniform_int_distribution<int> high(100, 255);
    std::uniform_int_distribution<size_t> anywhere(0, floors.size() - 1);
    for (uint8_t& f : floors) f = uint8_t(high(random));
    for (int n = 0; n < 40000; ++n) floors[anywhere(random)] = uint8_t(n % 100);

    std::uniform_int_distribution<int> anyEntry(0, kEntries - 1);
    for (int window : {NOISE_WINDOW_COARSE, NOISE_WINDOW_FINE}) {
        SCOPED_TRACE("window " + std::to_string(window));
        const std::vector<uint8_t> minima = noiseFloorWindowMinima(floors, window);
        ASSERT_EQ(minima.size(), floors.size());
        std::vector<std::array<int, 3>> entries;
        for (int n = 0; n < 20000; ++n) entries.push_back({anyEntry(random), anyEntry(random), anyEntry(random)});
        for (int n = 0; n < 2000; ++n) // windows that wrap on one axis or all three
            entries.push_back({kEntries - 1 - n % window, n % 3 ? anyEntry(random) : kEntries - 2, anyEntry(random)});
        size_t wrong = 0, belowTheFirst = 0;
        for (const auto& j : entries) {
            uint8_t least = 255;
            for (int dz = 0; dz < window; ++dz)
                for (int dy = 0; dy < window; ++dy)
                    for (int dx = 0; dx < window; ++dx)
                        least = std::min(least, floorOf(floors, (j[0] + dx) % kEntries, (j[1] + dy) % kEntries,
                                                        (j[2] + dz) % kEntries));
            const uint8_t got = minima[(size_t(j[2]) * kEntries + j[1]) * kEntries + j[0]];
            if (got != least && wrong++ < 5)
                ADD_FAILURE() << "entry (" << j[0] << ", " << j[1] << ", " << j[2] << "): " << int(got) << ", least "
                              << int(least);
            belowTheFirst += least < floorOf(floors, j[0], j[1], j[2]);
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_GT(belowTheFirst, entries.size() / 4) << "too few windows whose least is not their first entry";
    }
}
