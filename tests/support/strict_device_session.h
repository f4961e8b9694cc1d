// The strict-device test layer (tests/support/strict_device.cpp) for a program
// a test starts: lavapipe as a discrete ray-tracing GPU, checked by validation.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "run_checks.h"

constexpr const char* kStrictDeviceLayer = "VK_LAYER_PENUMBRA_strict_device";
// Debian 12's own lavapipe (Mesa 22.3, unpacked by scripts/setup): a second,
// real device without ray tracing.
constexpr const char* kOldLavapipeIcd = "/opt/penumbra/lavapipe-22.3/lvp_icd.json";
constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.json";

// Which validation layer goes above the strict device: the installed one, or
// the newer one that scripts/setup unpacks (programs then start through its
// C library's loader: command()).
enum class ValidationLayer { Installed, Newer };

class StrictDevice {
public:
    explicit StrictDevice(ValidationLayer layer = ValidationLayer::Installed);
    ~StrictDevice(); // removes its log

    // Adds validation (synchronisation validation on, its start-up message
    // reported: validationWasActive) and the strict layer
    // below it, after the layers the environment names already (the frame
    // probe stays above both); faults are the layer's PENUMBRA_STRICT_*
    // settings.
    void addTo(std::map<std::string, std::string>& environment,
               const std::map<std::string, std::string>& faults = {}) const;

    // The command line that starts program under this validation layer.
    std::vector<std::string> command(const std::string& program) const;

    std::string log() const;
    size_t count(const std::string& event) const; // lines starting with event
    bool loaded() const { return count("strict device loaded") > 0; }
    // Acquires that did not hand out the image after the previous one (the
    // swapchain's next index, wrapping after its last): proof that the layer
    // gave the images out of order and the program still ran.
    size_t outOfOrderAcquires() const;

private:
    ValidationLayer layer_;
    std::string log_;
    ValidationSettings validation_;
};
