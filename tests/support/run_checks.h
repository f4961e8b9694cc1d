// What a run of the demo (or the capture tool) left behind, and how it ended:
// shared by the window, strict-device and whole-piece tests.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "x_session.h"

// Messages the validation layer printed (its default report, with no messenger).
size_t validationMessages(const std::string& output);

// The validation layer's settings for a program a test starts: errors,
// warnings and information reported, so that the layer's own start-up message
// shows it was loaded (zero messages from a layer that never loaded would
// prove nothing); synchronisation validation on. A directory of its own,
// removed with it.
class ValidationSettings {
public:
    // The installed layer's settings (errors, warnings and its start-up
    // message), or those of the newer layer scripts/setup unpacks (the same
    // with best practices; its settings file comes from the build).
    explicit ValidationSettings(bool newerLayer = false);
    ~ValidationSettings();
    void addTo(std::map<std::string, std::string>& environment) const;

private:
    std::string directory_;
    bool owned_ = true;
    bool bestPractices_ = false;
};

// The validation layer's start-up message was printed, naming synchronisation validation among its checks.
testing::AssertionResult validationWasActive(const std::string& output);
// The same naming best practices too (the newer layer's settings).
testing::AssertionResult newerValidationWasActive(const std::string& output);

// The program ended by itself (status 1 to 127, no signal) and printed exactly
// one "penumbra: " line, which holds text.
testing::AssertionResult endedWithOneLine(std::optional<int> status, const std::string& output,
                                          const std::string& text);

// Escape pressed on the demo's server, and how the demo ended after it.
struct EscapeOutcome {
    KeySent key;
    std::optional<int> status; // nullopt: still running at the time-out
    double endedMs = 0;        // from just before the key was sent until the demo was seen ended
};
EscapeOutcome pressEscapeAndWait(const XvfbServer& x, ChildProcess& demo, std::chrono::milliseconds timeout);
// The demo ended with status 0 within the time-out after Escape.
testing::AssertionResult escapeEnds(const XvfbServer& x, ChildProcess& demo, std::chrono::milliseconds timeout,
                                    EscapeOutcome* outcome = nullptr);
