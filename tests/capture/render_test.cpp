// Rendered output: the still against FinalImage, a frame range split off into
// another process, and an mp4 stopped by Ctrl-C. Full frames are slow on the
// software driver, so the whole program renders one at 1080p, the still at T1
// (in this process); the still at 640x360, the split-off frame and the mp4's two
// frames are 640x360, held against the still's pixels at the same centres.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>

#include <miniaudio.h>

#include "assets/embedded.h"
#include "capture.h"
#include "capture_support.h"
#include "gpu/resources.h"
#include "reference.h"
#include "support/picture_check.h"
#include "test_paths.h"

namespace {

constexpr size_t kFramePixels = size_t(SCREEN_WIDTH) * SCREEN_HEIGHT;
constexpr size_t kFrameBytes = kFramePixels * 4;

// The sequences below run over [180, 181) at 4 fps, whose frame 1 is at
// T1 = 180.25, the time of the still: among the cheapest frames of the piece,
// with the red and cyan halves of a split overlay (a red/blue swap shows).
constexpr double kFrom = 180.0;

// One headless demo for this process, with validation on so that the tool's
// recording and read-backs are checked by the layer.
Demo& sharedDemo() {
    static Demo* demo = [] {
        auto* d = new Demo; // lives to the end of the process, like the demo's own
        BringUpOptions options;
        options.validation = true;
        options.synchronizationValidation = true;
        startUpGpu(*d, nullptr, options);
        return d;
    }();
    return *demo;
}

// FinalImage copied out with a command of our own, not through the tool's read-back buffer.
std::vector<uint8_t> readFinalImageDirectly(Demo& demo) {
    GpuContext& gpu = demo.gpu;
    Buffer staging = createBuffer(gpu, nullptr, kFrameBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    vkBeginCommandBuffer(gpu.commandBuffer, &gpu.setupBeginInfo);
    memoryBarrier(gpu.commandBuffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = demo.images.finalImage.extent;
    vkCmdCopyImageToBuffer(gpu.commandBuffer, demo.images.finalImage.image, VK_IMAGE_LAYOUT_GENERAL, staging.buffer, 1,
                           &copy);
    memoryBarrier(gpu.commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    submitAndWait(gpu, false);
    std::vector<uint8_t> bytes(kFrameBytes);
    void* mapped = nullptr;
    vkMapMemory(gpu.device, staging.memory, 0, kFrameBytes, 0, &mapped);
    std::memcpy(bytes.data(), mapped, kFrameBytes);
    vkUnmapMemory(gpu.device, staging.memory);
    destroyBuffer(gpu, staging);
    return bytes;
}

struct StillFrame {
    std::string pngPath;
    std::vector<uint8_t> finalImage; // BGRA, as the GPU left it
    uint32_t validationMessages = 0;
    std::string lastValidationMessage;
    int status = -1;
};

// The still at T1, rendered once through the tool's own code in this process.
const StillFrame& stillFrame() {
    static StillFrame* still = [] {
        auto* s = new StillFrame;
        s->pngPath = scratchDirectory("still") + "/still.png";
        Demo& demo = sharedDemo();
        uint32_t before = validationLog().messageCount;
        ParsedOptions parsed = parseCaptureArguments({"--time", "180.25", "--out", s->pngPath});
        EXPECT_EQ(parsed.error, "");
        CaptureOutputs outputs(parsed.options);
        {
            OfflineRenderer renderer(demo);
            FILE* results = std::tmpfile();
            s->status = renderCapture(parsed.options, outputs, renderer, results);
            std::fclose(results);
        }
        s->finalImage = readFinalImageDirectly(demo);
        s->validationMessages = validationLog().messageCount - before;
        s->lastValidationMessage = validationLog().lastMessage;
        return s;
    }();
    return *still;
}

TEST(CaptureRender, StateDumpReadsTheBufferTheStatePassWrote) {
    Demo& demo = sharedDemo();
    uint32_t before = validationLog().messageCount;
    ParsedOptions parsed = parseCaptureArguments({"--time", "0", "--dump", "state"});
    ASSERT_EQ(parsed.error, "");
    CaptureOutputs outputs(parsed.options);
    FILE* results = std::tmpfile();
    {
        OfflineRenderer renderer(demo);
        EXPECT_EQ(renderCapture(parsed.options, outputs, renderer, results), kExitDone);
    }
    EXPECT_EQ(validationLog().messageCount, before) << validationLog().lastMessage;
    std::rewind(results);
    char text[4096] = {};
    size_t length = std::fread(text, 1, sizeof text - 1, results);
    std::fclose(results);
    EXPECT_NE(std::string(text, length).find("\"cameraPosition\": [0, -20, 250]"), std::string::npos) << text;
}

std::vector<uint8_t> swappedToRgb(const std::vector<uint8_t>& bgra) {
    std::vector<uint8_t> rgb(bgra.size() / 4 * 3);
    for (size_t i = 0; i < bgra.size() / 4; ++i) {
        rgb[3 * i] = bgra[4 * i + 2];
        rgb[3 * i + 1] = bgra[4 * i + 1];
        rgb[3 * i + 2] = bgra[4 * i];
    }
    return rgb;
}

TEST(CaptureRender, StillIsFinalImageInRedGreenBlue) {
    const StillFrame& still = stillFrame();
    ASSERT_EQ(still.status, kExitDone);
    EXPECT_EQ(still.validationMessages, 0u) << still.lastValidationMessage;
    RgbImage png = readPngRgb(still.pngPath);
    ASSERT_EQ(png.width, uint32_t(SCREEN_WIDTH));
    ASSERT_EQ(png.height, uint32_t(SCREEN_HEIGHT));
    std::vector<uint8_t> expected = swappedToRgb(still.finalImage);
    size_t differing = 0;
    for (size_t i = 0; i < expected.size(); ++i) differing += expected[i] != png.rgb[i];
    EXPECT_EQ(differing, 0u);

    // The comparison means something only for a picture whose red and blue
    // differ (a swap would show) and which is not one flat colour.
    size_t redNotBlue = 0;
    for (size_t i = 0; i < png.rgb.size(); i += 3) redNotBlue += png.rgb[i] != png.rgb[i + 2];
    EXPECT_GT(redNotBlue, png.rgb.size() / 3 / 100);
    EXPECT_GT(*std::max_element(png.rgb.begin(), png.rgb.end()), 100);
    // Nothing but the PNG in its directory.
    std::string directory = still.pngPath.substr(0, still.pngPath.rfind('/'));
    EXPECT_EQ(directoryEntries(directory), std::vector<std::string>{"still.png"});
}

// Parses the --profile table: pass name to milliseconds.
std::vector<std::pair<std::string, double>> profileRows(const std::string& text) {
    std::vector<std::pair<std::string, double>> rows;
    for (const std::string& line : splitLines(text)) {
        size_t split = line.find_last_of(' ');
        bool frameHeading = line.rfind("frame ", 0) == 0 && line.find("(T =") != std::string::npos;
        if (split == std::string::npos || line.rfind("pass", 0) == 0 || frameHeading) continue;
        std::string name = line.substr(0, line.find_last_not_of(' ', split) + 1);
        rows.emplace_back(name, std::stod(line.substr(split + 1)));
    }
    return rows;
}

// The still at T1 at 640x360, rendered once by the tool in a process of its own.
const std::string& smallStillPath() {
    static const std::string path = [] {
        const std::string png = scratchDirectory("size") + "/small.png";
        ProcessResult r = runProcess({captureExecutable(), "--time", "180.25", "--size", "640x360", "--out", png});
        EXPECT_EQ(r.status, 0) << r.err;
        return png;
    }();
    return path;
}

TEST(CaptureRender, FrameRangeInAnotherProcessGivesTheSameFrame) {
    const std::string directory = scratchDirectory("range");
    // Frame 1 of [180, 181) at 4 fps is T1: alone, in its own process, it must be
    // the still of that size, under its number in the whole sequence.
    ProcessResult r = runProcess({captureExecutable(), "--from", "180", "--to", "181", "--fps", "4", "--frames-range",
                                  "1:2", "--size", "640x360", "--profile", "--out", directory + "/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(directoryEntries(directory), std::vector<std::string>{"frame-000001.png"});
    RgbImage frame = readPngRgb(directory + "/frame-000001.png");
    RgbImage reference = readPngRgb(smallStillPath());
    ASSERT_EQ(frame.width, 640u);
    ASSERT_EQ(frame.rgb.size(), reference.rgb.size());
    // To the byte: every pass is a function of the demo time alone.
    size_t differing = 0;
    int largest = 0;
    for (size_t i = 0; i < frame.rgb.size(); ++i) {
        int d = std::abs(int(frame.rgb[i]) - int(reference.rgb[i]));
        differing += d != 0;
        largest = std::max(largest, d);
    }
    EXPECT_EQ(differing, 0u) << "largest difference " << largest << ", PSNR " << psnr(frame.rgb, reference.rgb)
                             << " dB";
    EXPECT_NE(r.err.find("frame 1/1 done (#1, T = 180.250 s)"), std::string::npos) << r.err;

    // The profile: the seven steps in order, then a total that they add up to.
    EXPECT_NE(r.out.find("frame 1 (T = 180.250000 s)"), std::string::npos) << r.out;
    std::vector<std::pair<std::string, double>> rows = profileRows(r.out);
    const std::vector<std::string> names = {"state",        "cell",        "bottom-level build", "top-level build",
                                            "volume trace", "main render", "composite",          "frame total"};
    ASSERT_EQ(rows.size(), names.size()) << r.out;
    double sum = 0.0;
    for (size_t k = 0; k < names.size(); ++k) {
        EXPECT_EQ(rows[k].first, names[k]);
        EXPECT_GE(rows[k].second, 0.0) << names[k];
        if (k + 1 < names.size()) sum += rows[k].second;
    }
    EXPECT_NEAR(sum, rows.back().second, 0.01 + 1e-4 * rows.back().second);
    // The launches trace rays; they cannot take less than a millisecond here.
    EXPECT_GT(rows[5].second, 1.0);
    EXPECT_GT(rows.back().second, rows[5].second);
}

// The soundtrack's first `seconds` as the demo hears them, decoded here from the
// generated asset file with one sequential read from the first sample (no
// seek), apart from the tool's excerpt code: an offset there would otherwise
// shift both sides alike. Interleaved stereo at 44.1 kHz.
std::vector<float> independentlyDecodedTrack(double seconds) {
    ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 2, 44100);
    ma_decoder decoder;
    const std::string path = testAssetDir() + "/soundtrack.mp3";
    if (ma_decoder_init_file(path.c_str(), &config, &decoder) != MA_SUCCESS) {
        ADD_FAILURE() << "cannot decode " << path;
        return {};
    }
    std::vector<float> stereo(size_t(seconds * 44100.0) * 2);
    ma_uint64 read = 0;
    ma_decoder_read_pcm_frames(&decoder, stereo.data(), stereo.size() / 2, &read);
    ma_decoder_uninit(&decoder);
    stereo.resize(size_t(read) * 2);
    return stereo;
}

// Where, within ±range frames, the excerpt lines up best with the track from
// frame `start`, by normalised correlation of the channel sum.
std::pair<long, double> bestAlignment(const std::vector<float>& excerpt, const std::vector<float>& track,
                                      size_t start, long range) {
    auto mono = [](const std::vector<float>& s, size_t frame) { return double(s[2 * frame]) + s[2 * frame + 1]; };
    size_t n = excerpt.size() / 2;
    std::pair<long, double> best{0, -2.0};
    for (long lag = -range; lag <= range; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i < n; ++i) {
            size_t j = size_t(long(start) + long(i) + lag);
            if (j >= track.size() / 2) break;
            double x = mono(excerpt, i), y = mono(track, j);
            xy += x * y, xx += x * x, yy += y * y;
        }
        double c = (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0.0;
        if (c > best.second) best = {lag, c};
    }
    return best;
}

TEST(CaptureRender, Mp4StoppedByCtrlCKeepsTheFramesDone) {
    const StillFrame& still = stillFrame();
    const std::string directory = scratchDirectory("mp4");
    const std::string mp4 = directory + "/clip.mp4";
    // Four frames asked for; Ctrl-C (to the whole process group, as a terminal
    // sends it) during the second must finish that one and stop. At 640x360 a
    // pixel is the 1080p pixel (3x + 1, 3y + 1) (see CapturePictureSize below),
    // so the frames can be held against the still at a ninth of the cost.
    constexpr uint32_t kWidth = 640, kHeight = 360;
    constexpr size_t kPixels = size_t(kWidth) * kHeight;
    Child child({captureExecutable(), "--from", "180", "--to", "181", "--fps", "4", "--size", "640x360", "--out",
                 mp4});
    ASSERT_TRUE(child.waitForErr("frame 1/4 done", std::chrono::seconds(1500))) << child.errSoFar();
    // Well into the second frame, whatever the machine's speed: a third of the
    // time the tool took for the first.
    const std::string soFar = child.errSoFar();
    const size_t perFrame = soFar.find(" s per frame");
    ASSERT_NE(perFrame, std::string::npos) << soFar;
    const size_t number = soFar.rfind(", ", perFrame);
    ASSERT_NE(number, std::string::npos) << soFar;
    const double frameSeconds = std::strtod(soFar.c_str() + number + 2, nullptr);
    ASSERT_GT(frameSeconds, 0.0) << soFar;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(2.0, frameSeconds / 3.0)));
    kill(-child.pid(), SIGINT);
    ProcessResult r = child.wait();
    EXPECT_EQ(r.status, kExitInterrupted) << r.err;
    EXPECT_NE(r.err.find("stopped after 2 of 4 frames"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("frame 3/4"), std::string::npos) << r.err;
    ASSERT_EQ(directoryEntries(directory), std::vector<std::string>{"clip.mp4"}); // no temporaries left

    std::map<std::string, StreamInfo> streams = probe(mp4);
    ASSERT_TRUE(streams.count("video") && streams.count("audio"));
    EXPECT_EQ(streams["video"].codec, "h264");
    EXPECT_EQ(streams["video"].pixelFormat, "yuv420p");
    EXPECT_EQ(streams["video"].width, int(kWidth));
    EXPECT_EQ(streams["video"].height, int(kHeight));
    EXPECT_EQ(streams["video"].frames, 2);
    EXPECT_EQ(streams["audio"].codec, "aac");
    EXPECT_NEAR(streams["audio"].duration, 0.5, 0.05); // two frames at 4 fps

    // Frame #1 came from a process that rendered #0 first; it must match the
    // still at T1, and clearly better than #0 does (up to the codec's loss).
    std::vector<uint8_t> frames = decodeOutput(mp4, {"-f", "rawvideo", "-pix_fmt", "rgb24"});
    ASSERT_EQ(frames.size(), 2 * kPixels * 3);
    std::vector<uint8_t> first(frames.begin(), frames.begin() + kPixels * 3);
    std::vector<uint8_t> second(frames.begin() + kPixels * 3, frames.end());
    RgbImage full = readPngRgb(still.pngPath);
    std::vector<uint8_t> reference(kPixels * 3);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c)
                reference[(size_t(y) * kWidth + x) * 3 + c] =
                    full.rgb[(size_t(3 * y + 1) * full.width + 3 * x + 1) * 3 + c];
    double matching = psnr(second, reference), neighbour = psnr(first, reference);
    std::printf("mp4 frame #1 against the still: %.1f dB; frame #0: %.1f dB\n", matching, neighbour);
    // Measured: 33.7 dB for #1, 22.3 dB for #0 (a smaller picture has more
    // detail per pixel for the codec to lose than 1080p, which gave 38.8 dB).
    EXPECT_GT(matching, 30.0);
    EXPECT_GT(matching, neighbour + 8.0);

    // The sound is what the demo plays from T = 180 on: its clock is the
    // decoder's cursor, so the excerpt starts at sample 180 * 44100 of the
    // decoded track, and the best alignment is at lag 0.
    std::vector<uint8_t> pcm = decodeOutput(mp4, {"-map", "0:a", "-f", "f32le", "-ac", "2", "-ar", "44100"});
    std::vector<float> audio(pcm.size() / sizeof(float));
    std::memcpy(audio.data(), pcm.data(), audio.size() * sizeof(float));
    ASSERT_GT(audio.size(), 2u * 20000);
    audio.resize(2 * 20000); // the AAC tail is padding
    std::vector<float> track = independentlyDecodedTrack(kFrom + 2.0);
    std::pair<long, double> alignment = bestAlignment(audio, track, size_t(kFrom * 44100.0), 2000);
    std::printf("audio alignment: lag %ld frames, correlation %.3f\n", alignment.first, alignment.second);
    EXPECT_LE(std::labs(alignment.first), 2);
    EXPECT_GT(alignment.second, 0.8);
}

} // namespace

namespace {

// A smaller picture is the same picture: at 640x360 pixel (x, y) has its
// centre where 1080p pixel (3x + 1, 3y + 1) has its own, so off the floor it
// must be that pixel (ray, overlay reads), up to one step of rounding in a
// handful of pixels (measured at T = 180: 4 of 230,400 pixels off by one). On
// the floor a 1080p row shows the reflection (even rows) or the sky (odd rows)
// alone, and a 640x360 row, three 1080p rows tall, shows both, weighted by the
// share of even rows it covers: its colour lies between the centre pixel's and
// that of the pixel above it, which is of the other parity.
TEST(CapturePictureSize, SmallerPictureIsTheFullOneSampledAtItsPixelCentres) {
    const StillFrame& still = stillFrame();
    ASSERT_EQ(still.status, kExitDone);
    RgbImage small = readPngRgb(smallStillPath());
    RgbImage full = readPngRgb(still.pngPath);
    ASSERT_EQ(small.width, 640u);
    ASSERT_EQ(small.height, 360u);
    gpu_shared::SceneState state;
    {
        OfflineRenderer renderer(sharedDemo());
        renderer.renderFrame(180.25f, FrameScope::FrameState);
        state = renderer.readSceneState();
    }
    auto onFloor = [&](uint32_t x, uint32_t y) {
        for (int eye = 0; eye < 2; ++eye) {
            const reference::EyeRay r = reference::eyeRay(int(x), int(y), eye, state);
            if ((-70.0f - r.o.y) / r.d.y > 0.0f) return true;
        }
        return false;
    };
    size_t sky = 0, skyDiffering = 0, floor = 0, outside = 0, mirrored = 0, mirroredBlended = 0;
    int largest = 0;
    for (uint32_t y = 0; y < small.height; ++y)
        for (uint32_t x = 0; x < small.width; ++x) {
            const uint8_t* s = &small.rgb[(size_t(y) * small.width + x) * 3];
            const uint8_t* centre = &full.rgb[(size_t(3 * y + 1) * full.width + 3 * x + 1) * 3];
            const uint8_t* above = &full.rgb[(size_t(3 * y) * full.width + 3 * x + 1) * 3];
            const bool floorHere = onFloor(3 * x + 1, 3 * y + 1), floorAbove = onFloor(3 * x + 1, 3 * y);
            if (!floorHere && !floorAbove) {
                ++sky;
                int d = 0;
                for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int(s[c]) - int(centre[c])));
                skyDiffering += d != 0;
                largest = std::max(largest, d);
            } else if (floorHere && floorAbove) {
                ++floor;
                bool between = true;
                for (int c = 0; c < 3; ++c)
                    between = between && std::min(centre[c], above[c]) - 1 <= s[c] &&
                              s[c] <= std::max(centre[c], above[c]) + 1;
                outside += !between;
                // Green carries both eyes' mirror; where it is strong, strictly between.
                const int lo = std::min(centre[1], above[1]), hi = std::max(centre[1], above[1]);
                if (hi - lo >= 8) {
                    ++mirrored;
                    mirroredBlended += lo + 1 < s[1] && s[1] + 1 < hi;
                }
            }
        }
    std::printf("640x360 against the 1080p still at the same centres: off the floor %zu of %zu pixels differ, by at "
                "most %d; on the floor %zu of %zu outside their two rows' colours, %zu of %zu on a strong mirror "
                "blended\n",
                skyDiffering, sky, largest, outside, floor, mirroredBlended, mirrored);
    EXPECT_GT(sky, 10000u);
    EXPECT_LE(largest, 1);
    EXPECT_LE(skyDiffering, sky / 1000);
    EXPECT_GT(floor, 10000u);
    EXPECT_LE(outside, floor / 100);
    // The mirror is there and blended with the sky, not decided row by row.
    EXPECT_GT(mirrored, 1000u);
    EXPECT_GT(mirroredBlended, mirrored * 3 / 4);
    // The neighbours of the sampled pixels differ: the comparison would see a
    // picture shifted by a pixel.
    size_t shifted = 0;
    for (uint32_t y = 0; y < small.height; ++y)
        for (uint32_t x = 0; x < small.width; ++x)
            shifted += small.rgb[(size_t(y) * small.width + x) * 3 + 1] !=
                       full.rgb[(size_t(3 * y) * full.width + 3 * x) * 3 + 1];
    EXPECT_GT(shifted, size_t(small.width) * small.height / 20);
}

// The composite at 320x180 over a known RenderTarget, compared at every pixel
// with the CPU reference at that size: the overlays (1920x1080 textures) are
// read scaled, and their split offsets, given in parts of the width, scale too.
TEST(CapturePictureSize, CompositeAtASmallSizeMatchesTheReference) {
    constexpr uint32_t W = 320, H = 180;
    static Demo small; // a second device of its own, like the tool's at --size 320x180
    BringUpOptions options;
    options.validation = true;
    startUpGpu(small, nullptr, options, VkExtent2D{W, H});
    ASSERT_EQ(small.images.renderTarget.extent.width, W);
    ASSERT_EQ(small.images.finalImage.extent.height, H);
    GpuContext& gpu = small.gpu;
    uint32_t before = validationLog().messageCount;

    const std::vector<uint8_t> picture = gradientPicture(W, H);
    Buffer upload = createBuffer(gpu, nullptr, picture.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    void* uploadMapped = nullptr;
    vkMapMemory(gpu.device, upload.memory, 0, picture.size(), 0, &uploadMapped);
    std::memcpy(uploadMapped, picture.data(), picture.size());
    vkUnmapMemory(gpu.device, upload.memory);
    Buffer readback = createBuffer(gpu, nullptr, picture.size(), VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    void* mapped = nullptr;
    vkMapMemory(gpu.device, readback.memory, 0, picture.size(), 0, &mapped);

    std::array<reference::Image2D, OVERLAY_COUNT> overlays{};
    for (int k = 0; k < OVERLAY_COUNT; ++k)
        overlays[k] = {SCREEN_WIDTH, SCREEN_HEIGHT, assetTable()[kFirstOverlayEntry + k]};

    // The fade with the flickering overlay, overlay 4 under the split mask of
    // 12, and the split overlay 0 with its darkening.
    size_t changedByOverlays = 0;
    for (float t : {5.0f, 14.5f, 40.0f}) {
        vkBeginCommandBuffer(gpu.commandBuffer, &gpu.setupBeginInfo);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {W, H, 1};
        vkCmdCopyBufferToImage(gpu.commandBuffer, upload.buffer, small.images.renderTarget.image,
                               VK_IMAGE_LAYOUT_GENERAL, 1, &copy);
        memoryBarrier(gpu.commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
        submitAndWait(gpu, false);

        FrameTarget target;
        target.first = FrameScope::Full; // the composite alone, over the RenderTarget above
        target.scope = FrameScope::Full;
        target.readbackBuffer = readback.buffer;
        recordFrame(small, gpu_shared::FrameUniforms{t, t, 0}, target);
        ASSERT_EQ(vkQueueSubmit(gpu.queue, 1, &gpu.setupSubmitInfo, VK_NULL_HANDLE), VK_SUCCESS);
        vkQueueWaitIdle(gpu.queue);
        const uint8_t* finalImage = static_cast<const uint8_t*>(mapped);

        PixelTally tally;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                const uint8_t* rt = &picture[(size_t(y) * W + x) * 4];
                std::array<uint8_t, 4> cpu = reference::compositePixel(int(x), int(y), t, rt, overlays.data(),
                                                                       reference::lavapipeFilter(), W, H);
                const uint8_t* got = finalImage + (size_t(y) * W + x) * 4;
                tally.add(got, cpu.data(), 3, [&] {
                    return "t = " + std::to_string(t) + " (" + std::to_string(x) + ", " + std::to_string(y) + ")";
                });
                // Against the same pixel with no overlay (a time without any).
                std::array<uint8_t, 4> plain = reference::compositePixel(int(x), int(y), 20.0f, rt, overlays.data(),
                                                                         reference::lavapipeFilter(), W, H);
                changedByOverlays += std::abs(int(cpu[1]) - int(plain[1])) > 8;
            }
        EXPECT_LE(tally.worst, 1) << tally.worstWhere;
    }
    // The overlays cover a fair part of the small picture: the check above saw them.
    EXPECT_GT(changedByOverlays, size_t(W) * H / 20);
    EXPECT_EQ(validationLog().messageCount, before) << validationLog().lastMessage;
    vkUnmapMemory(gpu.device, readback.memory);
    destroyBuffer(gpu, upload);
    destroyBuffer(gpu, readback);
}

} // namespace
