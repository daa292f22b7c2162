// The platform seam: every call into the operating system beyond Qt goes through here.
//
// This header is deliberately free of Qt and of any system header so that the Windows
// side can be compiled by mingw-w64 and exercised under Wine, and the POSIX/X11 stand-ins
// can be tested on Linux. Both live in win_utils/, one room per concern (rooms.cmake), each
// with its <room>_win.cpp and <room>_posix.cpp side by side. All texts are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace win_utils {

// Opaque handle of a top-level window (HWND on Windows, an X11 Window id elsewhere).
using WindowHandle = std::uintptr_t;
using ArrayOfHWND = std::vector<WindowHandle>;

// Raised by operations whose failures are errors rather than results (CreateShortcut).
class SystemError : public std::runtime_error {
public:
    SystemError(const std::string& what, long code) : std::runtime_error(what), code_(code) {}
    long code() const { return code_; }

private:
    long code_;
};

// ---- folders ------------------------------------------------------------------------
constexpr int CSIDL_DESKTOPDIRECTORY_ID = 16;  // the file-system folder of the user's desktop
constexpr int CSIDL_LOCAL_APPDATA_ID = 28;     // local (non-roaming) application data

// The shell's special folder with a trailing separator, or "" when the system has none. The
// folder is not created: it may be missing (EnsureFolder makes it).
// Stand-in: 28 is $XDG_DATA_HOME (default ~/.local/share); 16 is the XDG desktop folder, as
// the desktops find it: $XDG_DESKTOP_DIR when it holds an absolute path, else the line
// XDG_DESKTOP_DIR="$HOME/<path>" or ="/<path>" of $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config; $HOME expanded, the last such line counts, relative or malformed values are
// ignored as xdg-user-dirs ignores them), else ~/Desktop. A fresh Linux home often has no
// desktop folder at all; on Windows the desktop folder always exists.
std::string GetSpecialFolder(int csidl);
std::string GetDesktopFolder();
std::string GetLocalAppDataFolder();
// The system's temporary folder with a trailing separator.
std::string GetTempFolder();
// The path separator of the platform ("\\" or "/").
char PathSeparator();
// Full path of the running executable.
std::string ExecutablePath();

// ---- time ---------------------------------------------------------------------------
// Milliseconds since an arbitrary start, monotonic, 64 bits (GetTickCount64).
std::uint64_t TickCount64();
void SleepMs(std::uint32_t ms);

// ---- processes ----------------------------------------------------------------------
// The command line the Windows way: the path and each argument enclosed in double quotes
// when it contains a blank and no double quote, otherwise unchanged, joined by blanks.
std::string BuildCommandLine(const std::string& exe, const std::vector<std::string>& args);
// Splits a command line by the rules the Microsoft C runtime uses for argv (quotes group,
// backslashes before a quote escape it, "" inside quotes is a literal quote).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Starts a program without waiting for it. True when it still runs 200 ms after its start.
// Otherwise errorText holds the reason: the system's message when it could not be started,
// or "错误代码[0x%8.8X]" with its exit code when it already ended.
bool LaunchProcess(const std::string& exe, const std::vector<std::string>& args,
                   std::string& errorText);

// Starts a program in a working folder without waiting for it (the warehouse client).
// Throws SystemError when it cannot be started.
void StartDetached(const std::string& exe, const std::string& workingFolder);

// Starts like StartDetached and keeps a watch on the started program, so that a caller
// waiting for its window can tell that it already ended. The watch is released with
// ReleaseProcessWatch; the program keeps running and nothing waits for it afterwards.
// Throws SystemError when it cannot be started.
std::intptr_t StartDetachedWatched(const std::string& exe, const std::string& workingFolder);
// True once the watched program has ended.
bool ProcessHasEnded(std::intptr_t watch);
void ReleaseProcessWatch(std::intptr_t watch);

// Starts a program like LaunchProcess (the same command line, nothing shared with the caller)
// without judging it after 200 ms: the caller keeps the watch and decides for itself when the
// program is up (ProcessHasEnded, WatchedExitCode, ReleaseProcessWatch). 0 when it could not
// be started, with the system's message in errorText.
std::intptr_t LaunchProcessWatched(const std::string& exe, const std::vector<std::string>& args,
                                   std::string& errorText);
// The exit code of a watched program (its 32-bit value; on POSIX 128 + the signal for a
// program killed by one). False while the program still runs.
bool WatchedExitCode(std::intptr_t watch, std::uint32_t& code);

// This process's id.
std::uint32_t CurrentProcessId();
// A watch (ProcessHasEnded, WatchedExitCode, ReleaseProcessWatch) on a running process that
// is no child of this one, by its id: the upgrade's copy waits for the launcher that started
// it to end. 0 when no such process runs or it cannot be watched; a process that started
// after this one (an ended process's id given to a new one) is never taken.
std::intptr_t WatchProcessById(std::uint32_t pid);

// Runs a file hidden with a parameter text and waits for it; when it does not end with
// exit code 0, runs it once more elevated ("runas"; stand-in: the elevation command from
// $KESTROVA_ELEVATE, default "pkexec"). True when a run ended with exit code 0.
bool RunElevated(const std::string& file, const std::string& parameters);

enum class ElevatedRun {
    Succeeded,  // a run ended with exit code 0
    Declined,   // the user (or the system's policy) refused administrator rights
    Failed,     // it could not be started, or the elevated run did not end with 0 either
};
// RunElevated in a working folder (both runs; "" keeps the caller's), telling a refused
// elevation apart. Windows: the elevation prompt is owned by this process's foremost visible
// window, so it comes up in front of it instead of only flashing in the task bar; a refused
// prompt is ERROR_CANCELLED. Stand-in: the elevation command ending with 126 or 127
// (pkexec's "dismissed" and "not authorized") is a refusal.
ElevatedRun RunElevatedIn(const std::string& file, const std::string& parameters,
                          const std::string& workingFolder);

// The command interpreter and its parameter text that run a batch file (Windows: %COMSPEC%
// with /C and the whole command quoted once more, /C ""<system>\chcp.com" 936 >NUL &
// "<path>"", so the batch is read in code page 936 whatever the console's, and a path
// holding "&", "(" or ")" stays one command; stand-in: /bin/sh with the path). Empty program when
// there is no interpreter. Both go to RunElevated as they are.
void BatchFileCommand(const std::string& batchFile, std::string& program, std::string& parameters);
// Runs a batch file through the command interpreter, hidden, waits for it and returns its
// exit code; -1 when the interpreter could not be started.
int RunBatchFile(const std::string& batchFile);

// Runs a program hidden, waits for it and returns what it wrote to standard output.
// False when it could not be started.
bool RunHiddenCapture(const std::string& exe, const std::vector<std::string>& args,
                      std::string& output);

// The adapter report the MAC parser reads: one ASCII line per adapter with a hardware
// address, "<name> MAC Address. . . . . . . : 00-11-22-33-44-55" (the bytes in upper-case
// hexadecimal joined by "-", eight of them for a tunnel), whatever the language of the
// system. Windows: the IP helper's adapter list (GetAdaptersAddresses) in its order, named
// "adapter0", "adapter1", ...; the stand-in: the adapters of /sys/class/net.
std::string AdapterReport();

// ---- windows ------------------------------------------------------------------------
// Every visible top-level window whose title equals `title` exactly, in enumeration order.
void FindWindowsByTitle(const std::string& title, ArrayOfHWND& result);
// Any top-level window with exactly this title, visible or not (FindWindowW); 0 if none.
WindowHandle FindWindowByTitle(const std::string& title);
// Raises a window: top of the z-order without moving it, shown maximized, caption flashed.
void BringWindowToFront(WindowHandle window);

// ---- files --------------------------------------------------------------------------
// How long a replacement waits for a file that another program holds: a virus scanner opens
// a new .exe or .dll for several seconds, often without sharing delete, and a client that
// is ending holds its files a moment longer. Every replacement of the program waits this long.
constexpr std::uint32_t kHeldFileWaitMs = 30000;

// Copies source onto target: overwrites, creates missing target folders, keeps the source's
// modification time, refuses to copy a file onto itself. The copy goes to a temporary file in
// the target's folder and replaces the target with ReplaceFileWithWait, so the target is
// either the old file or the whole new one, never a part. Retries every 50 ms (plain sleep)
// until more than limitMs has passed; limit 0 makes one attempt. After a failure the target
// is as it was and no temporary file is left behind. Windows: the read-only attribute is
// cleared on the copy and on the target first (a target that stays gets it back); paths of
// any length work (the "\\?\" form from 248 characters on).
bool CopyFileWithWait(const std::string& source, const std::string& target, std::uint32_t limitMs);

// Puts a completed file in the place of target in one step (rename(2); MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), replacing an existing target. Both
// must be on one volume: write completedTemp in the target's folder. While the target
// cannot be replaced (in use, locked) it retries every 50 ms until more than limitMs has
// passed. completedTemp is gone afterwards either way: it is the target on success and
// deleted on failure, when the target stays as it was (Windows: the read-only attribute of
// both is cleared first, and the target's put back when it stays). The data of completedTemp should
// be on disk already (FlushFileToDisk) when the new file must survive a crash.
bool ReplaceFileWithWait(const std::string& completedTemp, const std::string& target,
                         std::uint32_t limitMs);

// The code of the last failed system call of this thread (errno; GetLastError), and the
// system's text for such a code (strerror; FormatMessageW, without its line break).
// CopyFileWithWait, ReplaceFileWithWait, WriteIniString, ForceDirectories and EnsureFolder
// leave, when they answer false, the code of the call that failed, taken right after it: the
// clean-up that follows (removing a temporary file, closing handles, the retry's sleep) does
// not change it. A refusal without a failed call has a code of its own: copying a file onto
// itself is EINVAL / ERROR_INVALID_PARAMETER. Read it right after the seam call, before any
// other call.
long LastSystemErrorCode();
std::string SystemErrorText(long code);

// Writes a file's cached data through to the disk (fsync; FlushFileBuffers).
bool FlushFileToDisk(const std::string& path);

// WritePrivateProfileStringW semantics: replaces one key of one section of an INI file,
// creating the file, the section or the key when missing; everything else stays. Windows
// writes the text in the ANSI code page: a text that code page cannot hold exactly is
// refused (false, ERROR_NO_UNICODE_TRANSLATION) and nothing is written. The stand-in
// writes UTF-8.
bool WriteIniString(const std::string& file, const std::string& section, const std::string& key,
                    const std::string& value);

// ---- fonts and the machine-wide registry --------------------------------------------
// Adds a font file to the system (AddFontResourceW) and broadcasts WM_FONTCHANGE.
// Returns the number of fonts added (0 on failure).
int AddSystemFont(const std::string& fontFile);
// WM_FONTCHANGE (both parameters 0) to every top-level window. AddSystemFont sends it itself
// after adding a font; the font installation also sends it for a font already in place.
void BroadcastFontChange();
// String values under HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Fonts.
// WriteFontRegistryValue throws SystemError when the value cannot be written; a key that
// cannot be opened is ignored (returns false).
bool WriteFontRegistryValue(const std::string& name, const std::string& value);
bool ReadFontRegistryValue(const std::string& name, std::string& value);
// The Windows fonts folder with a trailing separator ("%windir%\Fonts\").
std::string SystemFontsFolder();

// ---- network and identity -----------------------------------------------------------
// DNS query of type A through the system resolver. An IPv4 literal is answered without a
// query. On success `ip` holds four decimal octets; false when the query failed.
bool DnsQueryA(const std::string& name, std::string& ip);
// The computer's name as the operating system reports it (GetComputerNameW).
std::string ComputerName();
// An environment variable, "" when absent.
std::string EnvironmentVariable(const std::string& name);
// The name this workstation gives itself in connection strings: the environment's
// COMPUTERNAME (which Windows sets for every process and a user may change), and the
// system's computer name (ComputerName) where the variable is not set.
std::string WorkstationName();

// ---- code pages ---------------------------------------------------------------------
// Converts bytes in the system's ANSI code page to UTF-8 (stand-in: GBK).
std::string AnsiToUtf8(const std::string& bytes);
// The code page of the warehouse's own files, whatever the system's code page: ZIP entry
// names without the UTF-8 flag, the client's connection file, the control registration
// batch file. 936 is GBK.
constexpr unsigned kWarehouseCodePage = 936;
// Bytes in code page 936 as UTF-8; an invalid sequence becomes U+FFFD.
std::string GbkToUtf8(const std::string& bytes);
// UTF-8 as bytes of code page 936. False (bytes empty) when the text is no valid UTF-8 or
// holds a character that code page 936 cannot hold: nothing is replaced by "?" in silence.
bool Utf8ToGbk(const std::string& utf8, std::string& bytes);

// ---- text and system ----------------------------------------------------------------
// The major version of the operating system (5 for XP/2003, 6 for Vista to 8.1, 10 ...).
int OsMajorVersion();

// ---- shell links --------------------------------------------------------------------
// The extension of a shortcut file (".lnk"; stand-in: ".desktop").
std::string ShortcutExtension();
// Writes a shortcut to `target` at `linkFile`, replacing an existing file. Optional texts
// are set only when not empty. Throws SystemError on any failure.
void CreateShortcut(const std::string& target, const std::string& linkFile,
                    const std::string& description, const std::string& arguments,
                    const std::string& workingFolder);
// Reads a shortcut back (used by tests and diagnostics). False when it cannot be read.
bool ReadShortcut(const std::string& linkFile, std::string& target, std::string& arguments);

// ---- secrets ------------------------------------------------------------------------
// Fills the buffer from the operating system's cryptographically secure random source
// (BCryptGenRandom; stand-in: getrandom). Throws SystemError when it cannot.
void SecureRandomBytes(void* buffer, std::size_t size);
// Protects a secret for the current user (DPAPI). The stand-in has no user key store: it
// returns the bytes unchanged, and the settings file that holds them is owner-only.
bool ProtectSecret(const std::string& secret, std::string& blob);
bool UnprotectSecret(const std::string& blob, std::string& secret);
// True when ProtectSecret really encrypts on this platform.
bool SecretsAreEncrypted();

// ---- shared libraries ---------------------------------------------------------------
// Loads a library by path; null with the reason in `error` when it cannot. The POSIX side
// refuses an ELF file whose headers point beyond its end ("the file is cut short") before
// the system loader maps it: touching such a mapping would kill the process. Windows'
// loader refuses a damaged file by itself.
void* LoadSharedLibrary(const std::string& path, std::string& error);
void* SharedLibrarySymbol(void* library, const char* name);
void FreeSharedLibrary(void* library);
// A resource of the program's own executable (FindResourceW/LoadResource), mapped for the
// life of the process. False when there is none (always here: the stand-in embeds its data
// at build time instead).
bool ProgramResource(const std::string& type, const std::string& name, const void*& data,
                     std::size_t& size);
// The folder name of this build's platform below dblib/mysql ("Win64", "linux-x86_64").
std::string PlatformFolderName();
// The file name of the MySQL client library ("libmysql.dll", "libmariadb.so.3").
std::string ClientLibraryFileName();

// ---- process termination ----------------------------------------------------------
// A file descriptor that becomes readable when the process is asked to terminate (SIGTERM,
// SIGINT, SIGHUP), so the event loop can end in order; -1 where the platform has none
// (Windows ends a GUI process through its windows).
int TerminationSignalFd();
// Empties the descriptor after it became readable.
void DrainTerminationSignals();

// ---- file system helpers (shared by both sides, UTF-8 paths) ------------------------
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// Creates a folder with every missing parent; true when it exists at the end.
bool ForceDirectories(const std::string& path);
// Makes sure a folder exists and takes new files: creates it with its parents when missing,
// then checks that this process may write there (POSIX: access(2), so a read-only file
// system or an immutable folder counts; Windows: a file made there and removed again).
// False with the reason in LastSystemErrorCode. The self-install calls it for the desktop
// folder before it copies anything, since GetDesktopFolder does not create it.
bool EnsureFolder(const std::string& path);
// Deletes a file; Windows clears its read-only attribute first (put back when it stays).
bool DeleteFileUtf8(const std::string& path);

// An exclusive lock between processes on a lock file (created when missing), for the few
// files that several copies of the program rewrite (the log). Returns 0 when it could not be
// had within timeoutMs or the file cannot be made; the lock ends with ReleaseFileLock.
std::intptr_t AcquireFileLock(const std::string& path, std::uint32_t timeoutMs);
void ReleaseFileLock(std::intptr_t lock);

// ---- this computer's identity ---------------------------------------------------------

// The identity the operating system gives its installation, the same for every user and
// every start, and unchanged when adapters come and go: MachineGuid under
// HKLM\SOFTWARE\Microsoft\Cryptography (64-bit view) on Windows, /etc/machine-id (or D-Bus's
// copy) elsewhere. "" when it cannot be read.
std::string MachineId();
// The user this process runs as (USERNAME on Windows, the login name elsewhere); "" when
// unknown.
std::string UserName();

}  // namespace win_utils
