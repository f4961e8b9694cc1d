#include "strict_device_session.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

StrictDevice::StrictDevice() {
    static int serial = 0;
    log_ = "/tmp/penumbra-strict-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".log";
    std::remove(log_.c_str());
}

StrictDevice::~StrictDevice() { std::remove(log_.c_str()); }

void StrictDevice::addTo(std::map<std::string, std::string>& e, const std::map<std::string, std::string>& faults) const {
    auto append = [&](const char* name, const std::string& value) {
        std::string& list = e[name];
        list += (list.empty() ? "" : ":") + value;
    };
    // The loader stacks layers in the order their manifests are found, not
    // the order VK_INSTANCE_LAYERS names them: the search path lists them top
    // to bottom (the frame probe's directory, if given, first).
    std::string path = e["VK_ADD_LAYER_PATH"];
    e["VK_ADD_LAYER_PATH"] = ""; // removed
    path += (path.empty() ? "" : ":") + std::string(PENUMBRA_VALIDATION_LAYER_DIR) + ":" + PENUMBRA_STRICT_DEVICE_LAYER_DIR;
    e["VK_LAYER_PATH"] = path;
    append("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation");
    append("VK_INSTANCE_LAYERS", kStrictDeviceLayer);
    e["VK_LAYER_ENABLES"] = "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT";
    // Mesa's device-selection layer would reorder the devices above ours.
    e["NODEVICE_SELECT"] = "1";
    e["PENUMBRA_STRICT_LOG"] = log_;
    for (const auto& [name, value] : faults) e[name] = value;
}

std::string StrictDevice::log() const {
    std::ifstream f(log_);
    std::stringstream all;
    all << f.rdbuf();
    return all.str();
}

size_t StrictDevice::count(const std::string& event) const {
    std::string text = "\n" + log();
    size_t n = 0;
    for (size_t at = 0; (at = text.find("\n" + event, at)) != std::string::npos; ++at) ++n;
    return n;
}

size_t validationMessages(const std::string& output) {
    size_t n = 0;
    for (const char* kind : {"Validation Error", "Validation Warning"})
        for (size_t at = 0; (at = output.find(kind, at)) != std::string::npos; ++at) ++n;
    return n;
}
