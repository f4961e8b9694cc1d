#version 460
// Runs the shared GPU functions on a table of cases, for comparison with the
// host-side reference.
#include "common.glsl"

layout(local_size_x = 64) in;

struct Case {
    vec3 o;
    vec3 d;
    vec3 boxMin;
    vec3 boxMax;
    float tEnter;
    float tExit;
    vec3 toLight;
};

struct Result {
    uint hit;
    float entry;
    float exitDistance;
    int steps;
    float stepLength;
    vec3 firstSample;
    vec3 secondSample;
    uint beyondReach;
    float lightDistance;
};

layout(set = 0, binding = 0, scalar) readonly buffer Cases { Case cases[]; };
layout(set = 0, binding = 1, scalar) writeonly buffer Results { Result results[]; };
layout(push_constant) uniform Count { uint count; };

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= count) return;
    Case c = cases[i];
    Result r;
    float entry, exitDistance;
    r.hit = rayBoxInterval(c.o, c.d, c.boxMin, c.boxMax, entry, exitDistance) ? 1u : 0u;
    r.entry = entry;
    r.exitDistance = exitDistance;
    r.steps = marchStepCount(c.tEnter, c.tExit);
    IntervalMarch m = beginIntervalMarch(c.tEnter, c.tExit, c.o, c.d);
    r.stepLength = m.s;
    r.firstSample = m.u;
    advanceIntervalMarch(m);
    r.secondSample = m.u;
    r.beyondReach = beyondLightReach(c.toLight) ? 1u : 0u;
    r.lightDistance = length(c.toLight);
    results[i] = r;
}
