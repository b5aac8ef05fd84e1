/*
 * Compiles the build's version text into the program.
 */
#include "app/version.h"

#ifndef DUOPICK_VERSION
#error "the build sets DUOPICK_VERSION (CMakeLists.txt)"
#endif

// The macro must bring its own quotes; nothing here adds them.
const char *duopick_version() { return DUOPICK_VERSION; }
