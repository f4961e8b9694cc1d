/*
 * Tears down sound, then window, before handing the message to the callback.
 */
#include "app/failure.h"

#include "platform/window.h"

void showFailure(Soundtrack& soundtrack, PlatformWindow* window, const std::string& message, FailureReport report) {
    stopSoundtrack(soundtrack);
    if (window) closeWindow(window);
    report(message);
}
