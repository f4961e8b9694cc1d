// Prints how well the soundtrack follows the picture: its integrated loudness
// and true peak (ffmpeg's EBU R128 filter), and where the onsets of its low band
// (kick and bass) land against the beat grid T = 0.22 + 0.44 n that the visuals
// pulse on.
//
// Usage: soundtrack_timing <soundtrack.mp3>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <miniaudio.h>

namespace {

constexpr double kRate = 44100.0;
constexpr double kBeat = 0.44;
constexpr double kGridStart = 0.22;

// Stretches with drums, between the picture's breaks and quiet moments.
constexpr std::pair<double, double> kDrumSections[] = {
    {14.08, 36.96}, {42.68, 61.6}, {69.96, 110.0}, {114.44, 141.68}, {151.8, 176.88},
};

std::vector<float> decodeMono(const char* path) {
    ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 2, 44100);
    ma_decoder decoder;
    if (ma_decoder_init_file(path, &config, &decoder) != MA_SUCCESS) return {};
    std::vector<float> mono;
    std::vector<float> block(2 * 4096);
    for (;;) {
        ma_uint64 read = 0;
        ma_decoder_read_pcm_frames(&decoder, block.data(), 4096, &read);
        for (ma_uint64 i = 0; i < read; ++i) mono.push_back(0.5f * (block[2 * i] + block[2 * i + 1]));
        if (read < 4096) break;
    }
    ma_decoder_uninit(&decoder);
    return mono;
}

// Kick onsets: the low band's envelope rising fast to a strong peak; the onset
// is where it first passes half of that peak.
std::vector<double> detectKickOnsets(const std::vector<float>& mono) {
    const float k = float(1.0 - std::exp(-2.0 * M_PI * 120.0 / kRate));
    std::vector<float> envelope(mono.size());
    float s1 = 0, s2 = 0, env = 0;
    for (size_t i = 0; i < mono.size(); ++i) {
        s1 += k * (mono[i] - s1);
        s2 += k * (s1 - s2);
        env = std::max(std::abs(s2), env * 0.9989f); // about 20 ms release
        envelope[i] = env;
    }
    float loudest = *std::max_element(envelope.begin(), envelope.end());
    std::vector<double> onsets;
    const size_t rise = size_t(0.015 * kRate), gap = size_t(0.15 * kRate);
    for (size_t i = rise; i < envelope.size(); ++i) {
        // The envelope at least doubles within 15 ms, to a tenth of the loudest level.
        if (envelope[i] < loudest / 10 || envelope[i] < 2.0f * envelope[i - rise]) continue;
        size_t peakAt = i;
        while (peakAt + 1 < envelope.size() && envelope[peakAt + 1] >= envelope[peakAt]) ++peakAt;
        size_t start = i - rise;
        while (start < peakAt && envelope[start] < 0.5f * envelope[peakAt]) ++start;
        onsets.push_back(double(start) / kRate);
        i = peakAt + gap;
    }
    return onsets;
}

void printLoudness(const char* path) {
    std::string command = std::string("ffmpeg -nostats -hide_banner -i '") + path +
                          "' -af ebur128=peak=true -f null - 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return;
    char line[512];
    bool summary = false;
    while (std::fgets(line, sizeof line, pipe)) {
        std::string s(line);
        if (s.find("Summary:") != std::string::npos) summary = true;
        if (!summary) continue;
        double value;
        if (std::sscanf(line, " I: %lf LUFS", &value) == 1) std::printf("integrated loudness: %.1f LUFS\n", value);
        if (std::sscanf(line, " Peak: %lf dBFS", &value) == 1) std::printf("true peak:           %.1f dBFS\n", value);
    }
    pclose(pipe);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: soundtrack_timing <soundtrack.mp3>\n");
        return 2;
    }
    printLoudness(argv[1]);
    std::vector<float> mono = decodeMono(argv[1]);
    if (mono.empty()) {
        std::fprintf(stderr, "soundtrack_timing: cannot decode %s\n", argv[1]);
        return 1;
    }
    std::vector<double> onsets = detectKickOnsets(mono);
    int inSections = 0, onGrid = 0, offBeat = 0;
    for (double t : onsets) {
        bool drums = std::any_of(std::begin(kDrumSections), std::end(kDrumSections),
                                 [&](auto s) { return t >= s.first && t < s.second; });
        if (!drums) continue;
        double n = std::round((t - kGridStart) / kBeat);
        double offset = t - (kGridStart + kBeat * n);
        ++inSections;
        onGrid += std::abs(offset) <= 0.010;
        // The bass plays on the off-beats; its notes rise in the same low band.
        offBeat += std::abs(std::abs(offset) - kBeat / 2) <= 0.010;
    }
    std::printf("low-band onsets detected: %zu (%d in the drum sections)\n", onsets.size(), inSections);
    if (inSections > 0) {
        std::printf("  within 10 ms of 0.22 + 0.44 n (kicks):     %.1f %%\n", 100.0 * onGrid / inSections);
        std::printf("  within 10 ms of the off-beats (bass notes): %.1f %%\n", 100.0 * offBeat / inSections);
        int kicks = onGrid, beats = 0;
        for (auto [from, to] : kDrumSections) beats += int((to - from) / kBeat);
        std::printf("kick onsets on the grid: %d of about %d beats in the drum sections\n", kicks, beats);
    }
    return 0;
}
