// Folders, time, identity, text conversion, the OS version, protected secrets, name
// resolution of literals and loading a library by path.
#include "test_support.h"
#include "win_utils.h"
#include "wine_test.h"

#include <shlobj.h>

using namespace wine_support;

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
    // The size test must come first: with a shorter text the unsigned subtraction would wrap round
    // and compare would throw out_of_range.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string ToAnsi(const std::wstring& text) {
    // Measures, then converts. Characters missing from the ANSI code page would be replaced, so
    // the cases pass texts that fit the code page they have just tested for.
    const int length = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), bytes.data(), length,
                        nullptr, nullptr);
    return bytes;
}

}  // namespace

TEST_CASE("folders: desktop and local application data with a trailing backslash") {
    const int ids[] = {win_utils::CSIDL_DESKTOPDIRECTORY_ID, win_utils::CSIDL_LOCAL_APPDATA_ID};
    for (int id : ids) {
        TRACE_ROW("CSIDL " + std::to_string(id));
        const std::string folder = win_utils::GetSpecialFolder(id);
        REQUIRE(!folder.empty());
        CHECK(EndsWith(folder, "\\"));
        // A drive root such as "C:\" has exactly three characters, so this demands a folder below
        // a drive, not a network path.
        CHECK(folder.size() > 3 && folder[1] == ':');

        // Asks the shell directly for the same id. Its answer comes without a trailing backslash,
        // so the expected text adds one.
        wchar_t direct[MAX_PATH] = {};
        REQUIRE(SHGetFolderPathW(nullptr, id, nullptr, SHGFP_TYPE_CURRENT, direct) == S_OK);
        CHECK_EQ(folder, U(direct) + "\\");
    }
    // 16 and 28 are the shell's numbers for CSIDL_DESKTOPDIRECTORY and CSIDL_LOCAL_APPDATA.
    // Writing them out also pins the values behind the shortcuts.
    CHECK_EQ(win_utils::GetDesktopFolder(), win_utils::GetSpecialFolder(16));
    CHECK_EQ(win_utils::GetLocalAppDataFolder(), win_utils::GetSpecialFolder(28));
    CHECK(win_utils::DirectoryExists(win_utils::GetLocalAppDataFolder()));
    CHECK_EQ(win_utils::GetSpecialFolder(0x7FFF), std::string());  // no such folder
}

TEST_CASE("folders: temporary folder and the program's own path") {
    const std::string temp = win_utils::GetTempFolder();
    CHECK(EndsWith(temp, "\\"));
    CHECK(win_utils::DirectoryExists(temp));
    CHECK_EQ(win_utils::PathSeparator(), '\\');

    // The program's file name is fixed in these checks, so renaming the test executable means
    // changing them too.
    const std::string exe = win_utils::ExecutablePath();
    CHECK(EndsWith(exe, "\\wine_win_utils_tests.exe"));
    CHECK(win_utils::FileExists(exe));
    CHECK_EQ(exe, ProgramFolder() + "wine_win_utils_tests.exe");
}

TEST_CASE("time: the tick count never goes back and moves while sleeping") {
    std::uint64_t previous = win_utils::TickCount64();
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t now = win_utils::TickCount64();
        // Equal readings are allowed, because the counter advances in steps of several
        // milliseconds and many of these reads fall within one step.
        CHECK(now >= previous);
        previous = now;
    }
    // 60 ms is well beyond one step of the counter, so the strict comparison that follows can be
    // made.
    win_utils::SleepMs(60);
    CHECK(win_utils::TickCount64() > previous);
}

TEST_CASE("identity: the computer name is the system's") {
    const std::string name = win_utils::ComputerName();
    CHECK(!name.empty());
    CHECK_EQ(name, win_utils::EnvironmentVariable("COMPUTERNAME"));
}

TEST_CASE("identity: the workstation name is COMPUTERNAME, else the system's name") {
    const std::string computer = win_utils::ComputerName();
    REQUIRE(!computer.empty());
    // The variable belongs to the whole process, so its value is kept here and put back at the end
    // for the cases that run later.
    wchar_t saved[1024] = {};
    const DWORD savedLength = GetEnvironmentVariableW(L"COMPUTERNAME", saved, 1024);
    CHECK_EQ(win_utils::WorkstationName(), win_utils::EnvironmentVariable("COMPUTERNAME"));
    // A name that differs from the real one shows that the variable wins, and its Chinese
    // characters show that it arrives as UTF-8.
    SetEnvironmentVariableW(L"COMPUTERNAME", L"仓库-PC01");
    CHECK_EQ(win_utils::WorkstationName(), std::string("仓库-PC01"));
    // A null value removes the variable, which leaves the system's name as the fallback.
    SetEnvironmentVariableW(L"COMPUTERNAME", nullptr);
    CHECK_EQ(win_utils::WorkstationName(), computer);
    // A saved length of zero means there was nothing to restore, so null removes the variable
    // again.
    SetEnvironmentVariableW(L"COMPUTERNAME", savedLength > 0 ? saved : nullptr);
}

TEST_CASE("identity: the machine id is the installation's MachineGuid, read alike each time") {
    // Wine writes a MachineGuid into every new prefix, as Windows does at installation.
    HKEY key = nullptr;
    // The 64-bit view is requested explicitly, since a 32-bit process would otherwise be
    // redirected to a different branch of the registry.
    REQUIRE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                          KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS);
    wchar_t value[128] = {};
    // One character less than the buffer is offered. Registry text need not end in a zero, and the
    // last element of the zeroed buffer then still ends the loop below.
    DWORD bytes = sizeof value - sizeof(wchar_t);
    REQUIRE(RegQueryValueExW(key, L"MachineGuid", nullptr, nullptr, reinterpret_cast<BYTE*>(value),
                             &bytes) == ERROR_SUCCESS);
    RegCloseKey(key);
    const std::string id = win_utils::MachineId();
    // 32 hexadecimal digits and four hyphens make 36 characters, without braces.
    CHECK_EQ(id.size(), std::size_t(36));
    CHECK_EQ(id, win_utils::MachineId());
    // A GUID is ASCII: the registry's text, narrowed, is the identity.
    std::string expected;
    for (const wchar_t* c = value; *c; ++c) expected += char(*c);
    CHECK_EQ(id, expected);
    CHECK_EQ(win_utils::UserName(), win_utils::EnvironmentVariable("USERNAME"));
}

TEST_CASE("environment: present, absent and long values") {
    // The variable's name holds Chinese characters as well as its value, so both have to be
    // converted correctly.
    SetEnvironmentVariableW(L"KESTROVA_测试", L"值 1");
    CHECK_EQ(win_utils::EnvironmentVariable("KESTROVA_测试"), std::string("值 1"));
    SetEnvironmentVariableW(L"KESTROVA_测试", nullptr);
    // An absent variable reads as an empty string, so callers cannot tell it from one that is set
    // but empty.
    CHECK_EQ(win_utils::EnvironmentVariable("KESTROVA_测试"), std::string());

    // 5000 characters, or 15000 bytes in UTF-8, go far beyond a path-sized buffer, so a lookup
    // with a small fixed buffer would fail here.
    const std::wstring longValue(5000, L'仓');
    SetEnvironmentVariableW(L"KESTROVA_LONG", longValue.c_str());
    CHECK_EQ(win_utils::EnvironmentVariable("KESTROVA_LONG"), U(longValue));
    SetEnvironmentVariableW(L"KESTROVA_LONG", nullptr);
}

TEST_CASE("AnsiToUtf8: bytes of the ANSI code page become UTF-8") {
    CHECK_EQ(win_utils::AnsiToUtf8(""), std::string());
    CHECK_EQ(win_utils::AnsiToUtf8("Physical Address"), std::string("Physical Address"));
    // The expected bytes depend on the system's ANSI code page. The case knows 936 and 1252; under
    // another one the check at the start of the else branch reports it.
    if (GetACP() == 936) {
        // GBK bytes as a Chinese Windows' ipconfig prints them.
        CHECK_EQ(win_utils::AnsiToUtf8("\xCE\xEF\xC0\xED\xB5\xD8\xD6\xB7"),
                 std::string("物理地址"));
        CHECK_EQ(win_utils::AnsiToUtf8(ToAnsi(L"以太网适配器 本地连接")),
                 std::string("以太网适配器 本地连接"));
    } else {
        CHECK_EQ(GetACP(), 1252u);
        // 0xF4 is ô in code page 1252 and becomes two bytes in UTF-8.
        CHECK_EQ(win_utils::AnsiToUtf8("Entrep\xF4t"), std::string("Entrepôt"));
        CHECK_EQ(win_utils::AnsiToUtf8(ToAnsi(L"Adresse physique é")),
                 std::string("Adresse physique é"));
    }
}

TEST_CASE("OS version: the major version the kernel reports") {
    // KUSER_SHARED_DATA.NtMajorVersion, which no compatibility layer rewrites.
    const auto sharedMajor = *reinterpret_cast<const volatile ULONG*>(0x7FFE0000 + 0x26C);
    // The value comes from a page that Windows maps read-only at the same address in each process,
    // so it can be read without a call that might adapt its answer to the program's manifest.
    CHECK_EQ(win_utils::OsMajorVersion(), static_cast<int>(sharedMajor));
    CHECK(win_utils::OsMajorVersion() >= 5);
}

TEST_CASE("platform names of the Windows build") {
    CHECK_EQ(win_utils::ShortcutExtension(), std::string(".lnk"));
    CHECK_EQ(win_utils::PlatformFolderName(), std::string("Win64"));
    CHECK_EQ(win_utils::ClientLibraryFileName(), std::string("libmysql.dll"));
    CHECK(win_utils::SecretsAreEncrypted());
    // With -1 there is no descriptor to wait on, and draining must still be a harmless call.
    CHECK_EQ(win_utils::TerminationSignalFd(), -1);  // Windows ends GUI programs through windows
    win_utils::DrainTerminationSignals();
}

TEST_CASE("secrets: protected for the current user, read back, never stored in the clear") {
    // The samples cover plain ASCII, punctuation with non-ASCII text, an embedded zero and a long
    // value. The explicit length of 9 keeps "with", the zero and "zero" together; without it the
    // string would end after four characters.
    const std::vector<std::string> secrets = {"s3cret-Pa55", "p@ss;}wörd 密码",
                                              std::string("with\0zero", 9), std::string(3000, 'k')};
    for (const std::string& secret : secrets) {
        // Cut to 20 characters so that the 3000-character sample does not flood the trace.
        TRACE_ROW(secret.substr(0, 20));
        std::string blob;
        REQUIRE(win_utils::ProtectSecret(secret, blob));
        CHECK(!blob.empty());
        // Searches for the whole secret as one run of bytes, so a blob that merely wraps the clear
        // text fails.
        CHECK(blob.find(secret) == std::string::npos);
        std::string back;
        CHECK(win_utils::UnprotectSecret(blob, back));
        CHECK_EQ(back, secret);

        std::string tampered = blob;
        // XOR with a value other than zero is certain to change the byte, so the blob really
        // differs. The index needs a blob of at least eight bytes.
        tampered[tampered.size() - 8] = static_cast<char>(tampered[tampered.size() - 8] ^ 0x5A);
        std::string rejected;
        CHECK(!win_utils::UnprotectSecret(tampered, rejected));
    }
    std::string empty;
    // Input that never came from ProtectSecret has to be answered with false, not with an
    // exception.
    CHECK(!win_utils::UnprotectSecret("not a protected blob", empty));
}

TEST_CASE("DnsQueryA: an IPv4 literal is answered without a query") {
    const char* literals[] = {"127.0.0.2", "127.0.0.1", "10.20.30.40", "255.255.255.255",
                              "0.0.0.0"};
    for (const char* literal : literals) {
        TRACE_ROW(literal);
        // Starting with other text proves that the answer is assigned and not appended.
        std::string ip = "left over";
        CHECK(win_utils::DnsQueryA(literal, ip));
        CHECK_EQ(ip, std::string(literal));
    }
    std::string ip = "left over";
    // An empty name fails and must also clear the old answer, so a caller cannot mistake it for a
    // result.
    CHECK(!win_utils::DnsQueryA("", ip));
    CHECK_EQ(ip, std::string());
}

TEST_CASE("DnsQueryA: a name the resolver refuses answers false") {
    // A label longer than 63 characters cannot be put into a query: the resolver refuses it
    // while building the query, so nothing leaves this machine, and DnsQuery_UTF8's failure
    // path with its answer list runs for real.
    std::string ip = "left over";
    // 64 characters are one more than a label may have.
    CHECK(!win_utils::DnsQueryA(std::string(64, 'k') + ".invalid", ip));
    CHECK_EQ(ip, std::string());
}

TEST_CASE("shared libraries: loaded by a Chinese path, symbol found, errors explained") {
    const std::string folder = NewFolder("dblib 仓库") + "mysql\\Win64\\";
    REQUIRE(win_utils::ForceDirectories(folder));
    // The probe is copied below a folder with Chinese characters, so loading it works only if the
    // UTF-8 path is converted to a wide one.
    const std::string library = folder + "kestrova_probe.dll";
    REQUIRE(
        CopyFileW(W(ProgramFolder() + "kestrova_probe.dll").c_str(), W(library).c_str(), FALSE));

    std::string error = "left over";
    void* handle = win_utils::LoadSharedLibrary(library, error);
    REQUIRE(handle != nullptr);
    CHECK_EQ(error, std::string());
    using Answer = int (*)();
    // The symbol comes back as an untyped address, so the cast must match the function's real
    // signature: no parameters and an int result.
    auto answer =
        reinterpret_cast<Answer>(win_utils::SharedLibrarySymbol(handle, "kestrova_probe_answer"));
    REQUIRE(answer != nullptr);
    CHECK_EQ(answer(), 42);
    CHECK(win_utils::SharedLibrarySymbol(handle, "no_such_symbol") == nullptr);
    // The answer pointer refers to code inside the library and must not be called after this.
    win_utils::FreeSharedLibrary(handle);

    // Only the probe was copied into this folder, so no file of this name is there. The error was
    // empty after the successful load, so any text now comes from this failure.
    CHECK(win_utils::LoadSharedLibrary(folder + "libmysql.dll", error) == nullptr);
    CHECK(!error.empty());
}

TEST_CASE("secure random: the system source fills every byte, and two draws differ") {
    // 4 KiB: a byte value absent from all of it would mean an unfilled or biased buffer.
    std::vector<unsigned char> first(4096, 0), second(4096, 0);
    win_utils::SecureRandomBytes(first.data(), first.size());
    win_utils::SecureRandomBytes(second.data(), second.size());
    // Two honest draws of 4096 bytes practically never match, whereas a source that leaves the
    // buffers untouched gives two equal blocks of zeros.
    CHECK(first != second);
    bool seen[256] = {};
    for (unsigned char byte : first) seen[byte] = true;
    int distinct = 0;
    for (bool each : seen) distinct += each ? 1 : 0;
    // With 4096 uniform draws a given value is missing with a chance of about e^-16, so nearly
    // always all 256 appear. The limit of 240 leaves ample room for chance and still catches a
    // buffer that is largely unfilled.
    CHECK(distinct > 240);
    win_utils::SecureRandomBytes(nullptr, 0);  // nothing asked, nothing done
}

TEST_CASE("code page 936: the warehouse's GBK texts whatever the system's code page") {
    // "仓库软件" in GBK, as a package's entry names are stored without the UTF-8 flag.
    CHECK_EQ(win_utils::GbkToUtf8("\xB2\xD6\xBF\xE2\xC8\xED\xBC\xFE/TORMELI.exe"),
             std::string("仓库软件/TORMELI.exe"));
    CHECK_EQ(win_utils::GbkToUtf8(""), std::string());
    // Each row gives UTF-8 text, whether it can be converted, and the exact GBK bytes. Rows that
    // do not fit expect empty output, and the empty text shows that empty output can also mean
    // success.
    struct Row {
        const char* text;
        bool fits;
        const char* gbk;
    };
    const Row rows[] = {
        {"总部仓库", true, "\xD7\xDC\xB2\xBF\xB2\xD6\xBF\xE2"},
        {"QVX_WH_ZB", true, "QVX_WH_ZB"},
        {"", true, ""},
        {"Zo\xC3\xAB", false, ""},        // "Zoë": no ë in code page 936, not even as "e"
        {"\xF0\x9F\x93\xA6", false, ""},  // an emoji
        {"\xC3", false, ""},              // cut UTF-8
    };
    for (const Row& row : rows) {
        TRACE_ROW(row.text);
        // Old contents must be gone in both outcomes, so a failed conversion leaves neither them
        // nor a partial result.
        std::string bytes = "left over";
        CHECK_EQ(win_utils::Utf8ToGbk(row.text, bytes), row.fits);
        CHECK_EQ(bytes, std::string(row.gbk));
        // Converting back is checked just for texts that fit, since the others leave no bytes to
        // compare.
        if (row.fits) CHECK_EQ(win_utils::GbkToUtf8(bytes), std::string(row.text));
    }
}
