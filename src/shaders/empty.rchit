#version 460
#extension GL_EXT_ray_tracing : require

// Both hit groups do all their work in the any-hit programs.
void main() {
}
