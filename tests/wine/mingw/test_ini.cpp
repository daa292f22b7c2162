// INI files: the writer of the client's connection file, read back by the system's own reader.
#include "test_support.h"
#include "win_utils.h"
#include "wine_test.h"

#include <cstddef>
#include <string>

using namespace wine_support;

namespace {

// Checks WriteIniString by writing files and reading them back through GetPrivateProfileStringW,
// so that the writer is not judged by its own code. A key that is absent reads as a marker text,
// which sets it apart from an empty value. Where layout matters, the raw bytes are examined too,
// with Count showing that nothing was doubled. The last two tests pick their strings by the ANSI
// code page, one that fits it and one that does not.
std::string IniValue(const std::string& file, const std::string& section, const std::string& key) {
    wchar_t buffer[1024] = {};
    GetPrivateProfileStringW(W(section).c_str(), W(key).c_str(), L"<missing>", buffer, 1024,
                             W(file).c_str());
    return U(buffer);
}

// Moves on one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa". It matches plain text, so "Server=" at the end of a longer key name would also count.
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

}  // namespace

TEST_CASE("WriteIniString: replaces one key and keeps other sections and keys") {
    const std::string file = NewFolder("仓库软件 总部") + "WH.WJ";
    // DataBase and Server are there to be replaced, while SqlPort, PWD and UID will be new. Theme,
    // between the two replaced keys, and the section Other must survive.
    WriteBytes(file,
               "[Other]\r\nColor=Blue\r\n\r\n"
               "[Setup]\r\nDataBase=old_db\r\nTheme=Dark\r\nServer=old,1\r\n");

    CHECK(win_utils::WriteIniString(file, "Setup", "DataBase", "QVX_WH_ZB"));
    CHECK(win_utils::WriteIniString(file, "Setup", "Server", "192.168.1.20,1433"));
    CHECK(win_utils::WriteIniString(file, "Setup", "SqlPort", "1433"));
    CHECK(win_utils::WriteIniString(file, "Setup", "PWD", "cDRzcyQ3"));
    CHECK(win_utils::WriteIniString(file, "Setup", "UID", "sa"));

    CHECK_EQ(IniValue(file, "Setup", "DataBase"), std::string("QVX_WH_ZB"));
    CHECK_EQ(IniValue(file, "Setup", "Server"), std::string("192.168.1.20,1433"));
    CHECK_EQ(IniValue(file, "Setup", "SqlPort"), std::string("1433"));
    CHECK_EQ(IniValue(file, "Setup", "PWD"), std::string("cDRzcyQ3"));
    CHECK_EQ(IniValue(file, "Setup", "UID"), std::string("sa"));
    CHECK_EQ(IniValue(file, "Setup", "Theme"), std::string("Dark"));
    CHECK_EQ(IniValue(file, "Other", "Color"), std::string("Blue"));

    // A lookup gives one value per key, so an old line left beside the new one could go unseen;
    // the raw text shows it.
    const std::string text = ReadBytes(file);
    CHECK_EQ(Count(text, "DataBase="), static_cast<std::size_t>(1));
    CHECK_EQ(Count(text, "Server="), static_cast<std::size_t>(1));
    CHECK_EQ(Count(text, "[Setup]"), static_cast<std::size_t>(1));
    CHECK(text.find("old_db") == std::string::npos);
}

TEST_CASE("WriteIniString: creates a missing file with the section and key") {
    const std::string file = NewFolder("new ini") + "WH.WJ";
    CHECK(!win_utils::FileExists(file));
    CHECK(win_utils::WriteIniString(file, "Setup", "DataBase", "QVX_WH_LS"));
    CHECK(win_utils::FileExists(file));
    CHECK_EQ(IniValue(file, "Setup", "DataBase"), std::string("QVX_WH_LS"));
    // Shows that the marker really comes back for a key that was never written.
    CHECK_EQ(IniValue(file, "Setup", "UID"), std::string("<missing>"));
}

TEST_CASE("WriteIniString: text of the ANSI code page reads back") {
    // An INI file without a byte-order mark is written in the ANSI code page, so text
    // reads back unchanged exactly when that code page holds it: Chinese under 936.
    const std::string file = NewFolder("ini text") + "WH.WJ";
    // Outside 936 the sample needs a code page that has the letter ô, such as 1252.
    const std::string value = GetACP() == 936 ? "总部仓库" : "Entrepôt";
    CHECK(win_utils::WriteIniString(file, "Setup", "DataBase", value));
    CHECK_EQ(IniValue(file, "Setup", "DataBase"), value);
}

TEST_CASE("WriteIniString: a text the ANSI code page cannot hold is refused, nothing written") {
    // The system would write "?" in its place and answer true.
    const std::string file = NewFolder("ini refused") + "WH.WJ";
    WriteBytes(file, "[Setup]\r\nDataBase=kept\r\n");
    // The reverse of the choice above: 936 has no ë, given here as its UTF-8 bytes, and Western
    // code pages have no Chinese.
    const std::string value = GetACP() == 936 ? "Zo\xC3\xAB" : "总部仓库";
    // Cleared first, so the error code checked below cannot be left from an earlier call.
    SetLastError(ERROR_SUCCESS);
    CHECK(!win_utils::WriteIniString(file, "Setup", "DataBase", value));
    CHECK_EQ(win_utils::LastSystemErrorCode(), static_cast<long>(ERROR_NO_UNICODE_TRANSLATION));
    // The rule holds for the key name as well as for the value.
    CHECK(!win_utils::WriteIniString(file, "Setup", value, "x"));
    // Comparing the whole file shows that neither refused call changed a byte, and the old value
    // is still there.
    CHECK_EQ(ReadBytes(file), std::string("[Setup]\r\nDataBase=kept\r\n"));
}
