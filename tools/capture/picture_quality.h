// How close a picture is to a reference picture of the same size, in the
// figures the picture steps are judged by: PSNR over red, green and blue,
// SSIM on luma, the share of pixels within 3/255 in every channel, and the
// PSNR of the worst 32x32 tile (where titles and edges lose first).
#pragma once

#include <cstdint>
#include <string>

// Pixels of 4 bytes, blue, green, red, alpha (FinalImage's order); rows packed.
struct BgraPicture {
    uint32_t width = 0, height = 0;
    const uint8_t* bytes = nullptr;
};

struct PictureQuality {
    double psnr = 0;            // dB over the three colour channels; infinity when identical
    double ssimLuma = 0;        // mean SSIM of 8x8 windows (every position) on Rec. 601 luma
    double withinThree = 0;     // share of pixels whose three channels are all within 3 of the reference's
    double worstTilePsnr = 0;   // dB, the lowest of the 32x32 tiles (the last row and column of tiles may be smaller)
    uint32_t worstTileX = 0, worstTileY = 0; // that tile's top-left pixel
};

inline constexpr uint32_t kQualityTile = 32;
inline constexpr uint32_t kSsimWindow = 8;
inline constexpr uint32_t kWithinSteps = 3;

// PSNR of a mean squared error over 8-bit values: infinity for 0.
double psnrOfMse(double mse);

// Rec. 601 luma of a pixel, 0 to 255.
double luma(const uint8_t* bgra);

// Throws std::invalid_argument when the sizes differ or a picture is smaller
// than one SSIM window.
PictureQuality comparePictures(const BgraPicture& picture, const BgraPicture& reference);

// A PSNR for a table: "identical" for infinity, else one decimal.
std::string psnrText(double psnr);
