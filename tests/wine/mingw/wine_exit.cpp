// The smallest program the process cases start: it ends at once with the exit code given
// as its argument (decimal or 0x hex). It links nothing beyond kernel32 and the C runtime,
// so Wine starts it as fast as it can start anything.
#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    return argc > 1 ? static_cast<int>(std::wcstoul(argv[1], nullptr, 0)) : 0;
}
