// The one translation unit that compiles miniaudio's implementation. No MA_NO_*
// options: every other file includes the plain header, and the two must agree
// on every declaration. The third-party code's own warnings are silenced here
// so that the rest of the build stays warning-clean.
#define MINIAUDIO_IMPLEMENTATION

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-variable"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wclass-memaccess"
#endif

#include <miniaudio.h>

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
