#version 460
// Fixture for the contraction check: each function is one way a multiply can
// reach an add. The check must name exactly the unprotected ones.
layout(local_size_x = 1) in;
layout(binding = 0) buffer Values {
    float v[16];
    vec3 w[4];
};

float unprotectedSum(float a, float b, float c) { return a * b + c; }
precise float protectedSum(float a, float b, float c) { return a * b + c; }
float fusedSum(float a, float b, float c) { return fma(a, b, c); }
float throughVariable(float a, float b, float c) {
    float p = a * b;
    return c - p;
}
vec3 unprotectedVector(vec3 a, float b, vec3 c) { return a * b + c; }
float product(float a, float b) { return a * b; }
float throughCall(float a, float b, float c) { return product(a, b) + c; }
float throughNegation(float a, float b, float c) { return -(a * b) + c; }
float productAlone(float a, float b) { return a * b * 2.0; }

void main() {
    v[0] = unprotectedSum(v[1], v[2], v[3]);
    v[4] = protectedSum(v[1], v[2], v[3]);
    v[5] = fusedSum(v[1], v[2], v[3]);
    v[6] = throughVariable(v[1], v[2], v[3]);
    w[0] = unprotectedVector(w[1], v[2], w[2]);
    v[7] = throughCall(v[1], v[2], v[3]);
    v[8] = throughNegation(v[1], v[2], v[3]);
    v[9] = productAlone(v[1], v[2]);
}
