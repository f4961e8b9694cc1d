// PNG encoding, the channel order of FinalImage, and staged files (no GPU).
#include <gtest/gtest.h>

#include <random>

#include "capture_support.h"
#include "png_file.h"

namespace {

// The generator's seed is fixed, so a given size yields the same bytes on each run and a failure
// can be reproduced. The split uses integer division: width 7 gives three smooth columns and four
// of noise, width 1 gives noise alone.
std::vector<uint8_t> testPicture(uint32_t width, uint32_t height) {
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    std::mt19937 random(1234);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
            // Left half smooth, right half noise: both filter paths of the encoder.
            if (x < width / 2) {
                p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x ^ y);
            } else {
                p[0] = uint8_t(random()), p[1] = uint8_t(random()), p[2] = uint8_t(random());
            }
        }
    return rgb;
}

// Raw rgb24 output has no header and no row padding, so its bytes compare directly with the source
// vector. The decoded copy stays beside the PNG, and -y lets ffmpeg overwrite an earlier one.
std::vector<uint8_t> decodeWithFfmpeg(const std::string& path) {
    std::string raw = path + ".rgb";
    ProcessResult r = runProcess({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", path, "-f", "rawvideo", "-pix_fmt",
                                  "rgb24", raw});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string bytes = readWholeFile(raw);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(CapturePng, RoundTripsThroughLibpngAndAnIndependentDecoder) {
    const std::string directory = scratchDirectory("png");
    struct Size {
        uint32_t width, height;
    };
    // Widths must differ, since the file name is built from the width alone. A row of the 7x3
    // picture takes 21 bytes, so any rounding of rows to four bytes would show.
    for (Size size : {Size{1, 1}, Size{7, 3}, Size{1920, 1080}}) {
        std::vector<uint8_t> rgb = testPicture(size.width, size.height);
        std::string path = directory + "/p" + std::to_string(size.width) + ".png";
        {
            StagedFile file(path);
            writePngRgb(file.file(), rgb.data(), size.width, size.height);
            file.commit();
        }
        RgbImage decoded = readPngRgb(path);
        EXPECT_EQ(decoded.width, size.width);
        EXPECT_EQ(decoded.height, size.height);
        EXPECT_TRUE(decoded.rgb == rgb) << size.width << "x" << size.height;
        EXPECT_TRUE(decodeWithFfmpeg(path) == rgb) << size.width << "x" << size.height;
    }
}

TEST(CapturePng, ReadingRejectsWhatIsNotAPng) {
    const std::string directory = scratchDirectory("notpng");
    std::string path = directory + "/fake.png";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs("definitely not a PNG file", f);
    // Closing flushes the buffered text. Without it the reader could meet an empty file and throw
    // for that reason instead.
    std::fclose(f);
    EXPECT_THROW(readPngRgb(path), CaptureError);
    EXPECT_THROW(readPngRgb(directory + "/missing.png"), CaptureError);
}

TEST(CapturePng, FinalImageBytesBecomeRedGreenBlue) {
    // FinalImage pixels: blue, green, red, alpha.
    const uint8_t bgra[] = {10, 20, 30, 255, 0, 0, 255, 7, 255, 128, 0, 0};
    uint8_t rgb[9] = {};
    // The count is in pixels: 12 bytes go in and 9 come out. Alpha is dropped without scaling the
    // colours, so the second pixel keeps red 255 despite alpha 7.
    bgraToRgb(bgra, 3, rgb);
    const uint8_t expected[] = {30, 20, 10, 255, 0, 0, 0, 128, 255};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(rgb[i], expected[i]) << i;
}

TEST(CaptureStagedFile, AppearsOnlyOnCommitAndLeavesNothingWhenDropped) {
    const std::string directory = scratchDirectory("staged");
    const std::string target = directory + "/still.png";
    {
        StagedFile file(target);
        std::fputs("partial", file.file());
        EXPECT_FALSE(fileExists(target));
        EXPECT_EQ(directoryEntries(directory).size(), 1u); // only the hidden temporary
    }
    // Leaving the scope without commit() removed the temporary, so the same target can be staged
    // again below.
    EXPECT_TRUE(directoryEntries(directory).empty());
    {
        StagedFile file(target);
        std::fputs("whole", file.file());
        file.commit();
    }
    EXPECT_EQ(readWholeFile(target), "whole");
    EXPECT_EQ(directoryEntries(directory), std::vector<std::string>{"still.png"});

    EXPECT_THROW(StagedFile{directory + "/missing/still.png"}, CaptureError);
    // The braces matter: StagedFile(directory) as a statement would declare a new variable named
    // directory.
    EXPECT_THROW(StagedFile{directory}, CaptureError); // a directory is not a file
    // Both refusals leave the committed file in place, and the missing subdirectory is not
    // created.
    EXPECT_EQ(directoryEntries(directory), std::vector<std::string>{"still.png"});
}

} // namespace
