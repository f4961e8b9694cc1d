// One frame of the capture tool under the validation layer's GPU-assisted
// checks (out-of-bounds descriptor and buffer-address use inside the GPU
// programs), with warnings reported as well as errors: not one message.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "run_checks.h"
#include "test_paths.h"
#include "x_session.h"

using namespace std::chrono_literals;

TEST(GpuAssistedValidation, OneCaptureFrameIsClean) {
    std::filesystem::path dir = "/tmp/penumbra-gpu-assisted-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    {
        std::ofstream settings(dir / "vk_layer_settings.txt");
        // Information too: the layer's start-up message names the checks enabled.
        settings << "khronos_validation.report_flags = error,warn,info\n"
                 << "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_GPU_ASSISTED_EXT\n";
    }
    // 180 s is one of the cheaper frames on lavapipe; the layer adds about 10 s of
    // start-up. At 640x360 every program runs, the floor's reflections included,
    // over a ninth of the pixels.
    std::string png = (dir / "frame.png").string();
    ChildProcess capture({testBuildDir() + "/penumbra-capture", "--time", "180", "--size", "640x360", "--out", png},
                         {{"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                          {"VK_LAYER_SETTINGS_PATH", dir.string()},
                          // its cache of instrumented programs goes there too, not into the user's home
                          {"HOME", dir.string()},
                          {"XDG_CACHE_HOME", dir.string()}});
    auto status = capture.waitFor(1800s);
    const std::string& output = capture.output();
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(status.has_value()) << "the capture did not finish";
    EXPECT_EQ(*status, 0) << output.substr(0, 4000);
    EXPECT_NE(output.find("Current Enables: VK_VALIDATION_FEATURE_ENABLE_GPU_ASSISTED_EXT"), std::string::npos)
        << "GPU-assisted validation was not on: " << output.substr(0, 4000);
    EXPECT_EQ(validationMessages(output), 0u) << output.substr(0, 4000);
}
