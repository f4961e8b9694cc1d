// The window system's decisions that need no window system, shared by the
// platform files (and tested on their own).
#include <algorithm>

#include "platform/window.h"

bool escapeCounts(bool windowHasFocus, bool keyDown, bool pressReceived) {
    return pressReceived || (windowHasFocus && keyDown);
}

double idleResetInterval(int screenSaverTimeout, bool dpmsEnabled, int standby, int suspend, int off) {
    int shortest = screenSaverTimeout > 0 ? screenSaverTimeout : 0;
    if (dpmsEnabled)
        for (int timeout : {standby, suspend, off})
            if (timeout > 0 && (shortest == 0 || timeout < shortest)) shortest = timeout;
    constexpr double kLongest = 30, kShortest = 0.5;
    if (shortest == 0) return kLongest;
    return std::clamp(shortest / 2.0, kShortest, kLongest);
}
