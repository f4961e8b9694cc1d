// The capture tool on lavapipe dressed as a discrete GPU (the strict-device
// layer below validation): frames, and the start-up's noise read-back for the
// noise floors, are read back through host-cached memory, not the
// write-combined kind that is slow for the CPU to read (the layer lists that
// one first, at a lower index).
#include <gtest/gtest.h>

#include "strict_device_session.h"
#include "test_paths.h"
#include "x_session.h"

using namespace std::chrono_literals;

TEST(StrictDeviceReadback, FramesAreReadThroughHostCachedMemory) {
    StrictDevice strict;
    std::map<std::string, std::string> environment;
    strict.addTo(environment);
    // The state dump renders one small pass: start-up and the read-back buffers are what is looked at.
    ChildProcess capture({testBuildDir() + "/penumbra-capture", "--time", "180", "--size", "320x180", "--dump", "state"},
                         environment);
    auto status = capture.waitFor(600s);
    ASSERT_TRUE(status.has_value()) << "the capture did not finish";
    EXPECT_EQ(*status, 0) << capture.output();
    ASSERT_TRUE(strict.loaded()) << capture.output();
    EXPECT_TRUE(validationWasActive(capture.output()));
    // 320x180 pixels of 4 bytes; type 3 is the layer's host-visible, coherent and cached type.
    EXPECT_EQ(strict.count("mapped 230400 bytes of memory type 3"), 1u) << strict.log();
    // The noise volume read back at start-up into the buffer that then uploads the noise floors
    // and their two window minima (3 x 256^3 bytes).
    EXPECT_EQ(strict.count("mapped 50331648 bytes of memory type 3"), 1u) << strict.log();
    EXPECT_EQ(validationMessages(capture.output()), 0u) << capture.output().substr(0, 4000);
}
