#include "platform/window.h"

MonitorArea monitorAtOrigin(const std::vector<MonitorArea>& monitors, int screenWidth, int screenHeight) {
    const MonitorArea* chosen = nullptr;
    for (const MonitorArea& m : monitors) {
        if (m.x != 0 || m.y != 0 || m.width <= 0 || m.height <= 0) continue;
        if (!chosen || (m.primary && !chosen->primary)) chosen = &m;
    }
    if (chosen) return *chosen;
    return {0, 0, screenWidth, screenHeight, true};
}

double refreshRateFromTiming(uint64_t pixelClockHz, unsigned totalWidth, unsigned totalHeight, bool interlaced,
                             bool doubleScan) {
    if (pixelClockHz == 0 || totalWidth == 0 || totalHeight == 0) return 0;
    double lines = double(totalHeight);
    if (interlaced) lines /= 2;
    if (doubleScan) lines *= 2;
    return double(pixelClockHz) / (double(totalWidth) * lines);
}
