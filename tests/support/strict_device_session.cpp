#include "strict_device_session.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

StrictDevice::StrictDevice(ValidationLayer layer) : layer_(layer), validation_(layer == ValidationLayer::Newer) {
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
    const std::string validation =
        layer_ == ValidationLayer::Newer ? PENUMBRA_NEWER_VALIDATION_LAYER_DIR : PENUMBRA_VALIDATION_LAYER_DIR;
    path += (path.empty() ? "" : ":") + validation + ":" + PENUMBRA_STRICT_DEVICE_LAYER_DIR;
    e["VK_LAYER_PATH"] = path;
    append("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation");
    append("VK_INSTANCE_LAYERS", kStrictDeviceLayer);
    validation_.addTo(e);
    // Mesa's device-selection layer would reorder the devices above ours.
    e["NODEVICE_SELECT"] = "1";
    e["PENUMBRA_STRICT_LOG"] = log_;
    for (const auto& [name, value] : faults) e[name] = value;
}

std::vector<std::string> StrictDevice::command(const std::string& program) const {
    if (layer_ == ValidationLayer::Newer) return {PENUMBRA_NEWER_VALIDATION_RUN, program};
    return {program};
}

std::string StrictDevice::log() const { return readWholeFile(log_); }

size_t StrictDevice::count(const std::string& event) const { return linesStartingWith(log(), event); }

size_t StrictDevice::outOfOrderAcquires() const {
    std::istringstream lines(log());
    std::string line;
    size_t outOfOrder = 0;
    long previous = -1; // none yet in this swapchain
    while (std::getline(lines, line)) {
        unsigned index = 0, images = 0;
        if (line.rfind("swapchain created", 0) == 0) previous = -1;
        if (std::sscanf(line.c_str(), "acquired %u of %u", &index, &images) != 2 || images == 0) continue;
        if (previous >= 0 && index != (unsigned(previous) + 1) % images) ++outOfOrder;
        previous = index;
    }
    return outOfOrder;
}
