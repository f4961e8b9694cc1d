/*
 * Turns note and hit times in seconds into audio samples, mixed by addition so that overlapping
 * sounds sum. A call converts its time to a start sample, clips its length to the end of the
 * buses, then runs a per-sample loop in which oscillators or seeded noise are shaped by envelopes
 * and, in most cases, filters. The result goes dry to the drums, music or fx bus, and many
 * instruments also add scaled copies to the reverb and delay sends. Besides samples, the one thing
 * written to the buses is the kick's entry in the duck list.
 */
#include "instruments.h"

#include <algorithm>
#include <cmath>

namespace assetgen::music {
namespace {

using namespace dsp;

constexpr float kTwoPi = 2.0f * kPi;

// Rounds to the nearest sample. A time before zero becomes sample 0, so such a sound is moved to
// the start of the mix and not trimmed at its front.
std::size_t sampleAt(double t) { return t <= 0.0 ? 0 : std::size_t(std::llround(t * kFs)); }

// Number of samples of a sound of `seconds` starting at s0 that fit in the mix.
std::size_t spanOf(const Buses& b, std::size_t s0, double seconds) {
    // This test must come before the subtraction below: the sizes are unsigned, so a start past
    // the end would wrap to a huge count. With 0 the render loops simply do not run.
    if (s0 >= b.size()) return 0;
    return std::min(std::size_t(seconds * kFs), b.size() - s0);
}

// Seed for the noise of one hit: the same hit always sounds the same.
std::uint32_t seedAt(std::size_t s0, std::uint32_t salt) { return std::uint32_t(s0) * 31u + salt; }

float attackRelease(float tt, float attack, float hold, float release) {
    if (tt < attack) return tt / attack;
    if (tt < hold) return 1.0f;
    return std::max(0.0f, 1.0f - (tt - hold) / release);
}

// There is no bounds check: callers stay below s0 + spanOf(...), and the five buses are built with
// the same length, so one span is valid for the dry bus and the sends alike.
void add(Stereo& s, std::size_t i, float l, float r) {
    s.l[i] += l;
    s.r[i] += r;
}

}  // namespace

// The sine's phase is the running sum of frequency over sample rate, so the pitch can sweep
// without jumps. It starts at 47 + 120 + 90 = 257 Hz; the 4 ms term is gone almost at once and the
// 28 ms term gives the audible drop.
void kick(Buses& b, double t, float amp, float decay, float duckDepth, float duckLength) {
    const std::size_t s0 = sampleAt(t);
    const std::size_t n = spanOf(b, s0, 0.6);
    Rng rng(seedAt(s0, 1));
    Svf click;
    click.set(3500.0f, 0.8f);
    float phase = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float tt = float(i) / kFs;
        // Pitch falls fast from a knock to the body's 47 Hz.
        const float f = 47.0f + 120.0f * std::exp(-tt / 0.028f) + 90.0f * std::exp(-tt / 0.004f);
        phase += f / kFs;
        if (phase >= 1.0f) phase -= 1.0f;
        const float env = std::min(1.0f, tt / 0.0015f) * std::exp(-tt / decay);
        click.tick(rng.noise());
        const float v = std::sin(kTwoPi * phase) * env + click.bp * 0.6f * std::exp(-tt / 0.004f);
        // The envelope is already inside v, so the loud start is driven hard into tanh and the
        // tail stays nearly linear. Since tanh stays within -1..1, amp is the peak limit.
        const float out = std::tanh(1.8f * v) * amp;
        add(b.drums, s0 + i, out, out);
    }
    // Uses the requested time t, not the rounded sample, and is reached even if no sample fitted
    // in the mix. Entries are in call order, which need not be time order.
    if (duckDepth > 0.0f) b.ducks.push_back({t, duckDepth, duckLength});
}

void clap(Buses& b, double t, float amp) {
    const std::size_t s0 = sampleAt(t);
    const std::size_t n = spanOf(b, s0, 0.5);
    // Different salts give the two sides unrelated noise, which together with the different band
    // centres makes the clap wide.
    Rng rngL(seedAt(s0, 2)), rngR(seedAt(s0, 3));
    Svf bandL, bandR;
    bandL.set(1250.0f, 1.4f);
    bandR.set(1450.0f, 1.4f);
    for (std::size_t i = 0; i < n; ++i) {
        const float tt = float(i) / kFs;
        // Three quick bursts (several hands), then a short room tail.
        float env = 0.0f;
        // Taking the maximum instead of the sum keeps the bursts from piling up. At tt = 0.023 the
        // first has fallen to about 0.03 and the second to 0.16, so the third starts again from
        // exactly 1.
        for (float start : {0.0f, 0.011f, 0.023f})
            if (tt >= start) env = std::max(env, std::exp(-(tt - start) / 0.0065f));
        // The tail enters at 0.55 while the third burst is down to about 0.34, so it takes over at
        // once and decays far more slowly.
        if (tt >= 0.03f) env = std::max(env, 0.55f * std::exp(-(tt - 0.03f) / 0.11f));
        bandL.tick(rngL.noise());
        bandR.tick(rngR.noise());
        const float l = bandL.bp * env * amp * 2.2f, r = bandR.bp * env * amp * 2.2f;
        add(b.drums, s0 + i, l, r);
        add(b.reverbSend, s0 + i, l * 0.35f, r * 0.35f);
    }
}

// A short sine with a falling pitch gives the drum body, and high-passed noise with a longer decay
// gives the rattle. The phase is not wrapped here: over 0.4 s it reaches only about 73 cycles.
void snare(Buses& b, double t, float amp) {
    const std::size_t s0 = sampleAt(t);
    const std::size_t n = spanOf(b, s0, 0.4);
    Rng rng(seedAt(s0, 4));
    Svf high;
    high.set(1800.0f, 0.7f);
    float phase = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float tt = float(i) / kFs;
        phase += (180.0f + 60.0f * std::exp(-tt / 0.01f)) / kFs;
        const float tone = std::sin(kTwoPi * phase) * std::exp(-tt / 0.05f);
        high.tick(rng.noise());
        const float noise = high.hp * std::exp(-tt / 0.12f);
        const float v = (0.6f * tone + 0.8f * noise) * amp;
        add(b.drums, s0 + i, v, v);
        add(b.reverbSend, s0 + i, v * 0.3f, v * 0.3f);
    }
}

void hat(Buses& b, double t, float amp, bool open, float pan) {
    const std::size_t s0 = sampleAt(t);
    const float decay = open ? 0.18f : 0.028f;
    // Six decay times leave the level at exp(-6), about 0.0025, when the loop stops: 1.08 s for an
    // open hat, 0.168 s for a closed one.
    const std::size_t n = spanOf(b, s0, decay * 6.0f);
    Rng rng(seedAt(s0, open ? 5u : 6u));
    Svf high, ring;
    high.set(7500.0f, 0.8f);
    ring.set(10500.0f, 3.0f);
    float gl, gr;
    panGains(pan, gl, gr);
    for (std::size_t i = 0; i < n; ++i) {
        const float tt = float(i) / kFs;
        // One noise sample feeds both filters, so the resonant ring colours the same hiss instead
        // of adding a second source.
        const float x = rng.noise();
        high.tick(x);
        ring.tick(x);
        const float env = std::min(1.0f, tt / 0.0008f) * std::exp(-tt / decay);
        const float v = (high.hp + 0.6f * ring.bp) * env * amp;
        add(b.drums, s0 + i, v * gl, v * gr);
    }
}

void shaker(Buses& b, double t, float amp, float pan) {
    const std::size_t s0 = sampleAt(t);
    const std::size_t n = spanOf(b, s0, 0.12);
    Rng rng(seedAt(s0, 7));
    Svf band;
    band.set(6000.0f, 1.2f);
    float gl, gr;
    panGains(pan, gl, gr);
    for (std::size_t i = 0; i < n; ++i) {
        const float tt = float(i) / kFs;
        band.tick(rng.noise());
        // The slow 12 ms attack gives a soft swish. Decay runs from the start too, so the peak is
        // about exp(-0.4) = 0.67 of amp's scale, reached when the ramp ends.
        const float env = std::min(1.0f, tt / 0.012f) * std::exp(-tt / 0.03f);
        const float v = band.bp * env * amp;
        add(b.drums, s0 + i, v * gl, v * gr);
    }
}

void crash(Buses& b, double t, float amp) {
    const std::size_t s0 = sampleAt(t);
    const std::size_t n = spanOf(b, s0, 3.0);
    // Separate noise and slightly different cutoffs per side spread the cymbal across the stereo
    // field.
    Rng rngL(seedAt(s0, 8)), rngR(seedAt(s0, 9));
    Svf highL, highR;
    highL.set(3800.0f, 0.7f);
    highR.set(4200.0f, 0.7f);
    for (std::size_t i = 0; i < n; ++i) {
        const float tt = float(i) / kFs;
        const float env = std::min(1.0f, tt / 0.001f) * std::exp(-tt / 0.9f);
        highL.tick(rngL.noise());
        highR.tick(rngR.noise());
        const float l = highL.hp * env * amp, r = highR.hp * env * amp;
        add(b.drums, s0 + i, l, r);
        add(b.reverbSend, s0 + i, l * 0.25f, r * 0.25f);
    }
}

// Two detuned saws go through a moving low-pass filter; a sine at the exact pitch is added after
// it, so the low end stays steady however far the filter closes. The release is added to duration,
// so the sound outlasts the note by 0.03 s.
void bass(Buses& b, double t, float note, double duration, float amp, const BassTone& tone) {
    const std::size_t s0 = sampleAt(t);
    const float release = 0.03f;
    const std::size_t n = spanOf(b, s0, duration + release);
    const float f = midiHz(note);
    Saw a, c;
    c.phase = 0.37f;
    float subPhase = 0.0f;
    Svf filter;
    for (std::size_t i = 0; i < n; ++i) {
        const float tt = float(i) / kFs;
        // Filter settings are refreshed once in 16 samples to save work. Sample 0 is included, so
        // the filter is set before its first tick. With the default tone the cutoff starts at 260
        // * (1 + 5) = 1560 Hz and has dropped to about 738 Hz after 0.09 s.
        if ((i & 15) == 0) {
            float fc = tone.cutoff * (1.0f + tone.envelope * std::exp(-tt / 0.09f));
            // The cosine term runs from 0 to 1, so the wobble only opens the filter: the factor
            // goes from 1 up to 2^wobbleOctaves and back, beginning at 1 on the note start.
            if (tone.wobbleHz > 0.0f)
                fc *= std::exp2(tone.wobbleOctaves *
                                (0.5f - 0.5f * std::cos(kTwoPi * tone.wobbleHz * tt)));
            filter.set(fc, tone.resonance);
        }
        const float osc = a.step(f * 1.0035f / kFs) + c.step(f * 0.9965f / kFs);
        subPhase += f / kFs;
        if (subPhase >= 1.0f) subPhase -= 1.0f;
        filter.tick(osc * 0.5f);
        const float env = attackRelease(tt, 0.004f, float(duration), release);
        // Unlike in the kick, the envelope is applied after tanh, so the amount of distortion does
        // not change as the note fades.
        const float v = std::tanh(1.6f * (filter.lp + 0.55f * std::sin(kTwoPi * subPhase))) * env * amp;
        add(b.music, s0 + i, v, v);
    }
}

void pad(Buses& b, double t, const std::vector<int>& notes, double duration, float amp,
         float cutoffStart, float cutoffEnd, float attack, float release) {
    const std::size_t s0 = sampleAt(t);
    const std::size_t n = spanOf(b, s0, duration + release);
    // Voices are stored in threes, low, middle and high, so v / 3 is the note and v % 3 the
    // detuning. An empty chord gives no voices and renders silence.
    const std::size_t voices = notes.size() * 3;
    std::vector<Saw> saws(voices);
    std::vector<float> inc(voices);
    Rng rng(seedAt(s0, 10));
    for (std::size_t v = 0; v < voices; ++v) {
        static const float detuneCents[3] = {-12.0f, 0.0f, 11.0f};
        // Detuning widens by 15% per chord note so that the notes do not beat in step. Voice 8 is
        // the high saw of the third note: 11 * (1 + 0.3) = 14.3 cents, or 0.143 of a semitone.
        const float note = float(notes[v / 3]) + detuneCents[v % 3] * 0.01f * (1.0f + 0.15f * float(v / 3));
        inc[v] = midiHz(note) / kFs;
        // Random start phases avoid a common peak at the onset; the seed depends on the start
        // sample, so a repeated render gives the same phases.
        saws[v].phase = rng.unit();
    }
    Svf filterL, filterR;
    const float len = float(duration);
    for (std::size_t i = 0; i < n; ++i) {
        const float tt = float(i) / kFs;
        if ((i & 31) == 0) {
            const float k = std::min(1.0f, tt / std::max(len, 0.01f));
            // The glide is geometric, so it sounds even: from 400 to 1600 Hz it passes 800 Hz
            // halfway, before the slow 12% drift. Both cutoffs must be positive. k stops at 1, so
            // the release stays around cutoffEnd.
            const float fc = cutoffStart * std::pow(cutoffEnd / cutoffStart, k) *
                             (1.0f + 0.12f * std::sin(kTwoPi * 0.23f * tt));
            filterL.set(fc, 0.9f);
            filterR.set(fc * 1.07f, 0.9f);
        }
        float l = 0.0f, r = 0.0f;
        for (std::size_t v = 0; v < voices; v += 3) {
            const float lo = saws[v].step(inc[v]);
            const float mid = saws[v + 1].step(inc[v + 1]);
            const float hi = saws[v + 2].step(inc[v + 2]);
            // The outer detuned saws go to opposite sides: a wide pad.
            l += lo + 0.6f * mid;
            r += hi + 0.6f * mid;
        }
        filterL.tick(l);
        filterR.tick(r);
        float env;
        // A raised cosine starts and ends with zero slope. An attack of 0 skips this branch from
        // the first sample, so there is no division by zero.
        if (tt < attack) env = 0.5f - 0.5f * std::cos(kPi * tt / attack);
        else if (tt < len) env = 1.0f;
        else env = std::max(0.0f, 1.0f - (tt - len) / release);
        const float ol = filterL.lp * env * amp, orr = filterR.lp * env * amp;
        add(b.music, s0 + i, ol, orr);
        add(b.reverbSend, s0 + i, ol * 0.6f, orr * 0.6f);
    }
}

void pluck(Buses& b, double t, float note, float amp, float pan, float brightness) {
    const std::size_t s0 = sampleAt(t);
    const float decay = 0.16f;
    const std::size_t n = spanOf(b, s0, decay * 5.0f);
    const float f = midiHz(note);
    Saw a, c;
    c.phase = 0.5f;
    Svf filter;
    float gl, gr;
    panGains(pan, gl, gr);
    for (std::size_t i = 0; i < n; ++i) {
        const float tt = float(i) / kFs;
        // The falling cutoff makes the pluck: with brightness 0.5 it starts at 2750 Hz and sinks
        // towards 250 Hz, so the tone dulls faster than it fades.
        if ((i & 15) == 0) filter.set(250.0f + brightness * 5000.0f * std::exp(-tt / 0.06f), 2.2f);
        // Two saws an octave apart, the upper one at half level.
        filter.tick(a.step(f / kFs) + 0.45f * c.step(2.0f * f * 1.002f / kFs));
        const float env = std::min(1.0f, tt / 0.002f) * std::exp(-tt / decay);
        const float v = filter.lp * env * amp;
        add(b.music, s0 + i, v * gl, v * gr);
        // The delay send keeps the note's pan, while the reverb send is centred.
        add(b.delaySend, s0 + i, v * gl * 0.45f, v * gr * 0.45f);
        add(b.reverbSend, s0 + i, v * 0.2f, v * 0.2f);
    }
}

void lead(Buses& b, double t, float note, float fromNote, double duration, float amp,
          float brightness) {
    const std::size_t s0 = sampleAt(t);
    const float release = 0.12f;
    const std::size_t n = spanOf(b, s0, duration + release);
    Saw a, c, d;
    c.phase = 0.31f;
    d.phase = 0.77f;
    Svf filter;
    const float len = float(duration);
    for (std::size_t i = 0; i < n; ++i) {
        const float tt = float(i) / kFs;
        // A short glide from the previous note, then a delayed vibrato.
        const float glide = std::exp(-tt / 0.025f);
        // Depth grows from zero at 0.18 s to 0.12 semitone at 0.48 s, so the pitch does not jump
        // when the vibrato sets in.
        const float vib = tt > 0.18f ? 0.12f * std::min(1.0f, (tt - 0.18f) / 0.3f) *
                                           std::sin(kTwoPi * 5.3f * tt)
                                     : 0.0f;
        // The glide works on note numbers, not hertz. From 60 to 67, after 0.025 s the note is 67
        // - 7 * 0.37 = 64.4. Passing fromNote equal to note gives no glide.
        const float f = midiHz(note + (fromNote - note) * glide + vib);
        if ((i & 15) == 0)
            filter.set(700.0f + brightness * 3800.0f * (0.45f + 0.55f * std::exp(-tt / 0.2f)), 1.3f);
        const float sa = a.step(f * 1.004f / kFs), sc = c.step(f * 0.996f / kFs);
        const float sd = d.step(f * 0.5f / kFs);
        filter.tick(0.5f * (sa + sc) + 0.3f * sd);
        const float sustain = 0.75f + 0.25f * std::exp(-tt / 0.15f);
        // The release scales the sustain level instead of replacing it, so the level is continuous
        // at the end of the note.
        const float env = (tt < 0.008f ? tt / 0.008f : 1.0f) *
                          (tt < len ? sustain : sustain * std::max(0.0f, 1.0f - (tt - len) / release));
        const float v = filter.lp * env * amp;
        // A little width: the two detuned saws lean to opposite sides.
        const float side = 0.15f * (sa - sc) * env * amp;
        // The width has opposite signs on the two sides, so it cancels in a mono sum and leaves 2
        // * v.
        add(b.music, s0 + i, v + side, v - side);
        add(b.delaySend, s0 + i, v * 0.35f, v * 0.35f);
        add(b.reverbSend, s0 + i, v * 0.35f, v * 0.35f);
    }
}

void stab(Buses& b, double t, const std::vector<int>& notes, float amp) {
    const std::size_t s0 = sampleAt(t);
    const std::size_t n = spanOf(b, s0, 0.9);
    std::vector<Saw> saws(notes.size() * 2);
    std::vector<float> inc(saws.size());
    for (std::size_t v = 0; v < saws.size(); ++v) {
        // Even voices are 8 cents flat and feed the left, odd ones 8 cents sharp and feed the
        // right; v / 2 maps each pair to its note.
        inc[v] = midiHz(float(notes[v / 2]) + (v % 2 ? 0.08f : -0.08f)) / kFs;
        saws[v].phase = float(v) * 0.13f;
    }
    Svf filterL, filterR;
    for (std::size_t i = 0; i < n; ++i) {
        const float tt = float(i) / kFs;
        if ((i & 15) == 0) {
            const float fc = 400.0f + 6000.0f * std::exp(-tt / 0.09f);
            filterL.set(fc, 1.5f);
            filterR.set(fc * 1.1f, 1.5f);
        }
        float l = 0.0f, r = 0.0f;
        for (std::size_t v = 0; v < saws.size(); v += 2) {
            l += saws[v].step(inc[v]);
            r += saws[v + 1].step(inc[v + 1]);
        }
        filterL.tick(l);
        filterR.tick(r);
        const float env = std::min(1.0f, tt / 0.003f) * std::exp(-tt / 0.18f);
        const float ol = filterL.lp * env * amp, orr = filterR.lp * env * amp;
        add(b.music, s0 + i, ol, orr);
        add(b.reverbSend, s0 + i, ol * 0.5f, orr * 0.5f);
        add(b.delaySend, s0 + i, ol * 0.25f, orr * 0.25f);
    }
}

// The pitch is constant, so both sines are computed directly from the elapsed time and need no
// running phase.
void bell(Buses& b, double t, float note, float amp, float pan) {
    const std::size_t s0 = sampleAt(t);
    const std::size_t n = spanOf(b, s0, 5.0);
    const float f = midiHz(note);
    float gl, gr;
    panGains(pan, gl, gr);
    for (std::size_t i = 0; i < n; ++i) {
        const float tt = float(i) / kFs;
        // Two-operator FM with an inharmonic ratio: a glassy bell whose brightness
        // dies away faster than its body.
        const float index = 2.2f * std::exp(-tt / 0.5f);
        const float mod = std::sin(kTwoPi * 3.51f * f * tt);
        const float env = std::min(1.0f, tt / 0.003f) * std::exp(-tt / 1.4f);
        const float v = std::sin(kTwoPi * f * tt + index * mod) * env * amp;
        add(b.music, s0 + i, v * gl, v * gr);
        add(b.reverbSend, s0 + i, v * 0.7f, v * 0.7f);
        add(b.delaySend, s0 + i, v * gl * 0.5f, v * gr * 0.5f);
    }
}

// Needs t1 later than t0, since the progress k divides by the length, and positive frequencies,
// since their ratio is raised to a power.
void riser(Buses& b, double t0, double t1, float amp, float fromHz, float toHz) {
    const std::size_t s0 = sampleAt(t0);
    const float len = float(t1 - t0);
    const std::size_t n = spanOf(b, s0, len);
    Rng rngL(seedAt(s0, 11)), rngR(seedAt(s0, 12));
    Svf bandL, bandR;
    float phase = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float tt = float(i) / kFs;
        const float k = tt / len;
        // From 200 to 3200 Hz the halfway point is 800 Hz, an equal number of octaves from both
        // ends. It is computed per sample because the tone below follows it too, two octaves
        // lower.
        const float fc = fromHz * std::pow(toHz / fromHz, k);
        if ((i & 15) == 0) {
            bandL.set(fc, 2.5f);
            bandR.set(fc * 1.12f, 2.5f);
        }
        bandL.tick(rngL.noise());
        bandR.tick(rngR.noise());
        phase += fc * 0.25f / kFs;
        if (phase >= 1.0f) phase -= 1.0f;
        const float tone = 0.25f * std::sin(kTwoPi * phase);
        const float tail = std::min(1.0f, (len - tt) / 0.01f);  // no click at the cut
        // Squaring keeps the riser low for long and saves the push for the end: halfway through,
        // the level is a quarter.
        const float env = k * k * tail * amp;
        add(b.fx, s0 + i, (bandL.bp * 1.6f + tone) * env, (bandR.bp * 1.6f + tone) * env);
        add(b.reverbSend, s0 + i, bandL.bp * env * 0.3f, bandR.bp * env * 0.3f);
    }
}

// A sine sliding from 72 towards 32 Hz carries the weight and low-passed noise the debris. Just
// the noise goes to the reverb, taken before the tanh, so the sub-bass does not blur the room.
void impact(Buses& b, double t, float amp) {
    const std::size_t s0 = sampleAt(t);
    const std::size_t n = spanOf(b, s0, 3.0);
    Rng rng(seedAt(s0, 13));
    Svf low;
    low.set(900.0f, 0.7f);
    float phase = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float tt = float(i) / kFs;
        phase += (32.0f + 40.0f * std::exp(-tt / 0.25f)) / kFs;
        if (phase >= 1.0f) phase -= 1.0f;
        low.tick(rng.noise());
        const float boom = std::sin(kTwoPi * phase) * std::min(1.0f, tt / 0.003f) * std::exp(-tt / 0.8f);
        const float dust = low.lp * std::exp(-tt / 0.25f);
        const float v = std::tanh(1.5f * (boom + 0.8f * dust)) * amp;
        add(b.fx, s0 + i, v, v);
        add(b.reverbSend, s0 + i, dust * amp * 0.8f, dust * amp * 0.8f);
    }
}

void drone(Buses& b, double t0, double t1, float note, float amp) {
    const std::size_t s0 = sampleAt(t0);
    const float len = float(t1 - t0);
    const std::size_t n = spanOf(b, s0, len);
    Saw a, c;
    c.phase = 0.5f;
    Svf filter;
    filter.set(380.0f, 1.1f);
    const float f = midiHz(note);
    float phase = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float tt = float(i) / kFs;
        filter.tick(a.step(f * 1.003f / kFs) + c.step(f * 0.997f / kFs));
        phase += f / kFs;
        if (phase >= 1.0f) phase -= 1.0f;
        // Fades over 0.8 s at both ends, using the distance to the nearer one. A drone shorter
        // than 1.6 s does not reach full level: at 1 s it peaks at 0.5 / 0.8 = 0.625.
        const float fade = std::min(1.0f, std::min(tt, len - tt) / 0.8f);
        const float swell = 0.8f + 0.2f * std::sin(kTwoPi * 0.25f * tt);
        const float v = (0.5f * filter.lp + 0.6f * std::sin(kTwoPi * phase)) * fade * swell * amp;
        add(b.music, s0 + i, v, v);
        add(b.reverbSend, s0 + i, v * 0.3f, v * 0.3f);
    }
}

}  // namespace assetgen::music
