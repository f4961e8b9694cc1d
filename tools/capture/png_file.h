// 8-bit RGB pictures to and from PNG (libpng), and files that appear under their
// final name only once complete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

// A failure of the tool after the command line was accepted (I/O, ffmpeg, decoding).
struct CaptureError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RgbImage {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb; // rows top to bottom, 3 bytes per pixel
};

// Encodes width x height RGB pixels as an 8-bit RGB PNG into an open file.
// Throws CaptureError naming the system's reason when a write fails.
void writePngRgb(FILE* file, const uint8_t* rgb, uint32_t width, uint32_t height);

// Decodes any 8-bit PNG as RGB (alpha dropped, grey and palette expanded). Throws CaptureError.
RgbImage readPngRgb(const std::string& path);

// FinalImage holds blue, green, red, alpha per pixel; pictures want red, green, blue.
void bgraToRgb(const uint8_t* bgra, size_t pixelCount, uint8_t* rgb);

// A file written under a hidden temporary name in the target's directory and
// renamed over the target on commit, so a reader never sees half a file.
// Creating it proves the directory is writable; dropping it uncommitted removes it.
class StagedFile {
public:
    explicit StagedFile(std::string target); // throws CaptureError
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    FILE* file() { return file_; }
    const std::string& target() const { return target_; }
    const std::string& temporaryPath() const { return temporary_; }
    // Closes this handle but keeps the temporary file for another writer (ffmpeg).
    void closeForOtherWriter();
    // Closes the handle if open and flushes the file to its device, so that a
    // write the system deferred fails here. Throws CaptureError.
    void finishWriting();
    void commit(); // finishWriting, then renames; throws CaptureError
    void discard();

private:
    std::string target_, temporary_;
    FILE* file_ = nullptr;
    bool done_ = false;
};

// Writes the frame's PNG into the staged file and gives it its final name once
// it decodes back to exactly these pixels. Throws CaptureError naming the file.
void commitPng(StagedFile& file, const uint8_t* rgb, uint32_t width, uint32_t height);

// The hidden temporary name for a target: ".<name>.<tag>-<pid><extension>" in the same directory.
std::string temporaryNameFor(const std::string& target, const char* tag, const char* extension = "");

// The system's reason for the last failure (errno) as text.
std::string lastSystemError();
