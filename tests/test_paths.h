// Where the tests find the build and its generated assets: the environment
// (ctest sets it) or, failing that, the directories this build was configured with.
#pragma once

#include <cstdlib>
#include <string>

inline std::string testPath(const char* variable, const char* configured) {
    const char* value = std::getenv(variable);
    return value && *value ? value : configured;
}

inline std::string testAssetDir() { return testPath("PENUMBRA_ASSET_DIR", PENUMBRA_CONFIGURED_ASSET_DIR); }
inline std::string testBuildDir() { return testPath("PENUMBRA_BUILD_DIR", PENUMBRA_CONFIGURED_BUILD_DIR); }
inline std::string testSourceDir() { return testPath("PENUMBRA_SOURCE_DIR", PENUMBRA_CONFIGURED_SOURCE_DIR); }
