#version 460
#extension GL_EXT_ray_tracing : require

// A ray that meets no occupied cell keeps the payload its ray-generation program set.
void main() {
}
