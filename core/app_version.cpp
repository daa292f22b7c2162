// The launcher's version, defined once per program: the value comes from the build
// (KESTROVA_APP_VERSION_TEXT), so a second launcher can be built with another version from
// the same libraries (see core/CMakeLists.txt and app/CMakeLists.txt).
#include "app_globals.h"

#ifndef KESTROVA_APP_VERSION_TEXT
#error "KESTROVA_APP_VERSION_TEXT must be defined by the build"
#endif

const char* const AppVersion = KESTROVA_APP_VERSION_TEXT;
