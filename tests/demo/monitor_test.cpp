// Which monitor the window covers, from what the window system reports.
#include <gtest/gtest.h>

#include "platform/window.h"

// Being at the origin means x and y are both 0: a laptop at (0, 360) does not count. Where several
// monitors sit there, the primary among them wins, then the first listed. A monitor with a zero
// width or height is left out before any of this, even if it is primary.
TEST(MonitorToCover, PrefersTheOriginThenThePrimaryThenTheFirstThenTheWholeScreen) {
    struct Case {
        const char* name;
        std::vector<MonitorArea> monitors;
        MonitorArea expected;
    } cases[] = {
        {"none reported: the whole screen", {}, {0, 0, 2560, 1440, true}},
        {"one", {{0, 0, 1366, 768, false}}, {0, 0, 1366, 768, false}},
        {"the one at the origin of two", {{1920, 0, 1280, 720, true}, {0, 0, 1920, 1080, false}},
         {0, 0, 1920, 1080, false}},
        {"clones at the origin: the primary", {{0, 0, 1280, 720, false}, {0, 0, 1920, 1080, true}},
         {0, 0, 1920, 1080, true}},
        {"clones at the origin, none primary: the first", {{0, 0, 1280, 720, false}, {0, 0, 1920, 1080, false}},
         {0, 0, 1280, 720, false}},
        {"none at the origin: the primary wherever it is", {{100, 0, 1280, 720, true}}, {100, 0, 1280, 720, true}},
        {"none at the origin, a laptop left of a larger primary aligned at the bottom",
         {{0, 360, 1280, 720, false}, {1280, 0, 1920, 1080, true}}, {1280, 0, 1920, 1080, true}},
        {"none at the origin, none primary: the first", {{0, 360, 1280, 720, false}, {1280, 0, 1920, 1080, false}},
         {0, 360, 1280, 720, false}},
        {"only monitors without a size: the whole screen", {{0, 0, 0, 0, true}, {100, 0, 0, 720, false}},
         {0, 0, 2560, 1440, true}},
        {"one without a size is no monitor", {{0, 0, 0, 0, true}, {0, 0, 1280, 800, false}},
         {0, 0, 1280, 800, false}},
    };
    for (const Case& c : cases) {
        // The last two arguments are the whole screen's size. They come back as an area at (0, 0)
        // marked primary, and only when no monitor with a size remains.
        MonitorArea m = monitorToCover(c.monitors, 2560, 1440);
        // Compared field by field, so a failure shows which part of the area is wrong.
        EXPECT_EQ(m.x, c.expected.x) << c.name;
        EXPECT_EQ(m.y, c.expected.y) << c.name;
        EXPECT_EQ(m.width, c.expected.width) << c.name;
        EXPECT_EQ(m.height, c.expected.height) << c.name;
        EXPECT_EQ(m.primary, c.expected.primary) << c.name;
    }
}
