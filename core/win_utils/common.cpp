// The parts of the platform seam that are the same on every platform: the Windows rules
// for writing and reading a command line (the Windows side uses them to start programs; the
// POSIX side uses them to hand a program the arguments Windows would have given it), and
// the workstation name built on each side's environment and computer name.
#include "win_utils.h"

namespace win_utils {

namespace {

// Enclosed in double quotes when it contains a blank and no double quote; otherwise
// written as it is, so a text that carries its own quotes reaches the program as the
// system splits it.
void AppendCommandLinePart(std::string& line, const std::string& part) {
    const bool hasBlank = part.find(' ') != std::string::npos;
    const bool hasQuote = part.find('"') != std::string::npos;
    if (hasBlank && !hasQuote) {
        line += '"';
        line += part;
        line += '"';
    } else {
        line += part;
    }
}

bool IsArgumentSeparator(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::string BuildCommandLine(const std::string& exe, const std::vector<std::string>& args) {
    std::string line;
    AppendCommandLinePart(line, exe);
    for (const std::string& arg : args) {
        line += ' ';
        AppendCommandLinePart(line, arg);
    }
    return line;
}

// The C runtime's rules: 2n backslashes before a quote give n backslashes and the quote
// opens or closes a quoted part; 2n+1 backslashes before a quote give n backslashes and a
// literal quote; backslashes elsewhere are literal; inside a quoted part "" is a literal
// quote and the part goes on. UTF-8 continuation bytes never equal any of these
// characters, so working on bytes is safe.
std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> result;
    const std::size_t n = commandLine.size();
    std::size_t i = 0;
    for (;;) {
        while (i < n && IsArgumentSeparator(commandLine[i])) ++i;
        if (i >= n) break;

        std::string arg;
        bool inQuotes = false;
        while (i < n) {
            const char c = commandLine[i];
            if (!inQuotes && IsArgumentSeparator(c)) break;
            if (c == '\\') {
                std::size_t count = 0;
                while (i < n && commandLine[i] == '\\') {
                    ++count;
                    ++i;
                }
                if (i < n && commandLine[i] == '"') {
                    arg.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                    // An even count leaves the quote to the quote rule below.
                } else {
                    arg.append(count, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (inQuotes && i + 1 < n && commandLine[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    inQuotes = !inQuotes;
                    ++i;
                }
                continue;
            }
            arg += c;
            ++i;
        }
        result.push_back(std::move(arg));
    }
    return result;
}

std::string WorkstationName() {
    std::string name = EnvironmentVariable("COMPUTERNAME");
    if (name.empty()) name = ComputerName();
    return name;
}

}  // namespace win_utils
