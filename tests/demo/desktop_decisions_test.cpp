// The window system's decisions that need no window system: when Escape
// counts, and how often the server's idle time is reset.
#include <gtest/gtest.h>

#include "platform/window.h"

// The table expects Escape to count when the window received the press, whatever the focus is now,
// or when the key is down while the window has the focus. A key down without focus or a received
// press does not count: focused false, down true, received false gives false.
TEST(EscapeCounts, APressTheWindowReceivedOrAKeyDownWhileItHasTheFocus) {
    struct Case {
        const char* name;
        bool focused, down, received;
        bool counts;
    } cases[] = {
        {"nothing", true, false, false, false},
        {"held while the demo has the focus", true, true, false, true},
        {"held in another program", false, true, false, false},
        {"a tap the window received", true, false, true, true},
        {"a tap the window received, the focus gone since", false, false, true, true},
        {"held in another program after a tap the window received", false, true, true, true},
    };
    for (const Case& c : cases) EXPECT_EQ(escapeCounts(c.focused, c.down, c.received), c.counts) << c.name;
}

// Zero means a timeout is not set, and the three DPMS times take part only while dpms is true. The
// result is half the smallest one left, held between 0.5 and 30: 120, 90, 30 and 100 give 15,
// while 1 would give 0.5 anyway and 600 is cut to 30.
TEST(IdleResetInterval, HalfTheShortestTimeoutInForceWithinHalfASecondAndThirtySeconds) {
    struct Case {
        const char* name;
        int screenSaver;
        bool dpms;
        int standby, suspend, off;
        double seconds;
    } cases[] = {
        {"nothing set", 0, false, 0, 0, 0, 30},
        {"a 2 s screensaver", 2, false, 0, 0, 0, 1},
        {"a 10 min screensaver", 600, false, 0, 0, 0, 30},
        {"a 1 min screensaver, DPMS off after 20 s", 60, true, 0, 0, 20, 10},
        {"DPMS times ignored while it is disabled", 60, false, 20, 20, 20, 30},
        {"DPMS standby alone", 0, true, 40, 0, 0, 20},
        {"DPMS suspend the shortest", 120, true, 90, 30, 100, 15},
        {"a 1 s screensaver: no faster than every half second", 1, false, 0, 0, 0, 0.5},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(idleResetInterval(c.screenSaver, c.dpms, c.standby, c.suspend, c.off), c.seconds) << c.name;
}
