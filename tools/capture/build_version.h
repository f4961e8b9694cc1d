// Which build this is: the git commit of the source tree it was built from,
// "-dirty" appended when the tree had uncommitted changes ("unknown" outside a
// git checkout). Hosts that render parts of one video compare it.
#pragma once

extern const char* const kBuildVersion;
