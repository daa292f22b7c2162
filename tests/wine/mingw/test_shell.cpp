// The desktop shortcut: written through IShellLinkW and IPersistFile, read back through
// the shell's own link object.
#include "test_support.h"
#include "win_utils.h"
#include "wine_test.h"

#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

using namespace wine_support;

namespace {

struct LinkContents {
    bool loaded = false;
    std::string path;
    std::string arguments;
    std::string workingFolder;
    std::string description;
    std::string idListPath;  // the target as the link's item ID list names it
};

// Whether the ANSI code page can hold a text. Wine keeps the path that GetPath answers only
// in that code page, while the link's item ID list (and Windows in both places) keeps the
// full Unicode path.
bool FitsAnsiCodePage(const std::string& text) {
    const std::wstring wide = W(text);
    BOOL lossy = FALSE;
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                        &lossy);
    return !lossy;
}

// Reads a link file with the shell's link object directly, independent of the seam.
LinkContents ReadLinkDirectly(const std::string& linkFile) {
    LinkContents contents;
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link))) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
        SUCCEEDED(file->Load(W(linkFile).c_str(), STGM_READ))) {
        wchar_t buffer[4096];
        contents.loaded = true;
        buffer[0] = 0;
        link->GetPath(buffer, 4096, nullptr, SLGP_RAWPATH);
        contents.path = U(buffer);
        buffer[0] = 0;
        link->GetArguments(buffer, 4096);
        contents.arguments = U(buffer);
        buffer[0] = 0;
        link->GetWorkingDirectory(buffer, 4096);
        contents.workingFolder = U(buffer);
        buffer[0] = 0;
        link->GetDescription(buffer, 4096);
        contents.description = U(buffer);
        PIDLIST_ABSOLUTE items = nullptr;
        if (SUCCEEDED(link->GetIDList(&items)) && items) {
            buffer[0] = 0;
            if (SHGetPathFromIDListW(items, buffer)) contents.idListPath = U(buffer);
            CoTaskMemFree(items);
        }
    }
    if (file) file->Release();
    if (link) link->Release();
    if (SUCCEEDED(init)) CoUninitialize();
    return contents;
}

// An installed launcher to point at, by default in a folder with Chinese characters and a
// blank, as below a Chinese user name.
std::string InstalledLauncher(const std::string& dataFolder = "Brovantic 数据") {
    const std::string folder = NewFolder(dataFolder) + "Kestrova\\";
    win_utils::ForceDirectories(folder);
    const std::string exe = folder + "Kestrova.exe";
    CopyFileW(W(ChildExe()).c_str(), W(exe).c_str(), FALSE);
    return exe;
}

}  // namespace

TEST_CASE("CreateShortcut: the desktop link points at the target with no arguments") {
    const std::string desktop = win_utils::GetDesktopFolder();
    REQUIRE(!desktop.empty());
    REQUIRE(win_utils::ForceDirectories(desktop));
    const std::string link = desktop + "Kestrova" + win_utils::ShortcutExtension();
    for (const char* dataFolder : {"Brovantic", "Brovantic 数据"}) {
        TRACE_ROW(dataFolder);
        const std::string target = InstalledLauncher(dataFolder);
        win_utils::DeleteFileUtf8(link);

        win_utils::CreateShortcut(target, link, "", "", "");
        CHECK(win_utils::FileExists(link));

        const LinkContents direct = ReadLinkDirectly(link);
        REQUIRE(direct.loaded);
        CHECK_EQ(direct.idListPath, target);
        CHECK_EQ(direct.arguments, std::string());
        CHECK_EQ(direct.workingFolder, std::string());
        CHECK_EQ(direct.description, std::string());

        std::string path = "left over";
        std::string arguments = "left over";
        CHECK(win_utils::ReadShortcut(link, path, arguments));
        CHECK_EQ(arguments, std::string());
        if (FitsAnsiCodePage(target)) {
            CHECK_EQ(direct.path, target);
            CHECK_EQ(path, target);
        }
    }
}

TEST_CASE("CreateShortcut: an existing link file is replaced") {
    const std::string target = InstalledLauncher();
    const std::string link = NewFolder("desktop") + "Kestrova.lnk";

    // First a link with every optional text, then the plain one over it.
    win_utils::CreateShortcut(target + ".old.exe", link, "旧的说明", "--adm", "C:\\windows");
    LinkContents before = ReadLinkDirectly(link);
    REQUIRE(before.loaded);
    CHECK_EQ(before.arguments, std::string("--adm"));

    win_utils::CreateShortcut(target, link, "", "", "");
    const LinkContents after = ReadLinkDirectly(link);
    REQUIRE(after.loaded);
    CHECK_EQ(after.idListPath, target);
    CHECK_EQ(after.arguments, std::string());
    CHECK_EQ(after.workingFolder, std::string());
    CHECK_EQ(after.description, std::string());

    // A file at the link's place that is no link at all is replaced as well.
    WriteBytes(link, "not a shell link");
    win_utils::CreateShortcut(target, link, "", "", "");
    CHECK_EQ(ReadLinkDirectly(link).idListPath, target);
}

TEST_CASE("CreateShortcut: the optional texts are written when given") {
    const std::string target = InstalledLauncher();
    const std::string folder = NewFolder("工作 目录");
    const std::string link = NewFolder("desktop") + "仓库 快捷方式.lnk";
    win_utils::CreateShortcut(target, link, "Kestrova 启动器", "--adm \"C:\\a b\"", folder);
    const LinkContents contents = ReadLinkDirectly(link);
    REQUIRE(contents.loaded);
    CHECK_EQ(contents.idListPath, target);
    CHECK_EQ(contents.arguments, std::string("--adm \"C:\\a b\""));
    CHECK_EQ(contents.description, std::string("Kestrova 启动器"));
    std::string working = contents.workingFolder;
    if (!working.empty() && working.back() != '\\') working += '\\';
    CHECK_EQ(working, folder);
}

TEST_CASE("CreateShortcut: a failing call raises SystemError with its HRESULT") {
    const std::string target = InstalledLauncher();
    const std::string link = NewFolder("desktop") + "no such folder\\Kestrova.lnk";
    bool thrown = false;
    try {
        win_utils::CreateShortcut(target, link, "", "", "");
    } catch (const win_utils::SystemError& e) {
        thrown = true;
        CHECK(FAILED(static_cast<HRESULT>(e.code())));
        CHECK(std::string(e.what()).find("IPersistFile::Save") != std::string::npos);
    }
    CHECK(thrown);
    CHECK(!win_utils::FileExists(link));
}

TEST_CASE("ReadShortcut: a file that is no link answers false") {
    const std::string file = NewFolder("desktop") + "broken.lnk";
    WriteBytes(file, "not a shell link");
    std::string path;
    std::string arguments;
    CHECK(!win_utils::ReadShortcut(file, path, arguments));
    CHECK(!win_utils::ReadShortcut(NewFolder("desktop") + "absent.lnk", path, arguments));
}
