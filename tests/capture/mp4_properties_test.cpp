// The mp4's own properties, read by ffprobe, against what was asked: frame
// count, frame rate and each frame's time, the picture's and the sound's
// durations, the pixel format and the colour tags the tool sets.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "capture_support.h"

namespace {

// ffprobe's key=value lines for the first stream of a type ("v" or "a").
std::map<std::string, std::string> streamFields(const std::string& path, const std::string& type) {
    ProcessResult r = runProcess({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", type + ":0",
                                  "-show_entries",
                                  "stream=codec_name,width,height,pix_fmt,color_range,color_space,color_transfer,"
                                  "color_primaries,r_frame_rate,avg_frame_rate,start_time,duration,nb_read_frames,"
                                  "sample_rate,channels",
                                  "-of", "default=noprint_wrappers=1", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> fields;
    for (const std::string& line : splitLines(r.out))
        if (size_t eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    return fields;
}

double number(const std::map<std::string, std::string>& fields, const std::string& key) {
    auto it = fields.find(key);
    return it == fields.end() || it->second == "N/A" ? -1.0 : std::stod(it->second);
}

} // namespace

// A rate that is not a whole number and a range that is not a whole number of
// frames: frames 180 and 180.133 s (the next, 180.267, lies past --to), so the
// picture lasts 2 / 7.5 s while the sound is cut to the 0.25 s asked for.
TEST(CaptureMp4, PropertiesAreWhatWasAsked) {
    constexpr double kFps = 7.5, kFrom = 180.0, kTo = 180.25;
    constexpr int kFrames = 2;
    const std::string mp4 = scratchDirectory("mp4-properties") + "/clip.mp4";
    ProcessResult r = runProcess({captureExecutable(), "--from", "180", "--to", "180.25", "--fps", "7.5", "--size",
                                  "320x180", "--out", mp4});
    ASSERT_EQ(r.status, 0) << r.err;

    ProcessResult streams = runProcess({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_type",
                                        "-of", "csv=p=0", mp4});
    EXPECT_EQ(splitLines(streams.out), (std::vector<std::string>{"video", "audio"}));

    std::map<std::string, std::string> video = streamFields(mp4, "v");
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["width"], "320");
    EXPECT_EQ(video["height"], "180");
    EXPECT_EQ(video["nb_read_frames"], std::to_string(kFrames));
    EXPECT_EQ(video["r_frame_rate"], "15/2");
    EXPECT_EQ(video["avg_frame_rate"], "15/2");
    EXPECT_NEAR(number(video, "start_time"), 0.0, 1e-6);
    EXPECT_NEAR(number(video, "duration"), kFrames / kFps, 1e-4);
    // The frames' display values: 4:2:0 with BT.709's matrix in TV range, and
    // tags that tell a player so, with the sRGB curve the values carry.
    EXPECT_EQ(video["pix_fmt"], "yuv420p");
    EXPECT_EQ(video["color_range"], "tv");
    EXPECT_EQ(video["color_space"], "bt709");
    EXPECT_EQ(video["color_primaries"], "bt709");
    EXPECT_EQ(video["color_transfer"], "iec61966-2-1");

    // Frame i shows at i / fps, to the time base.
    ProcessResult times = runProcess({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "frame=pts_time", "-of", "default=noprint_wrappers=1", mp4});
    std::vector<double> shown;
    for (const std::string& line : splitLines(times.out))
        if (line.rfind("pts_time=", 0) == 0) shown.push_back(std::stod(line.substr(9)));
    ASSERT_EQ(shown.size(), size_t(kFrames)) << times.out;
    for (int i = 0; i < kFrames; ++i) EXPECT_NEAR(shown[i], i / kFps, 1e-5) << "frame " << i;

    std::map<std::string, std::string> audio = streamFields(mp4, "a");
    EXPECT_EQ(audio["codec_name"], "aac");
    EXPECT_EQ(audio["sample_rate"], "44100");
    EXPECT_EQ(audio["channels"], "2");
    EXPECT_NEAR(number(audio, "start_time"), 0.0, 1e-6);
    EXPECT_NEAR(number(audio, "duration"), kTo - kFrom, 1.0 / 44100.0);
}
