/*
 * Judges a finished or running program from the outside, by its captured output text, its exit
 * status and the time it took to end. A ValidationSettings object must outlive the program whose
 * environment addTo fills, because the directory it names may go with the object. The activity
 * checks then search that program's output for the layer's own start-up text, which gives a count
 * of zero messages its meaning. Failures quote a bounded part of the output in most checks, so
 * that a long log does not swamp the test report.
 */
#include "run_checks.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

size_t validationMessages(const std::string& output) {
    size_t n = 0;
    // Counts occurrences, not lines: a line holding both phrases adds two. Stepping at by one past
    // each match keeps find from returning the same match for ever.
    for (const char* kind : {"Validation Error", "Validation Warning"})
        for (size_t at = 0; (at = output.find(kind, at)) != std::string::npos; ++at) ++n;
    return n;
}

ValidationSettings::ValidationSettings(bool newerLayer) {
    if (newerLayer) {
        directory_ = PENUMBRA_NEWER_VALIDATION_SETTINGS_DIR;
        // The build owns this directory, so the destructor must leave it for later runs.
        owned_ = false;
        bestPractices_ = true;
        return;
    }
    // The process id separates test programs running at once, and the serial separates objects
    // within one process.
    static int serial = 0;
    directory_ = "/tmp/penumbra-validation-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    std::filesystem::create_directories(directory_);
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // program can be started with it.
    std::ofstream(directory_ + "/vk_layer_settings.txt") << "khronos_validation.report_flags = error,warn,info\n";
}

ValidationSettings::~ValidationSettings() {
    if (owned_) std::filesystem::remove_all(directory_);
}

void ValidationSettings::addTo(std::map<std::string, std::string>& environment) const {
    environment["VK_LAYER_SETTINGS_PATH"] = directory_;
    // This list replaces the settings file's enables.
    environment["VK_LAYER_ENABLES"] = bestPractices_ ? "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT:"
                                                       "VK_VALIDATION_FEATURE_ENABLE_BEST_PRACTICES_EXT"
                                                     : "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT";
}

testing::AssertionResult validationWasActive(const std::string& output) {
    if (output.find("Khronos Validation Layer Active") == std::string::npos)
        return testing::AssertionFailure() << "the validation layer was not loaded: " << output.substr(0, 2000);
    // Matches only where synchronisation validation comes first in the list of enables, since the
    // name must directly follow the colon.
    if (output.find("Current Enables: VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION") == std::string::npos)
        return testing::AssertionFailure() << "synchronisation validation was not on: " << output.substr(0, 2000);
    return testing::AssertionSuccess();
}

testing::AssertionResult newerValidationWasActive(const std::string& output) {
    const size_t active = output.find("Khronos Validation Layer Active");
    if (active == std::string::npos)
        return testing::AssertionFailure() << "the validation layer was not loaded: " << output.substr(0, 2000);
    // The features are looked for only up to the end of the enables line, so a later message that
    // mentions one does not count. Their order does not matter.
    const size_t end = output.find('\n', output.find("Current Enables:", active));
    const std::string enables = output.substr(active, end == std::string::npos ? std::string::npos : end - active);
    for (const char* feature : {"VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT",
                                "VK_VALIDATION_FEATURE_ENABLE_BEST_PRACTICES_EXT"})
        if (enables.find(feature) == std::string::npos)
            return testing::AssertionFailure() << feature << " was not on: " << enables;
    return testing::AssertionSuccess();
}

testing::AssertionResult endedWithOneLine(std::optional<int> status, const std::string& output,
                                          const std::string& text) {
    if (!status) return testing::AssertionFailure() << "the program did not end; " << output.substr(0, 2000);
    if (*status == 0) return testing::AssertionFailure() << "status 0; " << output.substr(0, 2000);
    // Follows the shell's convention of 128 plus the signal number, such as 139 for signal 11.
    if (*status >= 128) return testing::AssertionFailure() << "crashed instead of reporting: " << output.substr(0, 2000);
    const size_t line = output.find("penumbra: ");
    if (line == std::string::npos) return testing::AssertionFailure() << "no \"penumbra: \" line: " << output.substr(0, 2000);
    // This search leaves off the space after the colon, so it also catches a second message in a
    // slightly different form.
    if (output.find("penumbra:", line + 1) != std::string::npos)
        return testing::AssertionFailure() << "more than one message: " << output.substr(0, 2000);
    const std::string message = output.substr(line, output.find('\n', line) - line);
    if (message.find(text) == std::string::npos)
        return testing::AssertionFailure() << "the message does not say \"" << text << "\": " << message;
    return testing::AssertionSuccess();
}

EscapeOutcome pressEscapeAndWait(const XvfbServer& x, ChildProcess& demo, std::chrono::milliseconds timeout) {
    EscapeOutcome outcome;
    outcome.key = pressEscape(x.connection());
    outcome.status = demo.waitFor(timeout);
    // Taken once waitFor returns, so after a time-out it holds roughly the time-out and not an
    // ending time; status tells the two apart.
    outcome.endedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - outcome.key.sent).count();
    return outcome;
}

testing::AssertionResult escapeEnds(const XvfbServer& x, ChildProcess& demo, std::chrono::milliseconds timeout,
                                    EscapeOutcome* outcome) {
    EscapeOutcome ended = pressEscapeAndWait(x, demo, timeout);
    // Copied before the checks, so the caller has the timing and status even when the assertion
    // fails.
    if (outcome) *outcome = ended;
    if (!ended.status)
        return testing::AssertionFailure() << "Escape did not end the demo within " << timeout.count() << " ms";
    if (*ended.status != 0)
        return testing::AssertionFailure() << "the demo ended with status " << *ended.status << " after Escape: "
                                           << demo.output().substr(0, 4000);
    return testing::AssertionSuccess();
}
