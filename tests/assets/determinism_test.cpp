// Runs the generator a second time into a temporary directory and compares every
// file byte for byte with the assets the build produced.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "asset_files.h"
#include "test_paths.h"

using namespace assettest;
namespace fs = std::filesystem;

// Runs the built generator through the shell into a directory named after the process id, then
// compares each listed file with the build's copy. A failed ASSERT returns before the clean-up,
// which leaves the log that the message names.
TEST(Generator, SecondRunWritesIdenticalBytes) {
    const fs::path build = testBuildDir();
    const std::string generator = (build / "tools/assetgen/assetgen").string();
    ASSERT_TRUE(fs::exists(generator)) << "no generator at " << generator << "; set PENUMBRA_BUILD_DIR";
    const fs::path dir = fs::temp_directory_path() / ("penumbra-assetgen-" + std::to_string(::getpid()));
    // Leftovers under a reused process id could otherwise pass as fresh output. The log sits
    // beside the directory because the shell opens it before the generator runs.
    fs::remove_all(dir);
    const std::string command = "'" + generator + "' '" + dir.string() + "' > '" + dir.string() + ".log' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "generator failed, see " << dir.string() << ".log";

    std::vector<std::string> names = {"soundtrack.mp3", "density.r8", "heightmaps.r8"};
    for (int k = 0; k < 13; ++k) names.push_back(overlayName(k));
    for (const std::string& name : names) {
        const Bytes second = readFile((dir / name).string());
        EXPECT_TRUE(second == asset(name)) << name << " differs between runs";
    }
    fs::remove_all(dir);
    fs::remove(dir.string() + ".log");
}
