// The main render's picture of one pixel, shared by the exact main render and
// the resolve passes: the eyes' rays, the sky dome, the mirror floor, the timed
// backdrops, the medium along the rays and the light's glow, merged into a
// tone-mapped red/cyan pair. A program includes common.glsl, medium_march.glsl
// and cell_walk.glsl first, with the USES_* names the main render uses, and
// enables GL_EXT_control_flow_attributes (loops the compiler must keep).
#ifndef PENUMBRA_MAIN_RENDER_GLSL
#define PENUMBRA_MAIN_RENDER_GLSL

layout(location = 0) rayPayloadEXT RadiancePayload payload;

const vec3 DOME_CENTRE = vec3(0.0, -50.0, 0.0);
const float DOME_RADIUS_SQUARED = 3.6e9;  // radius 60000; the camera is always inside
const float FLOOR_HEIGHT = -70.0;
const float FAR_DISTANCE = 10000.0;       // scene length without floor or dome, and reflection length
const float SKY_LEVEL = 0.14;
const vec3 REFLECTION_TINT = vec3(0.4, 0.5, 0.4);
const float GLOW_STEPS_PER_UNIT = 0.3265306;
const int GLOW_MAX_STEPS = 128;
const float GLOW_THRESHOLD = 0.4;
const float GLOW_DENSITY_SCALE = 1.6666666;
const float GLOW_SCALE = 0.012;

// Far intersection of the ray with the sky dome; the dome is hit when it is > 0.
precise float skyDomeDistance(vec3 o, vec3 d) {
    precise vec3 oc = o - DOME_CENTRE;
    precise float a = dot(d, d);
    precise float b = 2.0 * dot(d, oc);
    precise float c = dot(oc, oc) - DOME_RADIUS_SQUARED;
    return (sqrt(b * b - 4.0 * a * c) - b) / (2.0 * a);
}

// Grey cloud value at a dome point: two drifting scales of the tiling noise.
// The coordinates leave [0, 1]; the noise sampler repeats.
precise float skyCloud(vec3 P, float t) {
    precise vec3 Q = P + vec3(0.0, 10.0 * t, 0.0);
    precise vec3 coarse = Q * 1e-6 + vec3(0.0, -0.03 * t, 0.04 * t);
    precise vec3 fine = Q * 2e-5 + vec3(0.0, -0.06 * t, 0.0);
    COUNT_WORK_ITEMS(WORK_READS_NOISE, 2);
    float c1 = textureLod(volumeSamplers[SLOT_NOISE], coarse, 0.0).r;
    float c2 = textureLod(volumeSamplers[SLOT_NOISE], fine, 0.0).r;
    return c1 + 0.5 * c2;
}

// Sky seen along a ray: the cloud grey where the dome is hit, else black.
precise float skyAlong(vec3 o, vec3 d, float tDome, float t) {
    precise vec3 domePoint = o + d * tDome;
    return tDome > 0.0 ? SKY_LEVEL * skyCloud(domePoint, t) : 0.0;
}

// Grey of the medium along a traced ray: at least the ambient floor, blended
// from flat ambient towards the lit value by the lighting level.
precise float mediumShade(RadiancePayload p) {
    precise float ambientFloor = 0.05 * scene.volumeAmbient;
    return 2.0 * blend(ambientFloor, max(p.inScattered, ambientFloor), scene.volumeLighting);
}

// One ray through the medium cells: traced, where the render any-hit program
// fills the payload, or walked front to back with the same march, where the
// first cell that makes the ray opaque ends it as an accepted hit would.
RadiancePayload traceMedium(vec3 origin, vec3 direction, float tMax) {
    if (frame.cellWay == CELL_WAY_WALK) {
        precise float x = 0.0;
        precise float y = 1.0;
        CellWalk walk = beginCellWalk(origin, direction, tMax);
        float tEnter;
        float tExit;
        while (nextOccupiedCell(walk, tEnter, tExit)) {
            if (radianceCellMarch(tEnter, tExit, origin, direction, walk.reportedCell, x, y)) {
                y = 0.0;
                break;
            }
        }
        return RadiancePayload(x, y);
    }
    payload.inScattered = 0.0;
    payload.transmittance = 1.0;
    traceRayEXT(sceneTlas, gl_RayFlagsNoneEXT, 0xFF, 0, 0, 0, origin, 0.0, direction, tMax, 0);
    return payload;
}

// Additive glow: marches the part of the ray inside the light's box (the shadow
// volume's box) that lies before the scene distance.
precise float lightGlow(vec3 o, vec3 d, float tScene) {
    vec3 L = scene.lightPosition;
    float tEntry;
    float tExit;
    if (!rayBoxInterval(o, d, L - vec3(140.0), L + vec3(140.0), tEntry, tExit)) {
        return 0.0;
    }
    precise float tEnd = min(tExit, tScene);
    precise float len = tEnd - tEntry;

    // Truncation towards zero: a negative or too short stretch gives no steps.
    int n = min(int(len * GLOW_STEPS_PER_UNIT), GLOW_MAX_STEPS);
    if (n <= 0) {
        return 0.0;
    }
    precise float dt = len / float(n);
    precise vec3 step = d * dt;
    precise vec3 P = o + d * tEntry + step * 0.5;

    // Only the steps within the light's reach can add anything: the march
    // passes over the others, adding up the points of those before the
    // first (to the last bit) and stopping after the last.
    ivec2 reached = glowReachSteps(P, step, n, L);
    if (reached.y < reached.x) {
        COUNT_WORK_ITEMS(WORK_GLOW_STEPS_PASSED, n);
        return 0.0;
    }
    COUNT_WORK_ITEMS(WORK_GLOW_STEPS_PASSED, n - (reached.y - reached.x + 1));
    COUNT_WORK_ITEMS(WORK_GLOW_STEPS_REPLAYED, reached.x);
    P = replayGlowSteps(P, step, reached.x);

    precise float sum = 0.0;
    for (int i = reached.x; i <= reached.y; ++i) {
        COUNT_WORK_ITEMS(WORK_GLOW_STEPS, 1);
        // A step adds 0 beyond the light's reach (falloff 0) and below the
        // density threshold (1 - exp(0) = 0), known from the shadow bricks'
        // maxima before any read or from the read: all skip the rest of the step.
        // Near the ends of the stretch there is no distance either.
        precise vec3 toLight = L - P;
        if (!beyondLightReach(toLight)) {
            precise float k = length(toLight) * C140;
            precise float falloff = 1.0 - min(k * k, 1.0);
            precise vec3 s = shadowVolumeCoord(P, L);
            // Where the shadow volume stays at or below the threshold the step adds 0.
            if (falloff != 0.0 && !(frame.boundSkips != 0u && shadowAtMostAt(s, GLOW_THRESHOLD))) {
                COUNT_WORK_ITEMS(WORK_READS_SHADOW, 1);
                COUNT_WORK_ITEMS(WORK_READS_SHADOW_GLOW, 1);
                float v = textureLod(volumeSamplers[SLOT_SHADOW], s, 0.0).r;
                precise float density = max((v - GLOW_THRESHOLD) * GLOW_DENSITY_SCALE, 0.0);
                COUNT_WORK_IF(density == 0.0, WORK_IDLE_READS_GLOW, 1);
                if (density != 0.0) {
                    sum = sum + (1.0 - exp(-density * dt)) * falloff;
                }
            }
        }
        P = P + step;
    }
    return GLOW_SCALE * sum;
}

// Filmic tone curve, per channel, limited to [0, 1].
precise float filmicCurve(float x) {
    return clamp(x * (2.51 * x + 0.03) / (x * (2.43 * x + 0.59) + 0.14), 0.0, 1.0);
}

// Full-screen backdrop pictures in three time windows; the first matching window
// decides. The blend factor is capped at 1.5, so in the last window the colour
// is pushed past the picture's once its factor exceeds 1.
precise vec3 backdrop(vec3 B, vec2 uv, float t) {
    if (t >= 85.8 && t < 95.92) {
        vec3 O = textureLod(overlaySamplers[5], uv, 0.0).rgb;
        return blend(B, O, min((t - 85.8) * 0.09881423, 1.5));
    }
    if (t >= 99.0 && t <= 107.8) {
        vec3 O = textureLod(overlaySamplers[6], uv, 0.0).rgb;
        return blend(O, B, min((t - 99.0) * 0.11363636, 1.5));
    }
    if (t >= 169.84) {
        vec3 O = textureLod(overlaySamplers[7], uv, 0.0).rgb;
        return blend(B, O, min((t - 169.84) * 0.033333335, 1.5));
    }
    return B;
}

// Reflections only on the 1920x1080 picture's even rows, to halve their cost;
// its odd rows show the sky of their own direction on the floor. A pixel of
// another size shows the rows it covers: the sky blended towards the
// reflection by the share of even rows among them (1 or 0 at 1080p, where the
// pixel is one row).

// The length of the 1920x1080 picture's even rows in [0, x), on a scale on
// which pixel row y of a picture of `height` rows spans [y * SCREEN_HEIGHT,
// (y + 1) * SCREEN_HEIGHT) and 1080p row r spans [r * height, (r + 1) * height):
// integers, exact at any size.
uint evenRowLengthBelow(uint x, uint height) {
    return (x / (2u * height)) * height + min(x % (2u * height), height);
}

// The share of pixel row y's height (of `height` rows) that lies on even rows
// of the 1920x1080 picture.
precise float evenRowShare(uint y, uint height) {
    uint top = y * uint(SCREEN_HEIGHT);
    uint bottom = top + uint(SCREEN_HEIGHT);
    return float(evenRowLengthBelow(bottom, height) - evenRowLengthBelow(top, height)) / float(SCREEN_HEIGHT);
}

// Where one eye's ray through a point of the picture goes: no reads, only the
// geometry the medium's rays need.
struct EyeRays {
    vec3 o;        // the eye's ray
    vec3 d;
    float tDome;   // where it meets the sky dome (hit when > 0)
    float tScene;  // where it leaves the scene: the floor, the dome or FAR_DISTANCE
    bool floorHit; // the floor is hit (nearer than the dome whenever it is)
    vec3 F;        // where, and the mirrored ray from there
    vec3 r;
};

// ndc: the point in [-1, 1]^2; size: the picture's size (for its aspect).
EyeRays eyeRays(float eyeShift, vec2 ndc, vec2 size) {
    vec3 C0 = scene.cameraBasis[0];
    vec3 C1 = scene.cameraBasis[1];
    vec3 C2 = scene.cameraBasis[2];

    // The eyes sit 2.7 units apart along the camera's right vector, and each
    // image plane is shifted towards the other eye.
    precise vec3 o = scene.cameraPosition + C0 * eyeShift * 0.015 * 180.0;
    precise vec3 q = vec3(ndc.x - eyeShift * 0.0162, ndc.y * size.y / size.x, scene.focalLength);
    precise vec3 d = normalize3(q.x * C0 + q.y * C1 + q.z * C2);

    EyeRays rays;
    rays.o = o;
    rays.d = d;
    rays.tDome = skyDomeDistance(o, d);
    rays.tScene = rays.tDome > 0.0 ? rays.tDome : FAR_DISTANCE;
    rays.F = vec3(0.0);
    rays.r = vec3(0.0);
    float tFloor = (FLOOR_HEIGHT - o.y) / d.y;
    rays.floorHit = tFloor > 0.0;
    if (rays.floorHit) {
        precise vec3 F = o + d * tFloor;
        rays.F = F;
        rays.r = vec3(d.x, -d.y, d.z);
        rays.tScene = tFloor;
    }
    return rays;
}

// The mirror fades into the sky over 200 units from the world's vertical axis:
// the distance from the axis in those units, and the fade, 1 (the sky alone)
// from 200 units on.
precise float mirrorReach(vec3 F) {
    return length(F.xz) * 0.005;
}
precise float mirrorFadeAt(vec3 F) {
    return min(mirrorReach(F), 1.0);
}

// A pixel's centre as the eyes' rays take it: uv in [0, 1]^2 and ndc in [-1, 1]^2.
void pixelCentre(uvec2 pixel, uvec2 size, out vec2 uv, out vec2 ndc) {
    vec2 p = vec2(pixel);
    precise vec2 u = (p + 0.5) / vec2(size);
    precise vec2 n = 2.0 * u - 1.0;
    uv = u;
    ndc = n;
}

// A pixel of a picture of `size` pixels, as both eyes' views take it.
struct PixelPoint {
    vec2 uv;           // its centre in [0, 1]^2
    vec2 ndc;          // and in [-1, 1]^2
    vec2 size;         // the picture's size (for its aspect)
    float mirrorShare; // the share of its height on the 1080p picture's mirror rows
};

PixelPoint pixelPoint(uvec2 pixel, uvec2 size) {
    PixelPoint p;
    pixelCentre(pixel, size, p.uv, p.ndc);
    p.size = vec2(size);
    p.mirrorShare = evenRowShare(pixel.y, size.y);
    return p;
}

// One eye's view of a pixel: its rays and everything it sees but the medium,
// all of it cheap per pixel.
struct EyeView {
    EyeRays rays;
    vec2 uv;          // the pixel's centre in [0, 1]^2, for the backdrops
    float sky;        // the sky of the ray's own direction
    bool mirrored;    // the floor is hit on a mirror row: the reflection shows
    float mirrorShare; // the share of the pixel's height on mirror rows (1 at 1080p where mirrored)
    float skyR;       // the sky along the mirrored ray
    float mirrorFade; // mirrorFadeAt the floor point: 1 shows the sky alone
    float glow;       // the light's glow before the scene distance
};

// Eye `eye`'s view of the pixel but its glow, which is left 0: the glow is a
// march of its own, which a pass that has it already need not repeat.
EyeView eyeViewBeforeGlow(int eye, PixelPoint p, float t) {
    EyeView v;
    v.rays = eyeRays(float(eye) - 0.5, p.ndc, p.size);
    v.uv = p.uv;
    v.sky = skyAlong(v.rays.o, v.rays.d, v.rays.tDome, t);
    v.mirrored = v.rays.floorHit && p.mirrorShare > 0.0;
    v.mirrorShare = p.mirrorShare;
    v.skyR = 0.0;
    v.mirrorFade = 1.0;
    if (v.mirrored) {
        vec3 F = v.rays.F;
        float tR = skyDomeDistance(F, v.rays.r);
        v.skyR = skyAlong(F, v.rays.r, tR, t);
        v.mirrorFade = mirrorFadeAt(F);
    }
    v.glow = 0.0;
    return v;
}

// Eye `eye`'s whole view of the pixel (eye 0 the left, red one).
EyeView eyeView(int eye, PixelPoint p, float t) {
    EyeView v = eyeViewBeforeGlow(eye, p, t);
    v.glow = lightGlow(v.rays.o, v.rays.d, v.rays.tScene);
    return v;
}

// Colour of one eye from its view and what the medium gives along its rays
// (reflected is read only where the view is mirrored): background, backdrop,
// medium and glow.
precise vec3 eyeColour(EyeView v, RadiancePayload reflected, RadiancePayload primary, float t) {
    precise vec3 background = vec3(v.sky);
    if (v.mirrored) {
        precise vec3 reflection = blend(vec3(2.0 * mediumShade(reflected)), vec3(v.skyR),
                                reflected.transmittance) * REFLECTION_TINT;
        precise vec3 mirrored = blend(reflection, vec3(v.sky), v.mirrorFade);
        background = v.mirrorShare == 1.0 ? mirrored : blend(background, mirrored, v.mirrorShare);
    }
    precise vec3 B = background * scene.backgroundLevel;
    precise vec3 behindMedium = backdrop(B, v.uv, t);
    precise vec3 colour = blend(vec3(mediumShade(primary)), behindMedium, primary.transmittance);
    return colour + v.glow;
}

// The medium along an eye's rays: along its mirrored ray where `mirrored`
// (reflected keeps its value elsewhere), then along its own. Both take turns
// at one trace site, since the compiler copies the whole march (the walk, the
// traversal with the cell intersection and the any-hit program) into every
// site; the ray to trace is carried from turn to turn, so the mirrored ray
// is not kept once it is traced.
void traceEyeRays(EyeRays rays, bool mirrored, inout RadiancePayload reflected, out RadiancePayload primary) {
    vec3 origin = mirrored ? rays.F : rays.o;
    vec3 direction = mirrored ? rays.r : rays.d;
    float tMax = mirrored ? FAR_DISTANCE : rays.tScene;
    bool reflection = mirrored;
    [[dont_unroll]] while (true) {
        COUNT_WORK_ITEMS(reflection ? WORK_REFLECTION_RAYS : WORK_PRIMARY_RAYS, 1);
        RadiancePayload medium = traceMedium(origin, direction, tMax);
        if (!reflection) {
            primary = medium;
            break;
        }
        reflected = medium;
        origin = rays.o;
        direction = rays.d;
        tMax = rays.tScene;
        reflection = false;
    }
}

// Colour of one eye with its medium traced: the exact picture's.
precise vec3 tracedEyeColour(EyeView v, float t) {
    RadiancePayload reflected = RadiancePayload(0.0, 1.0);
    RadiancePayload primary;
    traceEyeRays(v.rays, v.mirrored, reflected, primary);
    return eyeColour(v, reflected, primary, t);
}

// The red/cyan pair of the two eyes' colours (eye 0 the left, red one),
// exposed and tone-mapped.
precise vec3 toneMappedPair(vec3 left, vec3 right) {
    precise vec3 A = vec3(left.r, 0.9 * right.g, right.b);
    precise vec3 X = A * scene.exposure;
    return vec3(filmicCurve(X.r), filmicCurve(X.g), filmicCurve(X.b));
}

// The exact picture's pixel, every ray traced. The eyes take turns (a loop
// the compiler must keep: unrolled, it would copy the whole march per eye),
// so that the program holds one copy of the view and of the march, and
// little but the first eye's colour is kept while the second's rays are
// traced.
vec3 exactPixel(PixelPoint p, float t) {
    vec3 colour[2];
    [[dont_unroll]] for (int e = 0; e < 2; ++e) {
        colour[e] = tracedEyeColour(eyeView(e, p, t), t);
    }
    return toneMappedPair(colour[0], colour[1]);
}

// The same where the eyes' glows are known already: the rest of each view is
// made again rather than kept across the other eye's traces, and the glow's
// march is not repeated. The turn's glow and the left eye's colour are
// carried from turn to turn rather than picked by the eye's index, whose test
// would otherwise be kept (a lane mask) across the traces.
vec3 exactPixelWithGlows(PixelPoint p, vec2 glow, float t) {
    vec3 left = vec3(0.0);
    vec3 colour = vec3(0.0);
    float eyeGlow = glow.x;
    [[dont_unroll]] for (int e = 0; e < 2; ++e) {
        left = colour;
        EyeView v = eyeViewBeforeGlow(e, p, t);
        v.glow = eyeGlow;
        colour = tracedEyeColour(v, t);
        eyeGlow = glow.y;
    }
    return toneMappedPair(left, colour);
}

#endif
