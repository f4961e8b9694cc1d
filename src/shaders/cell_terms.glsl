// The medium's factors that depend on one coordinate of a voxel, or on none:
// the travelling waves, the finer pattern, the shape's wobble, the tubes'
// ripple and sways (per coordinate), and the tubes' centres and the square
// frames' slices, angles and brightnesses (per frame). The per-frame state
// pass writes them once a frame into CellTerms, one invocation per coordinate;
// the cell pass reads them there, or (uncut) evaluates them itself from the
// same functions, so that every voxel reads exactly the value it would have
// computed. Included after common.glsl.
//
// Every value goes through a precise local before it is returned or stored.

#ifdef WRITES_CELL_TERMS
layout(set = 0, binding = BINDING_CELL_TERMS, std430) writeonly buffer CellTermBlock {
    float cellTerms[CELL_TERM_FLOATS];
};
#else
layout(set = 0, binding = BINDING_CELL_TERMS, std430) readonly buffer CellTermBlock {
    float cellTerms[CELL_TERM_FLOATS];
};
#endif

// When each part of the medium is shown.
bool fineInterferenceShown(float T) { return T < 132.0 && !(61.6 <= T && T < 69.96); }
bool tubesShown(float T) { return T < 61.6 || T >= 132.0 || (89.76 <= T && T < 99.0); }
bool embeddedShapeWobbles(float T) { return 42.68 <= T && T < 61.6; }
bool squareFramesShown(float T) { return 110.0 < T && T < 169.84; }

const int TUBE_COUNT = 6;
const int SQUARE_FRAME_COUNT = 6;

// v / 512: the voxel's lower corner.
precise vec3 voxelCorner(ivec3 v) {
    return vec3(v) * 0.001953125;
}

// The waves' three factors, at a voxel corner's px, pz and py.
float waveXTerm(float px, float T) {
    precise float term = sin(fma(px, 3.01, T * 0.404));
    return term;
}
float waveZTerm(float pz, float T) {
    precise float term = cos(fma(pz, 4.01, T * 0.2525));
    return term;
}
float waveYTerm(float py, float scaledT) {
    precise float term = sin(fma(scaledT, 0.1, py));
    return term;
}

// The finer pattern's three factors.
float fineXTerm(float px, float T) {
    precise float term = cos(fma(px, 8.01, T * 0.101));
    return term;
}
float fineZTerm(float pz, float T) {
    precise float term = sin(fma(pz, 10.01, T * 0.202));
    return term;
}
float fineYTerm(float py, float T) {
    precise float term = cos(fma(py, 20.0, T * -0.303));
    return term;
}

// The embedded shape's wobble, two terms.
float wobbleXTerm(float px, float T) {
    precise float term = sin(fma(px, 10.0, T));
    return term;
}
float wobbleZTerm(float pz, float T) {
    precise float term = cos(fma(pz, 10.0, T * 0.6));
    return term;
}

// Sine of the tubes' radius ripple, per height.
float tubeRippleTerm(float py, float T) {
    precise float term = sin(py * 64.0 + T * -4.04);
    return term;
}

// Sine of tube m's sway, per height.
float tubeSwayTerm(int m, float py, float scaledT) {
    precise float fm = float(m);
    precise float term = sin(0.5 * fma(py, 6.0 + cos(fm), scaledT * (fm + 0.2)));
    return term;
}

// Tube m's centre (x, z): pi/3 apart on a circle, turning.
vec2 tubeCentreTerm(int m, float T) {
    precise float fm = float(m);
    precise float alpha = fm * 1.0471976 + T * 0.202;
    precise float cx = cos(alpha) * 0.25 + 0.5;
    precise float cz = sin(alpha) * 0.25 + 0.5;
    return vec2(cx, cz);
}

// Square frame j's z slice.
int squareFrameSliceTerm(int j, float scaledT) {
    precise float slice = floorMod(scaledT * -204.80002 + float((512 * j) / 6), 512.0);
    return int(slice);
}

// Square frame j's angle.
float squareFrameAngle(int j, float scaledT) {
    precise float theta = fma(scaledT, 1.5600001, 2.0 * float(j));
    return theta;
}
float squareFrameCosTerm(int j, float scaledT) {
    precise float term = cos(squareFrameAngle(j, scaledT));
    return term;
}
float squareFrameSinTerm(int j, float scaledT) {
    precise float term = sin(squareFrameAngle(j, scaledT));
    return term;
}

// Bright near z = 0, fading out towards the far end.
float squareFrameBrightnessTerm(int slice) {
    precise float term = 1.0 - pow(float(slice - 256) * 0.001953125 + 0.5, 8.0);
    return term;
}

// Where coordinate v's term k lies in CellTerms.
int axisTermIndex(int v, int k) { return v * CELL_AXIS_TERMS + k; }
int frameTermIndex(int k) { return MEDIUM_SIZE * CELL_AXIS_TERMS + k; }
