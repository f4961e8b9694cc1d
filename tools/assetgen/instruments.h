// The synthesiser's instruments. Each one renders a single note or hit, starting
// at a time in seconds, by adding into the mix buses; none keeps state between
// calls, so the arrangement can call them in any order.
#pragma once

#include <vector>

#include "dsp.h"

namespace assetgen::music {

struct Buses {
    explicit Buses(std::size_t n) : drums(n), music(n), fx(n), reverbSend(n), delaySend(n) {}
    dsp::Stereo drums;       // percussion, never ducked
    dsp::Stereo music;       // tonal parts, ducked by the kick
    dsp::Stereo fx;          // risers and impacts: bypass the section filter and fades
    dsp::Stereo reverbSend;
    dsp::Stereo delaySend;
    // Kick times (s) with the depth and length of the ducking they cause.
    struct Duck {
        double time;
        float depth;
        float length;
    };
    std::vector<Duck> ducks;
    std::size_t size() const { return drums.size(); }
};

struct BassTone {
    float cutoff = 260.0f;     // Hz, resting filter frequency
    float envelope = 5.0f;     // filter opening at the note start, multiple of cutoff
    float resonance = 1.4f;
    float wobbleHz = 0.0f;     // filter LFO rate; 0 = none
    float wobbleOctaves = 0.0f;
};

void kick(Buses& b, double t, float amp, float decay = 0.2f, float duckDepth = 0.6f,
          float duckLength = 0.3f);
void clap(Buses& b, double t, float amp);
void snare(Buses& b, double t, float amp);
void hat(Buses& b, double t, float amp, bool open, float pan);
void shaker(Buses& b, double t, float amp, float pan);
void crash(Buses& b, double t, float amp);
void bass(Buses& b, double t, float note, double duration, float amp, const BassTone& tone);
// A sustained chord of detuned saws; the filter glides from cutoffStart to cutoffEnd.
void pad(Buses& b, double t, const std::vector<int>& notes, double duration, float amp,
         float cutoffStart, float cutoffEnd, float attack, float release);
void pluck(Buses& b, double t, float note, float amp, float pan, float brightness);
void lead(Buses& b, double t, float note, float fromNote, double duration, float amp,
          float brightness);
void stab(Buses& b, double t, const std::vector<int>& notes, float amp);
void bell(Buses& b, double t, float note, float amp, float pan);
// Filtered noise rising in pitch and level from t0 to t1, cut at t1.
void riser(Buses& b, double t0, double t1, float amp, float fromHz, float toHz);
void impact(Buses& b, double t, float amp);
void drone(Buses& b, double t0, double t1, float note, float amp);

}  // namespace assetgen::music
