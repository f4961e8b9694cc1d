// How the demo ends on a failure, at start-up or in a frame.
#pragma once

#include <string>

#include "audio/soundtrack.h"
#include "platform/window.h"

using FailureReport = void (*)(const std::string& message);

// The music stops first (a message box may wait a long time for the viewer,
// and the piece must not play on behind it), then the window goes, so that
// nothing frozen stays over the screen, and then the message is shown. A null
// window is skipped; a soundtrack never started is left as it is.
void showFailure(Soundtrack& soundtrack, PlatformWindow* window, const std::string& message,
                 FailureReport report = reportFailure);
