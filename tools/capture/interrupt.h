// Ctrl-C handling. The first SIGINT (or SIGTERM) only asks the tool to stop
// after the frame in progress, so that what was done is finished properly. A
// second one ends the process at once, after killing the encoder and removing
// every temporary file still registered, so that nothing half-written stays.
#pragma once

#include <string>
#include <sys/types.h>

void installInterruptHandler();
bool interruptRequested();

// Files to remove and children to kill when the process is ended by a second
// signal. Registration is idempotent per value; unregistering an unknown value
// does nothing.
void registerTemporaryFile(const std::string& path);
void unregisterTemporaryFile(const std::string& path);
void registerChildProcess(pid_t pid);
void unregisterChildProcess(pid_t pid);
