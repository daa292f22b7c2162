#include "adapter_rules.h"

#include "win_utils.h"

#include <regex>

namespace wine_support {

namespace {

// The last `count` characters of a UTF-8 line (the whole line when it is shorter).
std::string LastCharacters(const std::string& line, std::size_t count) {
    std::size_t start = line.size();
    std::size_t taken = 0;
    while (start > 0 && taken < count) {
        --start;
        // Continuation bytes belong to the character that starts before them.
        if ((static_cast<unsigned char>(line[start]) & 0xC0) != 0x80) ++taken;
    }
    return line.substr(start);
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(current);
            current.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            current += c;
        }
    }
    if (!current.empty()) lines.push_back(current);
    return lines;
}

const std::regex kAddressAtEnd(
    R"((?:^|[^0-9A-Z_-])([0-9A-F]{2}([-:])[0-9A-F]{2}(?:\2[0-9A-F]{2}){4,})\s*$)");

}  // namespace

std::vector<std::string> MacEntriesFromAdapterReport(const std::string& reportBytes) {
    bool ansi = false;
    for (char c : reportBytes) ansi = ansi || static_cast<unsigned char>(c) >= 0x80;
    std::string text = ansi ? win_utils::AnsiToUtf8(reportBytes) : reportBytes;
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

    std::vector<std::string> entries;
    for (const std::string& line : SplitLines(text)) {
        if (line.find("物理地址") == std::string::npos && line.find("MAC") == std::string::npos)
            continue;
        // A host name such as "MACBOOK-PRO" is no address: only a line that ends in one counts.
        std::smatch address;
        if (!std::regex_search(line, address, kAddressAtEnd)) continue;
        const std::string entry = LastCharacters(address.str(1), 17);
        if (entry == "00-00-00-00-00-00" || entry == "00:00:00:00:00:00") continue;
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace wine_support
