// wh_package: the warehouse client package "仓库软件.zip" and the installation steps that
// need no window: choosing and fetching the package, unpacking it, registering its controls,
// installing its fonts and copying the common files into a warehouse's client folder.
//
// Everything here runs on the calling (main) thread and reports failures as EAppError with
// the user's message; progress goes through a TProgressEvent, the window only shows it.
#pragma once

#include "dm.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>

inline constexpr const char* WhPackageFileName = "仓库软件.zip";
// The package's top folder below the data folder, and the folders inside it.
inline constexpr const char* WarehouseSoftwareFolderName = "仓库软件";
inline constexpr const char* CommonFilesFolderName = "公共文件";
inline constexpr const char* ControlsFolderName = "ocx_dll_5";
inline constexpr const char* FontsFolderName = "Fonts";

// ---- names --------------------------------------------------------------------------
// One folder or file name that means the same file on every system: not empty, not "." or
// "..", no separator, ":", wildcard, quote, "<", ">", "|" or control character, no trailing
// dot or blank, and no device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an
// extension, in any case).
bool IsSafePathComponent(const QString& part);
// An entry name of the package that may be unpacked: relative ("/" or "\" between its
// parts), every part safe, and below "仓库软件/" so that a package can replace nothing of
// the launcher's own files.
bool IsSafePackageEntryName(const QString& name);
// An entry's stored name as text: UTF-8 when the entry says so (general purpose bit 11),
// else bytes in code page 936 (GBK), the code page the packages are made in, whatever the
// system's code page (plain ASCII stays as it is).
QString DecodeEntryName(const QByteArray& raw, bool utf8);

// ---- unpacking ------------------------------------------------------------------------
// Unpacks the package into dataFolder. Progress: "正在解压缩：%.d%%" with 0 first, then
// after each entry "正在解压缩：%d%%" with its position (from 1) / count * 100, truncated.
// Every entry name and mode is checked before anything is written: an unsafe name or a
// symbolic link refuses the whole package ("软件包中的文件名不安全：%s"). Each file is
// streamed into a temporary file beside its target and checked by its size and CRC; only
// when every entry came out whole do the files take their real names, replacing files of
// the same names (other files stay). A damaged package therefore changes nothing.
// Executables packed on Unix keep their executable bit.
void UnpackWhPackage(const QString& zipPath, const QString& dataFolder,
                     const TProgressEvent& onProgress);

// ---- versions and fetching -----------------------------------------------------------
// A version text "yyyy-mm-dd hh:nn:ss" as a local date and time; EAppError when it is not one.
QDateTime VersionToFileDate(const QString& version);
// Gives a file the modification time of a version (VersionToFileDate); errors as above.
void SetFileVersion(const QString& path, const QString& version);

// Where the local copy of the package comes from, given the versions of the copy beside
// the executable, of the local copy in the data folder and of the stored package (each ""
// when there is none; compared as texts).
enum class TPackageSource {
    LocalCopy,       // the local copy stays and is unpacked
    ExecutableCopy,  // the copy beside the executable is copied over the local copy
    Download,        // the stored package is downloaded
};
struct TPackagePlan {
    bool DeleteLocal = false;  // the local copy is older than one of the others
    TPackageSource Source = TPackageSource::LocalCopy;
};
TPackagePlan PlanWhPackage(const QString& exeVersion, const QString& localVersion,
                           const QString& storedVersion);

// The file store as the fetching sees it.
struct TPackageStore {
    // The stored version of the package, "" when none is stored.
    std::function<QString()> StoredVersion;
    // Writes the stored package to a path and returns its version.
    std::function<QString(const QString& localPath, const TProgressEvent& onProgress)> Download;
};
// The master database's file store (fmDM).
TPackageStore MasterPackageStore();

// Makes the local copy "仓库软件.zip" in dataFolder current and returns its path: deletes an
// outdated copy, then copies the package beside the executable (its time becomes the time
// of copying; a failed copy is not reported here, the unpacking then fails) or downloads
// the stored one through "<local>.tmp" (progress "正在下载：%3d%%"), which then takes the
// local copy's name and the stored version as its time.
QString FetchWhPackage(const QString& exeFolder, const QString& dataFolder,
                       const TPackageStore& store, const TProgressEvent& onProgress);

// ---- controls, fonts, common files ---------------------------------------------------
// "<dataFolder>仓库软件\ocx_dll_5\_regAll.bat" in native form.
QString WhControlsBatchPath(const QString& dataFolder);
// Runs the batch file through the command interpreter in its own folder, plainly and, when
// that does not end with exit code 0, elevated (RunElevatedIn). EAppError "需要管理员批准…"
// when the elevation was refused, "注册控件失败：…" when neither run succeeded.
void RunControlRegistration(const QString& batchPath);

// ".ttf", ".ttc" or ".otf" in any case of the ASCII letters (the extension with its dot).
bool IsFontFile(const QString& extension);
// Only on systems of major version 5: copies each font file below "仓库软件\Fonts\" that is
// not in the system's fonts folder yet there ("复制字体文件[%s]失败") and adds it
// ("安装字体文件[%s]失败"); after each font file the font change is broadcast and
// afterEachFont is called (the window repaints); then WriteFontRegistry.
void InstallWhFonts(const QString& dataFolder, const std::function<void()>& afterEachFont);
// The three font-table values of the package's fonts (a key that cannot be opened is passed
// over; a value that cannot be written is an EAppError with the registry's text).
void WriteFontRegistry();

// Every file below "仓库软件\公共文件\" copied into the warehouse's client folder, keeping the
// relative paths; existing files are replaced whole, other files stay. Progress
// "正在复制文件：%.d%%" with 0 first, then (i + 1) / n * 100. A failed copy is an EAppError
// "复制程序文件[%s]出错：%s" with the target and the system's text. The name is checked
// first (CheckWarehouseName). Answers true.
bool CopyWhProgramFiles(const QString& dataFolder, const QString& whName,
                        const TProgressEvent& onProgress);

// Every file below a folder, the files of a folder (by name) before those of its subfolders
// (by name); full paths in the form given.
QStringList ListFilesRecursive(const QString& folder);
