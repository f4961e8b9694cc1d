// Effects returns and the mastering chain of the soundtrack.
#pragma once

#include "dsp.h"

namespace assetgen::dsp {

// Plate-like stereo reverb (parallel damped combs into allpasses); adds the wet
// signal of `send` into `out`.
void addReverb(const Stereo& send, Stereo& out, float roomSize, float damping, float wet);

// Ping-pong echo: the first repeat on the left, the next on the right, each one
// darker than the last. Adds the echoes of `send` into `out`.
void addPingPongDelay(const Stereo& send, Stereo& out, int delaySamples, float feedback,
                      float toneHz, float wet);

// Linked-channel look-ahead limiter whose gain follows the 4x-oversampled peak:
// attack ramps over `lookahead` samples, release is exponential.
void limit(Stereo& s, float ceiling, int lookahead, float releaseSeconds);

// Scales `mix` to the target integrated loudness and limits it to the true-peak
// ceiling; repeats because the limiter itself takes some loudness away.
// Returns the loudness reached.
double masterToLoudness(Stereo& mix, double targetLufs, float ceilingDb);

}  // namespace assetgen::dsp
