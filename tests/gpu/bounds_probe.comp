#version 460
// Runs the bound lookups of the medium samples and the glow on a table of
// coordinates, over bound tables the test supplies.
#define USES_MEDIUM_BOUNDS
#define USES_SHADOW_BOUNDS
#include "common.glsl"

layout(local_size_x = 64) in;

// xyz: the coordinate; w: 0 the medium's bound, 1 the noise floor, 2 the shadow's bound.
layout(set = 0, binding = 0, scalar) readonly buffer Cases { vec4 cases[]; };
layout(set = 0, binding = 1, std430) writeonly buffer Results { uint results[]; };
layout(push_constant) uniform Count { uint count; };

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= count) return;
    vec4 c = cases[i];
    uint bound = 0u;
    if (c.w == 0.0) bound = mediumBoundAt(c.xyz);
    else if (c.w == 1.0) bound = noiseFloorAt(c.xyz);
    else bound = shadowBoundAt(c.xyz);
    results[i] = bound;
}
