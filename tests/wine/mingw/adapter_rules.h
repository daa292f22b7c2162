// The rules by which the launcher's network identity reads MAC addresses out of the
// adapter report, repeated here without Qt so that the Wine suite can put the report that
// Wine's own ipconfig.exe prints through them. The warehouse module holds the product's
// implementation; its tests cover the same rules with fixed Chinese reports.
#pragma once

#include <string>
#include <vector>

namespace wine_support {

// Raw report bytes -> the MAC entries in order of appearance: bytes of 0x80 and above mean
// the ANSI code page (converted with the seam's AnsiToUtf8), a-z become A-Z, and every line
// that contains "物理地址" or "MAC" and ends in six or more hex pairs joined by one of "-" or
// ":" gives the last 17 characters of that address unless those are an all-zero address;
// all other lines are dropped.
std::vector<std::string> MacEntriesFromAdapterReport(const std::string& reportBytes);

}  // namespace wine_support
