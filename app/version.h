// Which build this is, as an output's header and --version say it.
#pragma once

// "<version>+<commit>": the project's version and the commit it was built from ("unknown" when
// the source was not a git checkout), both set by the build in one place (CMakeLists.txt).
const char *duopick_version();
