// Builds a small but complete TrueType font at test time, so the font cases need no font
// file from the build machine or from the Wine packages.
#pragma once

#include <string>

namespace wine_support {

// A TrueType font with one family (ASCII name, style "Regular") and two glyphs:
// .notdef and a box for "A". Every table a Windows font loader needs is present and the
// checksums are right.
std::string MakeTinyTrueTypeFont(const std::string& familyName);

}  // namespace wine_support
