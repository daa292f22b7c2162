// The MySQL client library the executable carries, written to the data folder at the first
// start (see TfmDM::LoadClientLibrary).
#pragma once

#include <string_view>

// The library's bytes as built into the program; empty when this build carries none.
std::string_view EmbeddedClientLibrary();
