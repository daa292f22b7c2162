// wh_client: what the launcher knows of the separate warehouse client program: its folder
// per warehouse, its executable, its window title, the installed flag in the settings and
// the connection file WH.WJ it reads.
#pragma once

#include <QString>

#include <cstdint>

class TWhDB;

// A warehouse name becomes a folder name and a settings key only when it is one plain
// folder name (IsSafePathComponent), has no "=" and is none of the package's own folders
// ("公共文件", "ocx_dll_5", "Fonts"). The name itself stays as it is for display and lookup.
bool IsUsableWarehouseName(const QString& name);
// EAppError "仓库名称不能用作文件夹名：%s" unless IsUsableWarehouseName.
void CheckWarehouseName(const QString& name);

// "Velquar" + name + "管理": the title of the client's main window.
QString ClientWindowTitle(const QString& whName);
// The client's window is up when a shown top-level window carries its title; one that
// exists but is not shown yet (still being mapped, or created hidden) does not count. The
// raise of an open client and the wait after a start both go by this one rule. The first
// such window, or 0.
std::uintptr_t ShownClientWindow(const QString& title);
// "<dataFolder>仓库软件\<name>" in native form, without a trailing separator; the name is
// checked first.
QString ClientFolder(const QString& dataFolder, const QString& whName);
// "TORMELI.exe" (the stand-in built here is "TORMELI").
QString ClientExeFileName();
// The client executable and the connection file of a client folder.
QString ClientExePath(const QString& clientFolder);
QString ClientConfigPath(const QString& clientFolder);
// The settings key of the warehouse's installed flag, "%s已安装"; the name is checked first.
QString InstalledFlagKey(const QString& whName);

// The values of the "Setup" section of WH.WJ.
struct TClientConfig {
    QString DataBase;  // db_name
    QString Server;    // "address,port" (ServerAndPort)
    int SqlPort = 0;   // ConnectPort
    QString Password;  // pswd, in the clear; written as Base64 of its UTF-8 bytes
    QString Uid;       // uid
};
TClientConfig ClientConfigOf(const TWhDB& record);
// Standard Base64 of the UTF-8 bytes, no line breaks; "" for "".
QString EncodeClientPassword(const QString& password);

// Writes the five keys of section "Setup" in the order DataBase, Server, SqlPort, PWD, UID
// through the system's INI writer; other keys and sections of the file stay. A value with a
// line break, or a write that fails, is an EAppError: a client must never start with the
// values of an earlier entry.
void WriteClientConfig(const TClientConfig& config, const QString& path);
void WriteClientConfig(const TWhDB& record, const QString& path);
