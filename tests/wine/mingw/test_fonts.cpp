// Fonts: the machine's font table in the registry, the fonts folder, and adding a font to
// the running system with the WM_FONTCHANGE broadcast.
#include "test_support.h"
#include "tiny_font.h"
#include "win_utils.h"
#include "wine_test.h"

namespace win_utils {
// Defined by the seam; the font installation calls it for a font that was already in place.
void BroadcastFontChange();
}  // namespace win_utils

using namespace wine_support;

namespace {

// Checks the font functions of win_utils against what Windows itself reports: registry values are
// read directly, families are looked up by GDI enumeration, and broadcasts are caught by a window
// that is never shown. That window counts into the shared g_fontChanges through CountingProc, and
// count() pumps waiting messages before it reads the total. A listener must therefore exist before
// the call whose broadcast is to be counted. The tests write to the machine's font key and fonts
// folder, and take their probe entries out again at the end.
const wchar_t kFontsKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";

// Read straight from the registry, not through the seam.
bool RegistryString(const std::string& name, std::string& value) {
    wchar_t buffer[1024] = {};
    // The capacity goes in as bytes, not characters: 1024 two-byte characters make 2048.
    DWORD bytes = sizeof buffer;
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFontsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    const LSTATUS status = RegQueryValueExW(key, W(name).c_str(), nullptr, &type,
                                            reinterpret_cast<BYTE*>(buffer), &bytes);
    RegCloseKey(key);
    // A value of another type, such as REG_EXPAND_SZ, counts as not found; on every failure the
    // caller's string stays as it was.
    if (status != ERROR_SUCCESS || type != REG_SZ) return false;
    value = U(buffer);
    return true;
}

// Results are ignored, so deleting a value that does not exist is no error; the registry test
// relies on this when it clears the name before its first read.
void DeleteRegistryValue(const std::string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFontsKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, W(name).c_str());
        RegCloseKey(key);
    }
}

int CALLBACK NoteFamily(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
    *reinterpret_cast<bool*>(found) = true;
    // Zero ends the enumeration, since a single match already proves the family is there.
    return 0;
}

bool FontFamilyInstalled(const std::string& family) {
    LOGFONTW query{};
    // DEFAULT_CHARSET matches the family in any character set. The zero left by the initializer
    // would be ANSI_CHARSET and narrow the search to that one.
    query.lfCharSet = DEFAULT_CHARSET;
    const std::wstring name = W(family);
    // Copies at most LF_FACESIZE - 1 = 31 characters plus the terminator, so a longer family name
    // is cut and would not match.
    lstrcpynW(query.lfFaceName, name.c_str(), LF_FACESIZE);
    HDC screen = GetDC(nullptr);
    bool found = false;
    EnumFontFamiliesExW(screen, &query, NoteFamily, reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, screen);
    return found;
}

// A top-level window of this thread that counts the WM_FONTCHANGE messages it receives.
int g_fontChanges = 0;

LRESULT CALLBACK CountingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_FONTCHANGE) ++g_fontChanges;
    return DefWindowProcW(window, message, wParam, lParam);
}

class FontChangeListener {
public:
    FontChangeListener() {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = CountingProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"KestrovaFontChangeListener";
        // The class stays registered when a listener goes, so a later one in the same process
        // fails here. The result is ignored because window creation then finds the existing class.
        RegisterClassW(&windowClass);
        // With no parent this is a top-level window, which broadcasts reach; a message-only window
        // would not receive them.
        window_ = CreateWindowExW(0, windowClass.lpszClassName, L"listener", WS_OVERLAPPED, 0, 0,
                                  10, 10, nullptr, nullptr, windowClass.hInstance, nullptr);
        // The counter is shared by all listeners, so each one starts it again from zero.
        g_fontChanges = 0;
    }
    ~FontChangeListener() {
        if (window_) DestroyWindow(window_);
    }
    // A copy would destroy the same window a second time.
    FontChangeListener(const FontChangeListener&) = delete;
    FontChangeListener& operator=(const FontChangeListener&) = delete;
    bool ok() const { return window_ != nullptr; }
    int count() const {
        PumpMessages();  // in case the broadcast was posted rather than sent
        return g_fontChanges;
    }

private:
    HWND window_ = nullptr;
};

}  // namespace

TEST_CASE("font registry: values written under the machine's font key read back") {
    struct Row {
        std::string name;
        std::string first;
        std::string second;
    };
    // The second row carries Chinese text in both name and data, which would come back changed if
    // the text passed through a code page that lacks it.
    const std::vector<Row> rows = {
        {"Kestrova Probe Sans (TrueType)", "KestrovaProbeSans.ttf", "KestrovaProbeSans2.ttf"},
        {"Velquar 黑体 (TrueType)", "velquar黑体.ttf", "Velquar 黑体 粗.ttf"},
    };
    for (const Row& row : rows) {
        TRACE_ROW(row.name);
        // An earlier run that broke off may have left the value behind, and the next check needs
        // it absent.
        DeleteRegistryValue(row.name);
        std::string value = "left over";
        CHECK(!win_utils::ReadFontRegistryValue(row.name, value));

        CHECK(win_utils::WriteFontRegistryValue(row.name, row.first));
        CHECK(win_utils::ReadFontRegistryValue(row.name, value));
        CHECK_EQ(value, row.first);
        // Reading past win_utils shows the value is in the real key; a writer and reader that
        // shared the same wrong key would still agree with each other.
        std::string direct;
        CHECK(RegistryString(row.name, direct));
        CHECK_EQ(direct, row.first);

        CHECK(win_utils::WriteFontRegistryValue(row.name, row.second));  // replaced in place
        CHECK(win_utils::ReadFontRegistryValue(row.name, value));
        CHECK_EQ(value, row.second);
        DeleteRegistryValue(row.name);
    }
}

TEST_CASE("font registry: a value the system already holds reads back") {
    // wineboot, like Windows setup, fills the font table (here from the machine's own
    // fonts, fonts-noto-cjk among them); any one of its values will do.
    HKEY key = nullptr;
    REQUIRE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFontsKey, 0, KEY_QUERY_VALUE, &key) ==
            ERROR_SUCCESS);
    wchar_t name[512] = {};
    // The name length is counted in characters, while the data size below is in bytes.
    DWORD nameLength = 512;
    wchar_t data[1024] = {};
    DWORD dataBytes = sizeof data;
    DWORD type = 0;
    const LSTATUS status = RegEnumValueW(key, 0, name, &nameLength, nullptr, &type,
                                         reinterpret_cast<BYTE*>(data), &dataBytes);
    RegCloseKey(key);
    REQUIRE(status == ERROR_SUCCESS);
    REQUIRE(type == REG_SZ);
    std::string value;
    CHECK(win_utils::ReadFontRegistryValue(U(name), value));
    CHECK_EQ(value, U(data));
}

TEST_CASE("fonts folder: windir followed by Fonts") {
    const std::string folder = win_utils::SystemFontsFolder();
    std::string windir = win_utils::EnvironmentVariable("windir");
    REQUIRE(!windir.empty());
    // Gives both forms of windir the same ending: C:\Windows becomes C:\Windows\, and the expected
    // folder is C:\Windows\Fonts\.
    if (windir.back() != '\\') windir += '\\';
    CHECK_EQ(folder, windir + "Fonts\\");
    CHECK(win_utils::DirectoryExists(folder));
}

TEST_CASE("AddSystemFont: a font file is added to the system and WM_FONTCHANGE is broadcast") {
    const std::string family = "Kestrova Probe";
    FontChangeListener listener;
    REQUIRE(listener.ok());
    // The family must be unknown beforehand, or finding it after the call would prove nothing.
    CHECK(!FontFamilyInstalled(family));

    const std::string file = win_utils::SystemFontsFolder() + "KestrovaProbe.ttf";
    WriteBytes(file, MakeTinyTrueTypeFont(family));
    REQUIRE(win_utils::FileExists(file));

    CHECK(win_utils::AddSystemFont(file) >= 1);
    CHECK(FontFamilyInstalled(family));
    CHECK(listener.count() >= 1);

    // The font is unloaded before its file is deleted, since a file still in use as a font may
    // refuse deletion.
    RemoveFontResourceW(W(file).c_str());
    DeleteFileW(W(file).c_str());
}

TEST_CASE("AddSystemFont: a file that is no font adds nothing and tells nobody") {
    FontChangeListener listener;
    REQUIRE(listener.ok());
    const std::string file = NewFolder("not a font") + "broken.ttf";
    WriteBytes(file, "this is not a font");
    CHECK_EQ(win_utils::AddSystemFont(file), 0);
    CHECK_EQ(listener.count(), 0);
}

TEST_CASE("BroadcastFontChange: every top-level window hears WM_FONTCHANGE") {
    FontChangeListener listener;
    REQUIRE(listener.ok());
    win_utils::BroadcastFontChange();
    // Exactly one: a call that broadcast twice would fail here.
    CHECK_EQ(listener.count(), 1);
}
