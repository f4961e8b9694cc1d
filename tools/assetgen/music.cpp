// The soundtrack's composition: a section table that follows the picture's
// timeline, one-bar patterns per part, and the mixdown.
//
// Time grid: a beat is 0.44 s (136.36 BPM) and kicks land on 0.22 + 0.44 n, the
// moments at which the picture's light pulse restarts. A step is a sixteenth note
// (0.11 s); section times are the picture's own breakpoints, and a section's bars
// count from its first kick.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "assetgen.h"
#include "instruments.h"
#include "master.h"

namespace assetgen {
namespace {

using namespace dsp;
using namespace music;

constexpr double kBeat = 0.44;
constexpr double kGridOrigin = 0.22;
constexpr double kStep = kBeat / 4.0;
constexpr int kStepsPerBar = 16;
// From this time on renderMusic feeds silence into the last filter, whatever is still ringing.
constexpr double kTrackEnd = 192.5;

// Step 0 is the first kick at 0.22 s. Negative steps are valid: the title section begins at step
// -2, which is 0.0 s.
double stepTime(long step) { return kGridOrigin + kStep * double(step); }
// First step whose time is at or after t.
long firstStepAt(double t) { return long(std::ceil((t - kGridOrigin) / kStep - 1e-6)); }
// Rounds towards minus infinity where plain division rounds towards zero: floorDiv(-1, 4) is -1,
// not 0. This keeps bars and note counts even before step 0. b must be positive.
long floorDiv(long a, long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// ---------------------------------------------------------------- harmony

struct Chord {
    int root;                // bass note (MIDI)
    std::vector<int> voicing;  // pad notes
};

// The order of the voicing matters, because playArp picks notes by position in this list. kAmLow
// has four notes where the others have five, so code must not assume a fixed size.
const Chord kAm9 = {33, {57, 60, 64, 67, 71}};
const Chord kFmaj7 = {29, {53, 57, 60, 64, 67}};
const Chord kCadd9 = {36, {55, 60, 62, 64, 67}};
const Chord kG = {31, {55, 59, 62, 67, 71}};
const Chord kEm7 = {28, {55, 59, 62, 64, 67}};
const Chord kAmLow = {33, {45, 52, 57, 60}};

using Progression = std::vector<const Chord*>;
// One entry lasts Section::barsPerChord bars, and the list repeats when a section outlasts it.
const Progression kHome = {&kAm9, &kFmaj7, &kCadd9, &kG};    // grooves and intro
const Progression kLift = {&kFmaj7, &kG, &kEm7, &kAm9};      // melodic passages
const Progression kDrive = {&kAm9, &kAm9, &kFmaj7, &kG};     // the fast sections
const Progression kHold = {&kAmLow, &kAmLow, &kAmLow, &kAmLow};

// ---------------------------------------------------------------- melodies

struct Note {
    // Notes must be listed in ascending step order, because playSection stops a phrase at the
    // first note beyond the section's end.
    int step;    // within a four-bar phrase of 64 steps
    int length;  // steps
    int pitch;   // MIDI
};
using Phrase = std::vector<Note>;

// Answering figure over the home progression.
const Phrase kRiffA = {
    {0, 3, 76}, {3, 3, 74}, {6, 2, 72}, {8, 6, 69}, {14, 2, 72},
    {16, 3, 72}, {19, 3, 74}, {22, 2, 76}, {24, 8, 77},
    {32, 3, 79}, {35, 3, 76}, {38, 2, 74}, {40, 6, 72}, {46, 2, 74},
    {48, 3, 74}, {51, 3, 71}, {54, 2, 67}, {56, 8, 71},
};
// Syncopated sixteenth riff of the drive sections.
const Phrase kRiffB = {
    {0, 2, 69}, {3, 2, 72}, {6, 2, 76}, {8, 1, 74}, {10, 2, 72}, {13, 3, 76},
    {16, 2, 69}, {19, 2, 72}, {22, 2, 79}, {24, 2, 76}, {27, 2, 74}, {30, 2, 72},
    {32, 2, 69}, {35, 2, 72}, {38, 2, 77}, {40, 2, 76}, {42, 2, 72}, {45, 3, 69},
    {48, 3, 71}, {51, 3, 74}, {54, 2, 79}, {56, 4, 76}, {60, 4, 74},
};
// The long-breathed tune of the melodic passages (over kLift).
const Phrase kTune = {
    {0, 4, 69}, {4, 2, 72}, {6, 2, 76}, {8, 6, 77}, {14, 2, 76},
    {16, 4, 74}, {20, 4, 71}, {24, 4, 67}, {28, 4, 74},
    {32, 6, 71}, {38, 2, 72}, {40, 4, 74}, {44, 4, 76},
    {48, 8, 72}, {56, 4, 71}, {60, 4, 69},
};

// ---------------------------------------------------------------- sections

enum class Kick { None, Four, Double, Half, Heart };
enum class Hats { None, Offbeat, Sixteenths, Shaker };
enum class BassLine { None, Offbeat, Rolling, Wobble, Long, Driving };
enum class Arp { None, Quarters, Eighths, Sixteenths };

struct Section {
    const char* name;
    // The end is exclusive, so a section that starts where another ends shares no step with it.
    double start, end;  // seconds, on the picture's timeline
    Kick kick;
    bool clap;
    Hats hats;
    bool openHats;
    BassLine bass;
    Arp arp;
    const Phrase* lead;  // null = no lead
    int leadShift;       // semitones
    const Progression* chords;
    // With 0 the bass and arpeggio still change chord, once per bar.
    int barsPerChord;    // 0 = no pad
    float padLevel;
    // Both must be above zero, since the sweep between them is computed from their ratio.
    float padCutoff0, padCutoff1;  // pad filter at the section's start and end
    float energy;                  // 0..1: velocities and brightness
};

// Rows are in time order and do not overlap. The gaps, such as 42.24 to 42.68 and 110.00 to
// 113.96, get no patterns, and playEvents places its own sounds around them. Rows point to the
// phrases and progressions above rather than copying them, so editing a phrase changes each
// section that uses it.
const std::vector<Section>& sections() {
    using K = Kick;
    using H = Hats;
    using B = BassLine;
    using A = Arp;
    static const std::vector<Section> table = {
        // name           start   end    kick       clap   hats           open   bass         arp             lead     sh  chords  bars pad   cut0   cut1   energy
        {"title",          0.00,  14.08, K::None,   false, H::None,       false, B::None,     A::None,        nullptr,  0, &kHome, 2, 1.0f,  500, 2400, 0.3f},
        {"pulse",         14.08,  17.60, K::Four,   false, H::Offbeat,    false, B::Offbeat,  A::None,        nullptr,  0, &kHome, 1, 0.9f, 1500, 2000, 0.5f},
        {"groove",        17.60,  27.72, K::Four,   true,  H::Sixteenths, false, B::Offbeat,  A::Eighths,     nullptr,  0, &kHome, 1, 0.8f, 1800, 2600, 0.7f},
        {"accent",        27.72,  29.92, K::Four,   true,  H::Sixteenths, true,  B::Offbeat,  A::Sixteenths,  nullptr,  0, &kHome, 1, 0.8f, 2600, 3000, 0.85f},
        {"groove-lead",   29.92,  36.96, K::Four,   true,  H::Sixteenths, true,  B::Rolling,  A::Sixteenths,  &kRiffA,  0, &kHome, 1, 0.8f, 2400, 3000, 0.85f},
        {"break",         36.96,  39.60, K::Four,   false, H::None,       false, B::None,     A::Eighths,     nullptr,  0, &kLift, 1, 1.0f, 1200, 3500, 0.5f},
        {"break-rise",    39.60,  42.24, K::None,   false, H::None,       false, B::None,     A::Sixteenths,  nullptr,  0, &kLift, 1, 1.0f, 3500, 5000, 0.6f},
        {"wobble",        42.68,  61.60, K::Four,   true,  H::Sixteenths, true,  B::Wobble,   A::Sixteenths,  &kRiffB,  0, &kDrive, 1, 0.7f, 2000, 3200, 0.9f},
        {"filtered",      61.60,  66.00, K::Four,   true,  H::Sixteenths, false, B::Offbeat,  A::Eighths,     nullptr,  0, &kHome, 1, 0.8f, 2000, 2000, 0.7f},
        {"filtered-fast", 66.00,  69.96, K::Double, true,  H::Sixteenths, false, B::Offbeat,  A::Eighths,     nullptr,  0, &kHome, 1, 0.8f, 2000, 2000, 0.7f},
        {"return",        69.96,  71.72, K::Double, true,  H::Sixteenths, true,  B::Rolling,  A::Sixteenths,  nullptr,  0, &kHome, 1, 0.8f, 2000, 3500, 0.85f},
        {"half-time",     71.72,  85.80, K::Half,   true,  H::Offbeat,    false, B::Long,     A::Sixteenths,  &kRiffA, -12, &kDrive, 1, 0.8f, 1500, 2500, 0.6f},
        {"melody",        85.80,  98.56, K::Four,   false, H::Shaker,     false, B::Long,     A::Eighths,     &kTune,   0, &kLift, 1, 1.0f, 1800, 3200, 0.55f},
        {"hush",          98.56, 100.76, K::None,   false, H::None,       false, B::None,     A::Quarters,    nullptr,  0, &kLift, 1, 1.0f, 2000, 1000, 0.4f},
        {"build",        100.76, 106.92, K::Four,   false, H::Sixteenths, false, B::Offbeat,  A::Sixteenths,  nullptr,  0, &kHome, 1, 0.8f, 1000, 5000, 0.8f},
        {"tension",      106.92, 110.00, K::Heart,  false, H::None,       false, B::None,     A::None,        nullptr,  0, &kHold, 2, 0.9f,  600,  400, 0.5f},
        {"fast",         113.96, 132.00, K::Double, true,  H::Sixteenths, true,  B::Driving,  A::Sixteenths,  nullptr,  0, &kDrive, 1, 0.7f, 2200, 3500, 0.9f},
        {"peak",         132.00, 141.68, K::Double, true,  H::Sixteenths, true,  B::Driving,  A::Sixteenths,  &kRiffB, 12, &kDrive, 1, 0.8f, 3500, 4500, 1.0f},
        {"breakdown",    141.68, 151.80, K::None,   false, H::None,       false, B::None,     A::Eighths,     &kTune,   0, &kLift, 1, 1.6f, 1500, 4000, 0.5f},
        {"peak-fast",    151.80, 159.72, K::Double, true,  H::Sixteenths, true,  B::Driving,  A::Sixteenths,  &kRiffB, 12, &kDrive, 1, 0.8f, 3500, 4500, 1.0f},
        {"peak-tune",    159.72, 169.84, K::Four,   true,  H::Sixteenths, true,  B::Rolling,  A::Sixteenths,  &kTune,  12, &kLift, 1, 0.8f, 3000, 4000, 1.0f},
        {"rising",       169.84, 176.88, K::Four,   true,  H::Sixteenths, true,  B::Rolling,  A::Sixteenths,  &kRiffA, 12, &kHome, 1, 1.0f, 3000, 7000, 1.0f},
        {"lettering",    176.88, 181.72, K::None,   false, H::None,       false, B::None,     A::None,        nullptr,  0, &kLift, 2, 0.6f,  700,  900, 0.3f},
        {"coda",         181.72, 186.22, K::None,   false, H::None,       false, B::None,     A::Quarters,    nullptr,  0, &kLift, 2, 0.8f,  900, 1500, 0.3f},
    };
    return table;
}

// Per-hit velocity variation that repeats identically on every run.
float humanise(long step, std::uint32_t salt) {
    // The seed depends on nothing but the step and the salt, so adding or removing other hits does
    // not change this one. Different salts keep the kinds of hat from sharing the same variation.
    // Negative steps wrap to large unsigned values, which is well defined.
    Rng rng(std::uint32_t(step) * 7919u + salt);
    return 0.9f + 0.2f * rng.unit();
}

// ---------------------------------------------------------------- patterns

void playDrums(Buses& b, const Section& s, long step, int pos) {
    // `pos` is the step within the bar, 0 to 15, and multiples of 4 fall on the beat grid.
    const double t = stepTime(step);
    const float e = s.energy;
    switch (s.kick) {
        case Kick::Four:
            if (pos % 4 == 0) kick(b, t, 0.7f, 0.2f, 0.55f, 0.32f);
            break;
        case Kick::Double:
            // A kick on every eighth note, with those between the beats softer and ducking less in
            // their third argument's place.
            if (pos % 2 == 0)
                kick(b, t, pos % 4 == 0 ? 0.7f : 0.55f, 0.11f, pos % 4 == 0 ? 0.5f : 0.35f, 0.18f);
            break;
        case Kick::Half:
            if (pos == 0 || pos == 10) kick(b, t, 0.7f, 0.22f, 0.55f, 0.4f);
            break;
        case Kick::Heart:
            // A strong and a weak beat 0.22 s apart, repeated every 0.88 s.
            if (pos % 8 == 0) kick(b, t, 0.65f, 0.25f, 0.3f, 0.4f);
            if (pos % 8 == 2) kick(b, t, 0.4f, 0.18f, 0.2f, 0.3f);
            break;
        case Kick::None:
            break;
    }
    if (s.clap) {
        // At half time the backbeat comes once, in the middle of the bar, with a snare under the
        // clap; otherwise claps fall on the second and fourth beats.
        if (s.kick == Kick::Half) {
            if (pos == 8) {
                clap(b, t, 0.5f);
                snare(b, t, 0.25f);
            }
        } else if (pos == 4 || pos == 12) {
            clap(b, t, 0.42f + 0.1f * e);
        }
    }
    const float pan = (pos % 2 == 0) ? -0.25f : 0.3f;
    switch (s.hats) {
        case Hats::Offbeat:
            if (pos % 4 == 2) hat(b, t, 0.16f * humanise(step, 1), false, 0.2f);
            break;
        case Hats::Sixteenths: {
            // Weights for the four sixteenths of a beat; the third, halfway between two kicks, is
            // the loudest.
            static const float accent[4] = {0.45f, 0.3f, 1.0f, 0.35f};
            // The open hat replaces the closed one on this step rather than sounding on top of it.
            if (s.openHats && pos % 4 == 2)
                hat(b, t, 0.11f * humanise(step, 2), true, 0.15f);
            else
                hat(b, t, 0.13f * accent[pos % 4] * humanise(step, 3) * (0.7f + 0.3f * e), false, pan);
            break;
        }
        case Hats::Shaker:
            shaker(b, t, (pos % 4 == 2 ? 0.16f : 0.08f) * humanise(step, 4), pan);
            break;
        case Hats::None:
            break;
    }
}

void playBass(Buses& b, const Section& s, const Chord& chord, long step, int pos) {
    const double t = stepTime(step);
    const float root = float(chord.root);
    BassTone tone;
    // Runs from 180 at energy 0 to 400 at energy 1; an energy of 0.5 gives 290. The wobble line
    // overrides it.
    tone.cutoff = 180.0f + 220.0f * s.energy;
    switch (s.bass) {
        case BassLine::Offbeat:
            // One note halfway between kicks, with the last of the bar an octave up. At 1.6 steps
            // it ends before the next kick, two steps later.
            if (pos % 4 == 2) bass(b, t, pos == 14 ? root + 12 : root, kStep * 1.6, 0.5f, tone);
            break;
        case BassLine::Rolling:
            // Fills the three sixteenths after each kick and leaves the kick's own step free; the
            // third note jumps an octave.
            if (pos % 4 != 0) bass(b, t, pos % 4 == 3 ? root + 12 : root, kStep * 0.85, 0.46f, tone);
            break;
        case BassLine::Wobble:
            // Two notes per bar, each 7.8 of its 8 steps long, so one ends before the next begins.
            if (pos % 8 == 0) {
                tone.cutoff = 140.0f;
                tone.envelope = 2.0f;
                tone.resonance = 2.2f;
                // Two steps last 0.22 s, which gives about 4.55 Hz.
                tone.wobbleHz = float(1.0 / (2.0 * kStep));  // one sweep per eighth note
                tone.wobbleOctaves = 3.2f;
                bass(b, t + 0.01, root, kStep * 7.8, 0.48f, tone);
            }
            break;
        case BassLine::Long:
            // Two notes fill the bar: the root for 9.5 steps, then from step 10 the octave for
            // 5.5, ending half a step before the next bar.
            if (pos == 0) {
                tone.envelope = 1.5f;
                bass(b, t, root, kStep * 9.5, 0.46f, tone);
            }
            if (pos == 10) bass(b, t, root + 12, kStep * 5.5, 0.3f, tone);
            break;
        case BassLine::Driving:
            // Between the double-time kicks, with an octave lift every other note.
            if (pos % 2 == 1) bass(b, t, (pos % 4 == 3) ? root + 12 : root, kStep * 0.8, 0.48f, tone);
            break;
        case BassLine::None:
            break;
    }
}

void playArp(Buses& b, const Section& s, const Chord& chord, long step, int pos) {
    // Number of steps between notes; playArp returns before using it when there is no arpeggio.
    int every = 0;
    switch (s.arp) {
        case Arp::Quarters: every = 4; break;
        case Arp::Eighths: every = 2; break;
        case Arp::Sixteenths: every = 1; break;
        case Arp::None: return;
    }
    // Bars begin on multiples of 4 steps, so testing `pos` or the absolute step gives the same
    // answer for 1, 2 and 4.
    if (pos % every != 0) return;
    // Walk up and down the chord over two octaves.
    static const int order[8] = {0, 2, 1, 3, 2, 4, 3, 1};
    // Notes are counted from step 0 of the track, not from the section, so the figure runs on
    // across section changes of equal speed.
    const long k = floorDiv(step, every);
    const auto& v = chord.voicing;
    // The double modulo keeps the index positive for negative k. For step 50 in eighths, k = 25,
    // 25 % 8 = 1 and order[1] = 2, the chord's third note. With a four-note chord, index 4 wraps
    // to 0.
    const int idx = order[((k % 8) + 8) % 8] % int(v.size());
    // Alternates between one and two octaves up after every eight notes.
    const int octave = floorDiv(k, 8) % 2 == 0 ? 12 : 24;
    const float pan = 0.45f * std::sin(float(k) * 0.7f);
    const float amp = (pos == 0 ? 0.24f : 0.18f) * (0.6f + 0.4f * s.energy);
    // Quarter notes are played an octave lower, since the comparison counts as 1 when true.
    pluck(b, stepTime(step), float(v[std::size_t(idx)] + octave - 12 * (every == 4)), amp, pan,
          0.3f + 0.7f * s.energy);
}

// Lays one table row onto the buses in three passes: step patterns, then pads, then lead. The
// passes share barOrigin, which keeps their chord changes and phrases aligned.
void playSection(Buses& b, const Section& s) {
    // The section may start shortly before its first bar. "pulse" at 14.08 s starts on step 126,
    // while its bar origin is the next multiple of 4, step 128 at 14.30 s, where playEvents also
    // places a crash.
    const long first = firstStepAt(s.start);
    const long last = firstStepAt(s.end);  // exclusive
    // Bars count from the section's first kick (the first step on a beat).
    long barOrigin = first;
    while (((barOrigin % 4) + 4) % 4 != 0) ++barOrigin;
    const auto& prog = *s.chords;
    auto chordAt = [&](long step) -> const Chord& {
        // Steps before the bar origin give bar -1, so they are raised to 0 and use the first
        // chord.
        const long bar = std::max(0L, floorDiv(step - barOrigin, kStepsPerBar));
        const long per = std::max(1, s.barsPerChord);
        return *prog[std::size_t((bar / per) % long(prog.size()))];
    };

    for (long step = first; step < last; ++step) {
        // Lead-in steps count as the end of a preceding bar: step 126 with origin 128 gives
        // position 14.
        const int pos = int(((step - barOrigin) % kStepsPerBar + kStepsPerBar) % kStepsPerBar);
        const Chord& chord = chordAt(step);
        playDrums(b, s, step, pos);
        playBass(b, s, chord, step, pos);
        playArp(b, s, chord, step, pos);
    }

    // Pads: one chord per bar (or per two bars), from the section's start.
    if (s.barsPerChord > 0) {
        // One bar lasts 1.76 s.
        const double chordLength = kStep * kStepsPerBar * s.barsPerChord;
        const double span = s.end - s.start;
        double t = s.start;
        long bar = 0;
        // A remainder of 0.05 s or less is dropped instead of starting a barely audible sliver of
        // a chord.
        while (t < s.end - 0.05) {
            // `bar` counts chords here, not bars. The first pad also covers the lead-in: in
            // "pulse" it runs from 14.08 to 14.30 + 1.76 = 16.06 s, and the second is cut at the
            // section's end, 17.60 s.
            const double barStart = stepTime(barOrigin) + chordLength * double(bar + 1);
            // The t + 0.2 minimum makes each pass move forward, so the loop is sure to end.
            const double end = std::min(s.end, std::max(barStart, t + 0.2));
            const Chord& chord = *prog[std::size_t(bar % long(prog.size()))];
            const float k0 = float((t - s.start) / span), k1 = float((end - s.start) / span);
            // Interpolates by ratio, so the filter moves equal musical intervals in equal times:
            // halfway from 500 to 2400 it is at about 1095, not 1450. One pad's end value is the
            // next one's start value, so the sweep has no jumps.
            const float c0 = s.padCutoff0 * std::pow(s.padCutoff1 / s.padCutoff0, k0);
            const float c1 = s.padCutoff0 * std::pow(s.padCutoff1 / s.padCutoff0, k1);
            pad(b, t, chord.voicing, end - t, 0.04f * s.padLevel, c0, c1, bar == 0 ? 0.4f : 0.12f,
                0.7f);
            t = end;
            ++bar;
        }
    }

    if (s.lead) {
        const Phrase& phrase = *s.lead;
        const long phraseSteps = 4 * kStepsPerBar;
        // The first note is given its own pitch as the previous one; later notes get the pitch
        // before them, also across repeats of the phrase.
        float previous = float(phrase.front().pitch + s.leadShift);
        for (long base = barOrigin; base < last; base += phraseSteps) {
            for (const Note& n : phrase) {
                const long step = base + n.step;
                // Phrases repeat every 64 steps and the last repeat may be partial. "peak" has 86
                // steps after its bar origin, so its second pass stops before the note at step 22.
                // Note lengths are not shortened, so a last note can extend past the section.
                if (step >= last) break;
                const float pitch = float(n.pitch + s.leadShift);
                lead(b, stepTime(step), pitch, previous, kStep * n.length * 0.92, 0.22f,
                     0.4f + 0.6f * s.energy);
                previous = pitch;
            }
        }
    }
}

// Moments that belong to the timeline rather than to a section's patterns.
void playEvents(Buses& b) {
    // Title: sparse bells over the opening pads, and a sub drone underneath.
    static const int bellNotes[] = {81, 76, 79, 72, 84, 76, 74, 69, 79, 81, 76, 72};
    // Two beats apart, from 1.32 s to 11.22 s, with every third bell half a beat late and the
    // sides alternating.
    for (int i = 0; i < 12; ++i)
        bell(b, 1.32 + 0.88 * i + (i % 3 == 2 ? 0.22 : 0.0), float(bellNotes[i]), 0.1f,
             i % 2 ? 0.5f : -0.5f);
    drone(b, 0.0, 14.5, 33.0f, 0.12f);
    riser(b, 10.56, 14.08, 0.18f, 400.0f, 7000.0f);

    // Crashes where the drums enter or the picture cuts.
    for (double t : {14.30, 17.82, 27.94, 30.14, 42.90, 71.94, 86.02, 114.18, 132.22, 151.98,
                     159.94, 170.06})
        crash(b, t, 0.22f);

    // Accent: a chord stab on every kick.
    for (double t = 27.94; t < 29.92; t += kBeat) stab(b, t, kAm9.voicing, 0.05f);

    // Break: a snare roll that doubles its speed each beat into the gap before the groove.
    for (int beat = 0; beat < 6; ++beat) {
        // Gives 1, 1, 2, 2, 4 and 4 hits per beat.
        const int hits = beat < 2 ? 1 : (beat < 4 ? 2 : 4);
        for (int h = 0; h < hits; ++h) {
            const double t = 39.6 + 0.22 + kBeat * beat + kBeat * h / hits;
            // The six beats run to 42.46 s, beyond the gap's start at 42.24 s, so late hits are
            // dropped.
            if (t < 42.24) snare(b, t, 0.12f + 0.05f * beat);
        }
    }
    riser(b, 39.6, 42.24, 0.22f, 300.0f, 9000.0f);
    // Falls on the first kick of the "wobble" section, two steps after its start.
    impact(b, 42.90, 0.4f);

    // Back from the filtered stretch.
    riser(b, 69.96, 71.72, 0.2f, 500.0f, 8000.0f);

    // Build-up: accelerating snare roll, riser, and crashes on the flashes.
    for (long step = firstStepAt(100.76); step < firstStepAt(106.92); ++step) {
        const double t = stepTime(step);
        // Progress through the 6.16 s build, from 0 to 1; it sets both the density and the
        // loudness of the roll.
        const double k = (t - 100.76) / 6.16;
        // Hits fall on each beat for the first 35 %, on eighths up to 65 %, and on each sixteenth
        // after that.
        const int every = k < 0.35 ? 4 : (k < 0.65 ? 2 : 1);
        if (step % every == 0) snare(b, t, 0.08f + 0.2f * float(k));
    }
    riser(b, 100.76, 106.92, 0.25f, 200.0f, 10000.0f);
    for (double t : {104.06, 105.82, 106.7}) crash(b, t, 0.2f);
    impact(b, 107.14, 0.45f);

    // Tension and blackout: a low drone, then near-silence with a riser into the
    // new section.
    drone(b, 107.0, 110.6, 33.0f, 0.1f);
    riser(b, 111.25, 113.96, 0.14f, 150.0f, 6000.0f);
    impact(b, 114.18, 0.5f);

    // Into the most intense section, and out of the breakdown.
    riser(b, 128.48, 132.0, 0.2f, 300.0f, 9000.0f);
    impact(b, 132.22, 0.4f);
    // A snare on each sixteenth, rising from 0.08 towards 0.26 at the end of the breakdown.
    for (long step = firstStepAt(149.6); step < firstStepAt(151.8); ++step)
        snare(b, stepTime(step), 0.08f + 0.18f * float((stepTime(step) - 149.6) / 2.2));
    riser(b, 147.4, 151.8, 0.22f, 250.0f, 9000.0f);
    impact(b, 151.98, 0.4f);
    riser(b, 166.32, 169.84, 0.18f, 300.0f, 8000.0f);

    // Two lettering moments: a single hit each, then space.
    for (double t : {177.10, 180.18}) {
        impact(b, t, 0.45f);
        stab(b, t, kAm9.voicing, 0.07f);
        crash(b, t, 0.18f);
    }

    // Coda and end title: bells, then the last chord rings out with the picture.
    for (int i = 0; i < 6; ++i)
        bell(b, 182.16 + 0.88 * i, float(bellNotes[(i * 5) % 12]), 0.06f, i % 2 ? -0.4f : 0.4f);
    impact(b, 186.22, 0.35f);
    pad(b, 186.22, {45, 52, 57, 60, 64, 71}, 3.0, 0.03f, 2500.0f, 700.0f, 0.05f, 3.0f);
    bell(b, 186.22, 81.0f, 0.06f, 0.0f);
}

// ---------------------------------------------------------------- mixdown

// Master filter over the timeline: closes through the filtered stretch and the
// hush, opens across the returns and the build-up. Above 19 kHz it is bypassed.
float masterCutoff(double t) {
    // Moves by ratio like the pad sweep and holds the end values outside t0 to t1.
    auto glide = [](double t, double t0, double t1, double f0, double f1) {
        return float(f0 * std::pow(f1 / f0, std::clamp((t - t0) / (t1 - t0), 0.0, 1.0)));
    };
    if (t >= 61.6 && t < 63.8) return glide(t, 61.6, 63.8, 20000.0, 1500.0);
    // The sweep ends at 69.08 s and the clamp holds 450 until 69.96 s, where the next segment
    // starts from the same value. Keep neighbouring end points equal, or the filter will jump.
    if (t >= 63.8 && t < 69.96) return glide(t, 63.8, 69.08, 1500.0, 450.0);
    if (t >= 69.96 && t < 71.72) return glide(t, 69.96, 71.72, 450.0, 20000.0);
    if (t >= 98.56 && t < 100.76) return glide(t, 98.56, 100.76, 20000.0, 1200.0);
    if (t >= 100.76 && t < 106.92) return glide(t, 100.76, 106.92, 1200.0, 20000.0);
    return 20000.0f;
}

// Master level: fade-in, the "down" stretch, the blackout and the final fade.
float masterLevel(double t) {
    float g = 1.0f;
    // Quarter sine from 0 at the start to 1 at 4 s.
    if (t < 4.0) g = float(std::sin(0.5 * M_PI * t / 4.0));
    if (t >= 63.8 && t < 69.96) g *= 0.8f;
    // Drops linearly and stays at 0.03 from just under 0.8 s after the start of the blackout, then
    // returns to full level at 113.96 s.
    if (t >= 110.0 && t < 113.96) g *= std::max(0.03f, float(1.0 - (t - 110.0) / 0.8));
    // Quarter cosine that reaches zero at 192.4 s, just before kTrackEnd. The inner limit stops it
    // from swinging past zero, and the outer one removes a tiny negative rounding result.
    if (t >= 187.5) g *= float(std::max(0.0, std::cos(0.5 * M_PI * std::min(1.0, (t - 187.5) / 4.9))));
    return g;
}

// Builds one gain value per sample from the recorded ducks, 1 meaning untouched. A duck's time
// must not be negative, as it becomes an unsigned index, and its length must exceed 4 ms for the
// recovery formula to hold.
std::vector<float> duckCurve(const Buses& b) {
    std::vector<float> g(b.size(), 1.0f);
    for (const auto& d : b.ducks) {
        const std::size_t s0 = std::size_t(std::llround(d.time * kFs));
        const std::size_t n = std::size_t(d.length * kFs);
        for (std::size_t i = 0; i < n && s0 + i < g.size(); ++i) {
            const float tt = float(i) / kFs;
            // Goes down linearly over 4 ms, which avoids a click, then recovers along a curve.
            // Halfway through the recovery k = 1 - 0.5^1.5 = 0.65, so a depth of 0.5 leaves a gain
            // of about 0.68.
            const float k = tt < 0.004f ? tt / 0.004f : 1.0f - std::pow((tt - 0.004f) / (d.length - 0.004f), 1.5f);
            // Overlapping ducks take the lower gain instead of multiplying, so fast kicks do not
            // push the music down further and further.
            g[s0 + i] = std::min(g[s0 + i], 1.0f - d.depth * std::max(0.0f, k));
        }
    }
    return g;
}

}  // namespace

// Sections and events must be played before the sends are read, because the reverb and the echo
// process the finished send buses in one go. The result is interleaved left/right, the layout
// encodeSoundtrack takes.
std::vector<float> renderMusic() {
    Buses b(kMusicSamples);
    for (const Section& s : sections()) playSection(b, s);
    playEvents(b);

    Stereo returns(b.size());
    addReverb(b.reverbSend, returns, 0.86f, 0.45f, 1.0f);
    // Three steps, or 0.33 s, between repeats.
    addPingPongDelay(b.delaySend, returns, int(std::lround(3 * kStep * kFs)), 0.45f, 3500.0f, 0.7f);

    const std::vector<float> duck = duckCurve(b);
    Stereo mix(b.size());
    Svf filterL, filterR;
    Svf lowCutL, lowCutR;
    lowCutL.set(28.0f, 0.7f);
    lowCutR.set(28.0f, 0.7f);
    for (std::size_t i = 0; i < b.size(); ++i) {
        const double t = double(i) / kFs;
        // Coefficients are refreshed every 32 samples, which is often enough for slow sweeps and
        // spares most of the work of recomputing them.
        if ((i & 31) == 0) {
            const float fc = masterCutoff(t);
            filterL.set(fc, 1.1f);
            filterR.set(fc, 1.1f);
        }
        // Music and effect returns are ducked together; the drums keep their full level.
        float l = b.drums.l[i] + duck[i] * (b.music.l[i] + returns.l[i]);
        float r = b.drums.r[i] + duck[i] * (b.music.r[i] + returns.r[i]);
        // The filters run even while bypassed, so their state already matches the signal when the
        // output switches over to them.
        filterL.tick(l);
        filterR.tick(r);
        if (masterCutoff(t) < 19000.0f) {
            l = filterL.lp;
            r = filterR.lp;
        }
        const float level = masterLevel(t);
        // The fx bus joins after the master filter and level, so neither the blackout nor the
        // fades affect it. That is why the cut at kTrackEnd is needed as well.
        l = l * level + b.fx.l[i];
        r = r * level + b.fx.r[i];
        if (t >= kTrackEnd) l = r = 0.0f;
        // Removes content below about 28 Hz before mastering, where it would use up limiter
        // headroom.
        lowCutL.tick(l);
        lowCutR.tick(r);
        mix.l[i] = lowCutL.hp;
        mix.r[i] = lowCutR.hp;
    }
    // The buses are not read again, so they are emptied before masterToLoudness makes its own
    // full-length copy of the mix.
    b = Buses(0);

    const double lufs = masterToLoudness(mix, -14.0, -1.6f);
    const float peak = truePeak(mix);
    // The 1e-9 minimum makes silence print as -180 dB instead of minus infinity.
    std::fprintf(stderr, "assetgen: music mastered to %.2f LUFS, true peak %.2f dBFS\n", lufs,
                 20.0 * std::log10(std::max(peak, 1e-9f)));

    std::vector<float> out(2 * mix.size());
    for (std::size_t i = 0; i < mix.size(); ++i) {
        out[2 * i] = mix.l[i];
        out[2 * i + 1] = mix.r[i];
    }
    return out;
}

}  // namespace assetgen
