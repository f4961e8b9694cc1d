#version 460
// Runs the grid walk for a table of rays over a cell box buffer and writes
// every cell it reports, in order, for comparison with the boxes a traversal
// reports.
#define USES_CELL_AABBS
#include "common.glsl"
#include "cell_walk.glsl"

layout(local_size_x = 64) in;

struct WalkRay {
    vec3 o;
    vec3 d;
    float tMax;
};

const int MAX_REPORTS = 200; // more than a ray can cross (3 x 64 - 2)

struct Report {
    uint cell;
    float tEnter;
    float tExit;
};

struct WalkResult {
    uint reportCount;
    uint gridSteps;
    Report reports[MAX_REPORTS];
};

layout(set = 0, binding = 0, scalar) readonly buffer Rays { WalkRay rays[]; };
layout(set = 0, binding = 1, scalar) writeonly buffer Results { WalkResult results[]; };
layout(push_constant) uniform Count { uint count; };

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= count) return;
    WalkRay ray = rays[i];
    CellWalk walk = beginCellWalk(ray.o, ray.d, ray.tMax);
    uint n = 0u;
    float tEnter;
    float tExit;
    while (nextOccupiedCell(walk, tEnter, tExit)) {
        if (n < uint(MAX_REPORTS)) {
            results[i].reports[n].cell = walk.reportedCell;
            results[i].reports[n].tEnter = tEnter;
            results[i].reports[n].tExit = tExit;
        }
        ++n;
    }
    results[i].reportCount = n;
    results[i].gridSteps = uint(walk.steps);
}
