#version 460
// Runs the glow's reach stretch and its replay on a table of marches (first
// point, step, step count, light), and marches each one whole beside them:
// which steps beyondLightReach keeps, and the point of the stretch's first
// step as the whole march adds it up.
#include "common.glsl"

layout(local_size_x = 64) in;

struct Case {
    vec3 firstPoint;
    vec3 step;
    vec3 lightPosition;
    int n;
};

struct Result {
    ivec2 stretch;      // glowReachSteps
    int firstKept;      // of the whole march: the first and last step kept, -1 for none
    int lastKept;
    int keptOutside;    // steps kept outside the stretch
    float farthest;     // the largest distance from the light of a step in the stretch (0: none)
    vec3 replayed;      // replayGlowSteps to the stretch's first step
    vec3 marched;       // the whole march's point there
};

layout(set = 0, binding = 0, scalar) readonly buffer Cases { Case cases[]; };
layout(set = 0, binding = 1, scalar) writeonly buffer Results { Result results[]; };
layout(push_constant) uniform Count { uint count; };

void main() {
    uint id = gl_GlobalInvocationID.x;
    if (id >= count) return;
    Case c = cases[id];
    Result r;
    r.stretch = glowReachSteps(c.firstPoint, c.step, c.n, c.lightPosition);
    r.firstKept = -1;
    r.lastKept = -1;
    r.keptOutside = 0;
    r.farthest = 0.0;
    r.replayed = replayGlowSteps(c.firstPoint, c.step, clamp(r.stretch.x, 0, c.n));
    r.marched = c.firstPoint;
    precise vec3 P = c.firstPoint;
    for (int i = 0; i < c.n; ++i) {
        if (i == r.stretch.x) r.marched = P;
        if (!beyondLightReach(c.lightPosition - P)) {
            if (r.firstKept < 0) r.firstKept = i;
            r.lastKept = i;
            if (i < r.stretch.x || i > r.stretch.y) ++r.keptOutside;
        }
        if (i >= r.stretch.x && i <= r.stretch.y) r.farthest = max(r.farthest, length(c.lightPosition - P));
        P = P + c.step;
    }
    results[id] = r;
}
