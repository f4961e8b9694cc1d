/*
 * Measures the ladder's picture steps against a traced reference and prints the results.
 * measureStepQuality renders the reference at T, then each step at the same T through the same
 * renderer, and hands every pair to comparePictures. The rows it returns feed two printers:
 * stepQualityTable for a single time, and stepQualitySummary for several times as Markdown. Both
 * take their row labels from stepName.
 */
#include "step_quality.h"

#include <cstdio>
#include <cstring>

#include "png_file.h"

std::vector<StepQuality> measureStepQuality(OfflineRenderer& renderer, float T, const std::vector<int>& steps) {
    if (renderer.width() != SCREEN_WIDTH || renderer.height() != SCREEN_HEIGHT)
        throw CaptureError("the picture steps are measured on 1920x1080 images (no --size)");
    std::vector<int> chosen = steps;
    if (chosen.empty())
        for (int k = 0; k < int(kPictureSteps.size()); ++k) chosen.push_back(k);
    // All indices are checked before the first render, so a bad one throws while the renderer's
    // settings are still untouched.
    for (int k : chosen)
        if (k < 0 || k >= int(kPictureSteps.size()))
            throw CaptureError("picture step " + std::to_string(k) + " is not on the ladder");

    // The caller's way is saved because the reference needs the traced one; it is put back after
    // the last step.
    const CellWay way = renderer.cellWay();
    renderer.setPictureStep(-1);
    renderer.setCellWay(CellWay::Traced);
    renderer.renderFrame(T);
    // finalImage() points into memory that the next renderFrame overwrites, so the reference needs
    // its own copy. The steps' pictures do not, as each is compared before the next render.
    const std::vector<uint8_t> exact(renderer.finalImage(), renderer.finalImage() + renderer.pixelCount() * 4);
    const BgraPicture reference{renderer.width(), renderer.height(), exact.data()};

    std::vector<StepQuality> rows;
    for (int k : chosen) {
        renderer.setPictureStep(k);
        renderer.renderFrame(T);
        rows.push_back({k, comparePictures({renderer.width(), renderer.height(), renderer.finalImage()}, reference)});
    }
    renderer.setPictureStep(-1);
    renderer.setCellWay(way);
    return rows;
}

std::string stepName(int step) {
    // There is no range check here: step must be a valid index into kPictureSteps, so -1 is not
    // allowed.
    const PictureStep& s = kPictureSteps[size_t(step)];
    char name[48];
    std::snprintf(name, sizeof name, "%ux%u %s", s.width, s.height, stepWayName(s));
    return name;
}

std::string stepQualityTable(double T, const std::vector<StepQuality>& rows) {
    std::string table;
    char line[200];
    std::snprintf(line, sizeof line, "step quality at T = %.3f s, against the exact 1920x1080 picture\n", T);
    table += line;
    std::snprintf(line, sizeof line, "%-4s %-18s %10s %10s %12s %16s %12s\n", "step", "picture", "PSNR dB",
                  "SSIM luma", "within 3/255", "worst tile dB", "worst tile at");
    table += line;
    for (const StepQuality& r : rows) {
        const PictureQuality& q = r.quality;
        char at[32];
        // The two numbers are joined first so that the column width applies to the pair as a
        // whole.
        std::snprintf(at, sizeof at, "%u,%u", q.worstTileX, q.worstTileY);
        // The share is printed 11 wide plus the percent sign, which fills the heading's 12
        // columns; 0.9876 appears as 98.76%.
        std::snprintf(line, sizeof line, "%-4d %-18s %10s %10.4f %11.2f%% %16s %12s\n", r.step,
                      stepName(r.step).c_str(), psnrText(q.psnr).c_str(), q.ssimLuma, 100.0 * q.withinThree,
                      psnrText(q.worstTilePsnr).c_str(), at);
        table += line;
    }
    return table;
}

std::string stepQualitySummary(const std::vector<double>& times, const std::vector<std::vector<StepQuality>>& rows) {
    struct Figure {
        const char* title;
        std::string (*text)(const PictureQuality&);
    };
    // The lambdas capture nothing, so they convert to plain function pointers. A further figure
    // needs only another entry here.
    static const Figure figures[] = {
        {"PSNR (dB, RGB)", [](const PictureQuality& q) { return psnrText(q.psnr); }},
        {"SSIM (luma)",
         [](const PictureQuality& q) {
             char t[16];
             std::snprintf(t, sizeof t, "%.4f", q.ssimLuma);
             return std::string(t);
         }},
        {"pixels within 3/255 (%)",
         [](const PictureQuality& q) {
             char t[16];
             std::snprintf(t, sizeof t, "%.2f", 100.0 * q.withinThree);
             return std::string(t);
         }},
        {"worst 32x32 tile (dB)", [](const PictureQuality& q) { return psnrText(q.worstTilePsnr); }},
    };
    std::string table;
    // The loops below take the list of steps from rows[0], so there must be at least one time.
    if (rows.empty()) return table;
    for (const Figure& f : figures) {
        table += std::string("\n") + f.title + "\n\n| step |";
        for (double T : times) {
            char t[24];
            std::snprintf(t, sizeof t, " %g s |", T);
            table += t;
        }
        table += "\n|---|";
        for (size_t k = 0; k < times.size(); ++k) table += "---|";
        table += "\n";
        // rows[0] sets the steps for all columns. Every other time must hold the same steps in the
        // same order, and rows must follow the order of times, since entries are matched by
        // position alone.
        for (size_t s = 0; s < rows[0].size(); ++s) {
            table += "| " + stepName(rows[0][s].step) + " |";
            for (const std::vector<StepQuality>& atTime : rows) table += " " + f.text(atTime[s].quality) + " |";
            table += "\n";
        }
    }
    return table;
}
