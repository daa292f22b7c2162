// Runs the registered cases in the order they were registered, or only those whose name
// contains one of the texts given on the command line, and closes with "N passed, M failed".
// The exit code is 0 only when every case that ran passed and at least one ran.
#include "wine_test.h"

#include <windows.h>

#include <cstdio>
#include <exception>

namespace wine_test {

namespace {

int g_failures = 0;
std::vector<std::string> g_trace;

}  // namespace

std::vector<Case>& Registry() {
    static std::vector<Case> cases;
    return cases;
}

void Fail(const char* file, int line, const std::string& message) {
    ++g_failures;
    std::printf("  %s:%d: %s\n", file, line, message.c_str());
    for (const std::string& context : g_trace) std::printf("    in: %s\n", context.c_str());
    std::fflush(stdout);
}

Trace::Trace(std::string text) {
    g_trace.push_back(std::move(text));
}

Trace::~Trace() {
    g_trace.pop_back();
}

std::string Show(const std::vector<std::string>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += Show(values[i]);
    }
    return text + "]";
}

}  // namespace wine_test

int main(int argc, char** argv) {
    using namespace wine_test;
    std::vector<std::string> filters(argv + 1, argv + argc);
    int passed = 0;
    int failed = 0;
    std::printf("ANSI code page %u, OEM code page %u\n", GetACP(), GetOEMCP());
    for (const Case& c : Registry()) {
        bool selected = filters.empty();
        for (const std::string& filter : filters)
            selected = selected || c.name.find(filter) != std::string::npos;
        if (!selected) continue;

        std::printf("[ RUN      ] %s\n", c.name.c_str());
        std::fflush(stdout);
        g_failures = 0;
        g_trace.clear();
        const ULONGLONG start = GetTickCount64();
        try {
            c.body();
        } catch (const CaseAborted&) {
        } catch (const std::exception& e) {
            Fail(__FILE__, __LINE__, std::string("unexpected exception: ") + e.what());
        } catch (...) {
            Fail(__FILE__, __LINE__, "unexpected exception of unknown type");
        }
        const unsigned long long ms = GetTickCount64() - start;
        if (g_failures == 0) {
            ++passed;
            std::printf("[       OK ] %s (%llu ms)\n", c.name.c_str(), ms);
        } else {
            ++failed;
            std::printf("[  FAILED  ] %s (%llu ms)\n", c.name.c_str(), ms);
        }
        std::fflush(stdout);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    return (failed == 0 && passed > 0) ? 0 : 1;
}
