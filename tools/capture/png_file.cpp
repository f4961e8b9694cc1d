/*
 * Encodes RGB pixels to PNG and back through libpng, and stages output files under a temporary
 * name until a rename puts them in place. commitPng ties the two together: it encodes into the
 * staged file, closes and syncs it, decodes it again from disk, compares the pixels and then
 * renames. A libpng error jumps back into encode or decode, which free their structs and return
 * false; their callers turn that and the filled PngErrorState into a CaptureError. A StagedFile
 * ends in commit or discard, and done_ records that it has ended.
 */
#include "png_file.h"

#include "interrupt.h"

#include <cerrno>
#include <csetjmp>
#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

std::string lastSystemError() { return std::strerror(errno); }

namespace {

// libpng reports errors by longjmp; the message is kept here for the exception.
struct PngErrorState {
    char message[256] = "";
    FILE* file = nullptr;  // written through writeToFile
    int writeError = 0;    // errno of a failed write
};

// libpng's own writer says only "Write Error"; this one keeps the reason.
void writeToFile(png_structp png, png_bytep data, size_t length) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    if (std::fwrite(data, 1, length, state->file) != length) {
        // errno is kept before the jump and the clean-up can change it; EIO stands in for 0,
        // because a zero writeError reads as no failure.
        state->writeError = errno ? errno : EIO;
        png_error(png, "write failed");
    }
}

void flushFile(png_structp png) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    if (std::fflush(state->file) != 0) {
        state->writeError = errno ? errno : EIO;
        png_error(png, "write failed");
    }
}

void onPngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    // libpng requires that an error handler does not return; the 1 makes setjmp yield true and
    // take the clean-up branch.
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// Plain-data locals only between setjmp and longjmp: nothing with a destructor
// may be skipped by the jump.
bool encode(FILE* file, const uint8_t* rgb, uint32_t width, uint32_t height, PngErrorState& state) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, onPngError, onPngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // setjmp gives 0 on the direct call and 1 after an error, so one branch frees the structs for
    // a missing info and for later failures.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    state.file = file;
    png_set_write_fn(png, nullptr, writeToFile, flushFile);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y) png_write_row(png, rgb + size_t(y) * width * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool decode(FILE* file, RgbImage& image, PngErrorState& state) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, onPngError, onPngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    png_uint_32 width = png_get_image_width(png, info);
    png_uint_32 height = png_get_image_height(png, info);
    int colourType = png_get_color_type(png, info);
    if (png_get_bit_depth(png, info) != 8) png_error(png, "not an 8-bit PNG");
    if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (colourType & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
    png_read_update_info(png, info);
    // The transforms must leave exactly three bytes per pixel, since png_read_row writes a whole
    // row into a slot of width * 3 bytes.
    if (png_get_rowbytes(png, info) != size_t(width) * 3) png_error(png, "unexpected row layout");
    image.width = width;
    image.height = height;
    image.rgb.resize(size_t(width) * height * 3); // resized before any jump can skip it
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, image.rgb.data() + size_t(y) * width * 3, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

} // namespace

void writePngRgb(FILE* file, const uint8_t* rgb, uint32_t width, uint32_t height) {
    PngErrorState state;
    // Cleared so that a stale value is not reported as the cause of a short write.
    errno = 0;
    bool encoded = encode(file, rgb, width, height, state);
    // Tested before encoded: a failed write also makes encode return false, and the system's
    // reason says more than libpng's message.
    if (state.writeError) throw CaptureError(std::string("cannot be written (") + std::strerror(state.writeError) + ")");
    if (!encoded) throw CaptureError(std::string("PNG encoding failed: ") + state.message);
    if (std::fflush(file) != 0 || std::ferror(file)) throw CaptureError("cannot be written (" + lastSystemError() + ")");
}

RgbImage readPngRgb(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw CaptureError(path + ": " + lastSystemError());
    RgbImage image;
    PngErrorState state;
    bool ok = decode(file, image, state);
    std::fclose(file);
    if (!ok) throw CaptureError(path + ": " + state.message);
    return image;
}

// The buffers must not overlap, as red is stored before blue is read. Blue 10, green 20, red 30,
// alpha 255 becomes 30, 20, 10.
void bgraToRgb(const uint8_t* bgra, size_t pixelCount, uint8_t* rgb) {
    for (size_t i = 0; i < pixelCount; ++i) {
        rgb[3 * i + 0] = bgra[4 * i + 2];
        rgb[3 * i + 1] = bgra[4 * i + 1];
        rgb[3 * i + 2] = bgra[4 * i + 0];
    }
}

// Staying in the target's directory keeps a later rename within one file system. With tag
// "partial" and pid 42, "out/a.png" gives "out/.a.png.partial-42"; a target without a slash gets
// no directory part.
std::string temporaryNameFor(const std::string& target, const char* tag, const char* extension) {
    size_t slash = target.rfind('/');
    std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return directory + "." + name + "." + tag + "-" + std::to_string(getpid()) + extension;
}

void commitPng(StagedFile& file, const uint8_t* rgb, uint32_t width, uint32_t height) {
    try {
        writePngRgb(file.file(), rgb, width, height);
        file.finishWriting();
    } catch (const CaptureError& failure) {
        throw CaptureError(file.target() + ": " + failure.what());
    }
    // Read back: what the file system kept must be the picture, whole.
    RgbImage back;
    try {
        back = readPngRgb(file.temporaryPath());
    } catch (const CaptureError& failure) {
        throw CaptureError(file.target() + ": the PNG written does not read back (" + failure.what() + ")");
    }
    // The dimensions need their own test: a 2x8 picture has as many bytes as a 4x4 one.
    if (back.width != width || back.height != height ||
        !std::equal(back.rgb.begin(), back.rgb.end(), rgb, rgb + size_t(width) * height * 3))
        throw CaptureError(file.target() + ": the PNG written does not read back as the frame");
    file.commit();
}

StagedFile::StagedFile(std::string target) : target_(std::move(target)) {
    struct stat status{};
    if (target_.empty() || target_.back() == '/') throw CaptureError(target_ + ": not a file name");
    if (stat(target_.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        throw CaptureError(target_ + ": is a directory");
    temporary_ = temporaryNameFor(target_, "partial");
    // O_EXCL makes an existing file of this name an error instead of overwriting it.
    int fd = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw CaptureError(target_ + ": cannot be written (" + lastSystemError() + ")");
    file_ = fdopen(fd, "wb");
    // A constructor that throws gets no destructor call, so the descriptor and the file are
    // released by hand.
    if (!file_) {
        close(fd);
        unlink(temporary_.c_str());
        throw CaptureError(target_ + ": cannot be written (" + lastSystemError() + ")");
    }
    registerTemporaryFile(temporary_);
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::finishWriting() {
    if (done_) throw CaptureError(target_ + ": already closed");
    bool closed = !file_ || std::fclose(file_) == 0;
    file_ = nullptr;
    // Reopening by path also covers a file filled by another process, when file_ is already null.
    // It lets commit repeat this call after commitPng has made it once.
    int fd = closed ? open(temporary_.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    bool synced = fd >= 0 && fsync(fd) == 0;
    // Taken before close and discard, which may change errno.
    std::string reason = lastSystemError();
    if (fd >= 0) close(fd);
    if (!synced) {
        discard();
        throw CaptureError(target_ + ": cannot be written (" + reason + ")");
    }
}

void StagedFile::commit() {
    finishWriting();
    // Set before the rename so that the destructor's discard does nothing afterwards; the failure
    // branch therefore removes the temporary file itself.
    done_ = true;
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        std::string reason = lastSystemError();
        unlink(temporary_.c_str());
        unregisterTemporaryFile(temporary_);
        throw CaptureError(target_ + ": cannot be written (" + reason + ")");
    }
    unregisterTemporaryFile(temporary_);
}

void StagedFile::closeForOtherWriter() {
    if (file_ && std::fclose(file_) != 0) throw CaptureError(target_ + ": cannot be written (" + lastSystemError() + ")");
    file_ = nullptr;
}

void StagedFile::discard() {
    if (done_) return;
    done_ = true;
    if (file_) std::fclose(file_);
    file_ = nullptr;
    unlink(temporary_.c_str());
    unregisterTemporaryFile(temporary_);
}
