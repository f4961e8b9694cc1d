// The three opaque overlay pictures: a grey participating medium lit by a point
// light, ray-marched once per eye and combined into a red/cyan anaglyph, like the
// demo's own picture. Rendered at reduced resolution (the medium is soft) and
// enlarged, with a little grain at full resolution.
#include <algorithm>
#include <cmath>

#include "noise.h"
#include "pictures.h"
#include "vec3.h"

namespace assetgen {
namespace {

// The medium is rendered at a third of the overlay's resolution and enlarged.
constexpr int kScale = 3;

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
float smoothstep(float a, float b, float x) {
    const float t = clamp01((x - a) / (b - a));
    return t * t * (3.0f - 2.0f * t);
}

struct Scene {
    V3 camera;
    float pitch;       // radians, positive looks up
    float focus;       // distance of zero parallax
    V3 light;
    float lightPower;
    float glowPower;   // the light's own halo, seen through the medium
    float nearT, farT;
    int steps;
    int shadowSamples;
    float exposure;
    float eyeSeparation;     // wider for distant scenes, so that the red/cyan split shows
    float (*density)(V3 p);  // extinction at p
};

// Fractal noise baked into a grid over the scene's region (x -10..10, y -3..7,
// z 0..20) and read back trilinearly: far cheaper than evaluating it per sample.
class NoiseGrid {
public:
    NoiseGrid(float scaleXz, float scaleY, int octaves, std::uint32_t seed) : v_(std::size_t(kNx) * kNy * kNz) {
        for (int z = 0; z < kNz; ++z)
            for (int y = 0; y < kNy; ++y)
                for (int x = 0; x < kNx; ++x) {
                    const V3 p = {kLo.x + float(x) * kCell, kLo.y + float(y) * kCell, kLo.z + float(z) * kCell};
                    v_[index(x, y, z)] = noise::fbm3(p.x * scaleXz, p.y * scaleY, p.z * scaleXz, octaves, seed);
                }
    }
    float operator()(V3 p) const {
        const float fx = std::clamp((p.x - kLo.x) / kCell, 0.0f, float(kNx - 1) - 0.001f);
        const float fy = std::clamp((p.y - kLo.y) / kCell, 0.0f, float(kNy - 1) - 0.001f);
        const float fz = std::clamp((p.z - kLo.z) / kCell, 0.0f, float(kNz - 1) - 0.001f);
        const int x = int(fx), y = int(fy), z = int(fz);
        const float tx = fx - float(x), ty = fy - float(y), tz = fz - float(z);
        auto lerp = [](float a, float b, float t) { return a + (b - a) * t; };
        auto row = [&](int yy, int zz) { return lerp(v_[index(x, yy, zz)], v_[index(x + 1, yy, zz)], tx); };
        return lerp(lerp(row(y, z), row(y + 1, z), ty), lerp(row(y, z + 1), row(y + 1, z + 1), ty), tz);
    }

private:
    static constexpr int kNx = 101, kNy = 51, kNz = 101;
    static constexpr float kCell = 0.2f;
    static constexpr V3 kLo = {-10.0f, -3.0f, 0.0f};
    static std::size_t index(int x, int y, int z) { return (std::size_t(z) * kNy + std::size_t(y)) * kNx + std::size_t(x); }
    std::vector<float> v_;
};

const NoiseGrid& fogNoise() {
    static const NoiseGrid grid(0.9f, 1.2f, 3, 11u);
    return grid;
}
const NoiseGrid& hazeNoise() {
    static const NoiseGrid grid(0.45f, 0.45f, 3, 23u);
    return grid;
}

// Ground fog under a low light: the morning of the melodic section.
float fogBank(V3 p) {
    const float layer = smoothstep(1.6f, -0.4f, p.y);
    const float n = fogNoise()(p);
    const float clouds = std::max(0.0f, n - 0.42f) * 3.2f * smoothstep(4.5f, 2.5f, std::abs(p.y - 2.6f));
    return std::max(0.0f, n - 0.3f) * 2.6f * layer + 0.5f * clouds + 0.02f;
}

// A grove of upright tubes in thin haze, lit from behind: shafts of light.
float tubeGrove(V3 p) {
    float d = 0.03f + 0.18f * std::max(0.0f, hazeNoise()(p) - 0.4f);
    // Rows of tubes 2.2 apart in z, 1.15 apart in x: only the nearest row and its
    // three nearest tubes can reach p.
    const int j = int(std::lround((p.z - 3.5f) / 2.2f));
    if (j < 0 || j > 3) return d;
    const float cz = 3.5f + float(j) * 2.2f;
    const float offset = 0.45f * float(j % 2);
    const int centre = int(std::lround((p.x - offset) / 1.15f));
    for (int i = std::max(-4, centre - 1); i <= std::min(4, centre + 1); ++i) {
        if (std::abs(p.x - float(i) * 1.15f - offset) > 0.7f) continue;  // beyond sway + radius
        const float cx = float(i) * 1.15f + offset + 0.25f * std::sin(p.y * 1.3f + float(i * 3 + j));
        const float r = 0.26f + 0.06f * float((i + j + 8) % 3);
        const float dist = std::hypot(p.x - cx, p.z - cz);
        d += 5.0f * smoothstep(r, r * 0.3f, dist);
    }
    return d;
}

// Square frames stacked into the distance under a light high above.
float frameStack(V3 p) {
    float d = 0.025f + 0.25f * std::max(0.0f, hazeNoise()(p * 1.1f) - 0.45f);
    const int k = int(std::lround((p.z - 3.0f) / 1.6f));
    if (k < 0 || k > 6) return d;
    const float dz = std::abs(p.z - (3.0f + 1.6f * float(k)));
    if (dz > 0.3f) return d;
    const float a = 0.22f * float(k);
    const float x = p.x * std::cos(a) + (p.y - 0.4f) * std::sin(a);
    const float y = -p.x * std::sin(a) + (p.y - 0.4f) * std::cos(a);
    const float half = 1.1f + 0.25f * float(k);
    const float edge = std::max(std::abs(x), std::abs(y));
    const float ring = smoothstep(0.16f, 0.05f, std::abs(edge - half));
    return d + 4.0f * ring * smoothstep(0.3f, 0.1f, dz);
}

const Scene& sceneFor(int k) {
    static const Scene scenes[3] = {
        {{0.0f, 0.7f, 0.0f}, -0.05f, 6.0f, {1.2f, 0.5f, 9.0f}, 11.0f, 0.35f, 0.5f, 16.0f, 48, 2, 1.5f, 0.45f, fogBank},
        {{0.0f, 0.9f, 0.0f}, 0.02f, 7.0f, {0.3f, 1.6f, 13.0f}, 16.0f, 0.5f, 0.5f, 16.0f, 56, 2, 1.2f, 0.09f, tubeGrove},
        {{0.0f, 0.2f, 0.0f}, 0.16f, 6.0f, {0.0f, 2.6f, 11.0f}, 14.0f, 0.45f, 0.5f, 16.0f, 56, 2, 1.2f, 0.12f, frameStack},
    };
    return scenes[k];
}

// Grey level seen along one ray: in-scattered light plus the light's halo.
float radiance(const Scene& s, V3 origin, V3 dir, float jitter) {
    const float dt = (s.farT - s.nearT) / float(s.steps);
    float transmittance = 1.0f, light = 0.0f;
    for (int i = 0; i < s.steps; ++i) {
        const float t = s.nearT + (float(i) + jitter) * dt;
        const V3 p = origin + dir * t;
        const float sigma = s.density(p);
        if (sigma <= 0.0f) continue;
        const V3 toLight = s.light - p;
        const float r = length(toLight);
        float optical = 0.0f;
        for (int j = 1; j <= s.shadowSamples; ++j)
            optical += s.density(p + toLight * (float(j) / float(s.shadowSamples + 1)));
        optical *= r / float(s.shadowSamples + 1);
        const float incoming = s.lightPower / (1.0f + 0.35f * r * r) * std::exp(-0.9f * optical);
        const float absorb = std::exp(-sigma * 0.55f * dt);
        light += transmittance * (1.0f - absorb) * incoming / 0.55f;
        transmittance *= absorb;
        if (transmittance < 0.01f) break;
    }
    const V3 toLight = normalize(s.light - origin);
    const float angle = std::acos(std::clamp(dot(toLight, dir), -1.0f, 1.0f));
    const float halo = s.glowPower / (0.002f + angle * angle * 40.0f);
    return light + halo * transmittance * 0.01f + 0.015f;
}

// 3 x 3 average: evens out the sampling jitter of neighbouring rays.
void soften(std::vector<float>& img, int w, int h) {
    const std::vector<float> src = img;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float sum = 0.0f;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    sum += src[std::size_t(std::clamp(y + dy, 0, h - 1)) * std::size_t(w) +
                               std::size_t(std::clamp(x + dx, 0, w - 1))];
            img[std::size_t(y) * std::size_t(w) + std::size_t(x)] = sum / 9.0f;
        }
}

}  // namespace

raster::Picture renderPicture(int index) {
    using raster::H;
    using raster::W;
    const Scene& s = sceneFor(index);
    const int w = W / kScale, h = H / kScale;
    std::vector<float> left(std::size_t(w) * h), right(std::size_t(w) * h);
    const float eye = s.eyeSeparation;
    const float cp = std::cos(s.pitch), sp = std::sin(s.pitch);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float u = (float(x) + 0.5f - 0.5f * float(w)) / float(h) * 1.1f;
            const float v = (0.5f * float(h) - float(y) - 0.5f) / float(h) * 1.1f;
            const float jitter = noise::lattice(x, y, index, 5u);
            for (int e = 0; e < 2; ++e) {
                const float ex = e == 0 ? -eye : eye;
                // Parallel eyes with the image shifted so that the focus distance
                // shows no parallax.
                V3 d = normalize({u - ex / s.focus, v, 1.0f});
                d = {d.x, d.y * cp + d.z * sp, -d.y * sp + d.z * cp};
                const V3 o = s.camera + V3{ex, 0.0f, 0.0f};
                (e == 0 ? left : right)[std::size_t(y) * w + std::size_t(x)] = radiance(s, o, d, jitter);
            }
        }
    }
    soften(left, w, h);
    soften(right, w, h);
    raster::Picture p;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            // Bilinear enlargement from the half-resolution render.
            const float fx = std::clamp((float(x) + 0.5f) / kScale - 0.5f, 0.0f, float(w - 1));
            const float fy = std::clamp((float(y) + 0.5f) / kScale - 0.5f, 0.0f, float(h - 1));
            const int x0 = int(fx), y0 = int(fy);
            const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
            const float tx = fx - float(x0), ty = fy - float(y0);
            auto sample = [&](const std::vector<float>& img) {
                auto at = [&](int xx, int yy) { return img[std::size_t(yy) * w + std::size_t(xx)]; };
                return (at(x0, y0) * (1 - tx) + at(x1, y0) * tx) * (1 - ty) +
                       (at(x0, y1) * (1 - tx) + at(x1, y1) * tx) * ty;
            };
            const float nx = (float(x) - 0.5f * W) / float(W), ny = (float(y) - 0.5f * H) / float(H);
            const float vignette = 1.0f - 0.55f * (nx * nx + ny * ny) * 2.0f;
            const float grain = (noise::lattice(x, y, index, 77u) - 0.5f) * (3.0f / 255.0f);
            auto tone = [&](float radianceValue) {
                return clamp01((1.0f - std::exp(-radianceValue * s.exposure)) * vignette + grain);
            };
            const float l = tone(sample(left)), r = tone(sample(right));
            const std::size_t i = std::size_t(y) * W + std::size_t(x);
            p.r[i] = l;
            p.g[i] = 0.9f * r;
            p.b[i] = r;
            p.a[i] = 1.0f;
        }
    }
    return p;
}

}  // namespace assetgen
