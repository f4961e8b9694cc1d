/*
 * Picks a monitor from a list and works out a refresh rate, with no window-system calls of its
 * own.
 */
#include "platform/window.h"

MonitorArea monitorToCover(const std::vector<MonitorArea>& monitors, int screenWidth, int screenHeight) {
    const MonitorArea* atOrigin = nullptr;
    const MonitorArea* elsewhere = nullptr;
    for (const MonitorArea& m : monitors) {
        if (m.width <= 0 || m.height <= 0) continue;
        // Refers to the pointer itself, so the next line fills the matching slot; a later primary
        // replaces only a non-primary.
        const MonitorArea*& chosen = m.x == 0 && m.y == 0 ? atOrigin : elsewhere;
        if (!chosen || (m.primary && !chosen->primary)) chosen = &m;
    }
    if (atOrigin) return *atOrigin;
    if (elsewhere) return *elsewhere;
    return {0, 0, screenWidth, screenHeight, true};
}

double refreshRateFromTiming(uint64_t pixelClockHz, unsigned totalWidth, unsigned totalHeight, bool interlaced,
                             bool doubleScan) {
    if (pixelClockHz == 0 || totalWidth == 0 || totalHeight == 0) return 0;
    double lines = double(totalHeight);
    // 148500000 Hz over 2200 x 1125 gives 60; interlaced, 562.5 lines give 120.
    if (interlaced) lines /= 2;
    if (doubleScan) lines *= 2;
    return double(pixelClockHz) / (double(totalWidth) * lines);
}
