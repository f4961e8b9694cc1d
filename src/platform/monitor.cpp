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
