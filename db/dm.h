// The data module: the connection to the master database with its client library, its
// background connect and its keep-alive check, and the software file store on it.
//
// Where the parts live: the data module itself (connect, keep-alive, client library) in
// dm.cpp, the file store (GetFileVersion, UploadFile, DownloadFile, DeleteStoredFile, and
// the signatures of stored files) in dm_filestore.cpp, and the master connection's
// installation settings (ReadMasterSettings, WriteMasterSettings) in dm_settings.cpp.
#pragma once

#include "file_signature.h"
#include "sqldb_ex.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

class QTimer;

// Progress of an upload or download: a format with one "%3d" for the percent followed by
// "%%", and the percent. 100 or more means the operation has ended.
using TProgressEvent = std::function<void(const QString& format, int percent)>;

// The file name the carried client library is written under: the platform's name with the
// start of the library's SHA-256 in it ("libmysql-0123456789abcdef.dll"), so that launchers
// of different builds never share, and never load, each other's file.
QString CarriedClientLibraryFileName();

// What a stored file's signature is worth to launchers that trust a key.
enum class TStoredSignature {
    NotStored,     // no such file
    Valid,         // signed with the key for this name, version and content
    Unsigned,      // no signature file "<name>.sig"
    OtherKey,      // signed with another key
    OtherVersion,  // the signature belongs to another version (stored again unsigned since)
    Invalid,       // changed after signing, or "<name>.sig" is no signature
};

struct TStoredFileCheck {
    TStoredSignature State = TStoredSignature::NotStored;
    QString Version;  // the stored file's version; empty when it is not stored
    QByteArray Hash;  // the SHA-256 hash of the stored content; empty when it is not stored
};

class TfmDM : public QObject {
    Q_OBJECT

    // The owned components. They go after DataModuleDestroy has closed the connection, in
    // reverse order: the library loader, the connection, its transaction. The public
    // pointers below name them for the rest of the program.
    std::unique_ptr<TSQLTransaction> FMasterDBDefaultTrans;
    std::unique_ptr<TMySQL56Connection> FMasterDB;
    std::unique_ptr<TSQLDBLibraryLoader> FMySql56LibLoader;

public:
    explicit TfmDM(QObject* parent = nullptr);
    ~TfmDM() override;

    // Components, in declaration order (the timer is a child of the data module).
    TSQLTransaction* MasterDBDefaultTrans = nullptr;
    TMySQL56Connection* MasterDB = nullptr;
    QTimer* tmKeepConnection = nullptr;
    TSQLDBLibraryLoader* MySql56LibLoader = nullptr;

    // A background connect is under way: set by ConnectAsync on the main thread, cleared
    // by the worker as its last step.
    std::atomic<bool> Connecting{false};
    // OnNewVersion has been called; never reset.
    bool NewVersionNotified = false;
    // Called once by the keep-alive check when a newer version of the program is stored.
    std::function<void(QObject* sender)> OnNewVersion;
    // Workflows hold a lease (TMasterLease) while they may use MasterDB, on the window's
    // thread or on a worker: the keep-alive skips its rounds meanwhile, so the connection is
    // never used by two threads at once.
    std::atomic<int> MasterLeases{0};
    // The keep-alive's check runs on a worker of its own, so a master server that stops
    // answering never holds the window: set while it uses MasterDB.
    bool KeepAliveRunning() const { return FKeepAliveRunning.load(); }
    // On the window's thread, before it uses MasterDB: turns the event loop until the
    // keep-alive's check has let go of the connection (at most its statement time-out).
    void AwaitKeepAlive();

    // Work on the master connection that nobody waits for (what this computer reports of
    // itself): queued from any thread and run in order on a worker, in the keep-alive's place,
    // once the connection is connected and no workflow or keep-alive check uses it. The
    // window's thread never waits for it except through AwaitKeepAlive, like for the
    // keep-alive's check. A job catches its own errors; one that raises is dropped. Jobs
    // still queued when the data module goes run then, while the connection is still open.
    void PostBackgroundWork(std::function<void()> work);
    // Queued jobs, for tests and the shutdown.
    int PendingBackgroundWork() const;

    // Writes the client library to the data folder when it is missing there, and loads it.
    void LoadClientLibrary();
    // Starts opening MasterDB on a worker thread, unless it is open or a connect runs.
    void ConnectAsync();
    // Blocks until the connect worker has ended (at most the connect time-out of
    // MasterDB: MYSQL_OPT_CONNECT_TIMEOUT, for the TCP connect and for each wait on the
    // server's handshake). Called at shutdown before the log and the settings go, so the
    // worker's last lines come before the end line; a connect that succeeds meanwhile
    // stays open and is closed when the data module goes.
    void WaitForConnect();
    // Copies the installation's master settings (host, port, password) into MasterDB.
    void ApplyMasterSettings();

    // ---- the file store (main thread; errors propagate after the clean-up) -------------
    // The stored version of a file; empty when it is not stored or part 0 has none.
    QString GetFileVersion(const QString& fileName);
    // The stored version of the running program.
    QString GetSelfVersion();
    // Replaces the stored file by the local file, in parts of 65535 bytes, with the
    // version in part 0.
    // With a signing key, the signature "<name>.sig" of what was stored goes with it in
    // the same transaction, under the same version.
    void UploadFile(const QString& fileName, const QString& localPath, const QString& version,
                    const TProgressEvent& onProgress,
                    const Signature::TSigningKey* signingKey = nullptr);
    // Writes the stored file to localPath and returns its version. A file that is not
    // stored gives an empty file and an empty version; a stored file with a missing or
    // short part is an error (the partly written file stays). `onBytes` sees every byte
    // written, in order.
    void DownloadFile(const QString& fileName, const QString& localPath, QString& version,
                      const TProgressEvent& onProgress,
                      const std::function<void(std::string_view bytes)>& onBytes = {});
    // DownloadFile for a file that is then run, installed or unpacked. With a public key
    // (by default the one built into the program), the file's stored signature must be valid
    // for its name, version and content; otherwise the download is deleted and EAppError
    // names the file. The file and its signature come in one statement, so an upload that
    // overlaps the download is seen either whole or not at all. Without a key the download is used
    // as it is, and the log says once that downloads are not verified. A file that is not stored is
    // no error here.
    void DownloadTrustedFile(const QString& fileName, const QString& localPath, QString& version,
                             const TProgressEvent& onProgress);
    // The key DownloadTrustedFile checks against (the built-in one until set).
    void SetTrustedPublicKey(const QByteArray& publicKey);
    void DeleteStoredFile(const QString& fileName);

    // ---- signing what is stored (administrator mode) -----------------------------------
    // Files stored before a site switched to signed downloads, or published by a launcher
    // that does not sign, are signed where they are. Neither operation keeps the content,
    // shows a cursor or assumes the main thread: they run on whichever one thread uses
    // MasterDB at the time and report through `onProgress` only.
    //
    // Reads the stored file as a trusted download does (its signature file from the same
    // snapshot), hashing it as it streams, and says whether its signature is valid for
    // `publicKey`, with its version and the hash of its content; an empty key is an
    // EAppError. Progress "正在检查签名：%3d%%", ending at 100.
    TStoredFileCheck CheckStoredFile(const QString& fileName, const QByteArray& publicKey,
                                     const TProgressEvent& onProgress);
    // Signs the stored file with `key`, when it is the administrator's own copy: in one
    // transaction that first locks the file's rows, the file is read and hashed as it is stored,
    // and "<name>.sig" is stored under the same version only when the version is still
    // `version` (the one the administrator chose) and the content's hash is `contentHash`
    // (the SHA-256 hash of the administrator's local file). What is signed is therefore
    // exactly what is stored when the signature is, and nothing else; a file stored anew before
    // the lock is an EAppError that says why (gone, another version, another content), and
    // nothing is stored. An upload that starts meanwhile waits until the signature is stored.
    // Progress "正在签名：%3d%%", ending at 100.
    void SignStoredFile(const QString& fileName, const QString& version,
                        const QByteArray& contentHash, const Signature::TSigningKey& key,
                        const TProgressEvent& onProgress);

    // ---- event handlers ----------------------------------------------------------------
    void MasterDBAfterConnect(TSQLConnection* sender);
    void MasterDBBeforeDisconnect(TSQLConnection* sender);
    void MasterDBLog(TSQLConnection* sender, TDBEventType eventType, const QString& message);

public slots:
    void tmKeepConnectionTimer();

private:
    void DataModuleCreate();
    void DataModuleDestroy();
    void ConnectWorker();
    void SetKeepConnection(bool enabled);
    // The keep-alive check's result, on the window's thread.
    void KeepAliveDone(const QString& stored, const std::exception_ptr& error);

    // The queued background work (dm_background.cpp): started on the window's thread when
    // the connection is free, run on BackgroundThread with FKeepAliveRunning set, so the
    // keep-alive and the busy gate wait for it as for the keep-alive's own check.
    void StartBackgroundWork();
    void BackgroundWorkDone();
    void RunRemainingBackgroundWork();
    bool MasterIsFree() const;
    mutable std::mutex FJobsLock;
    std::deque<std::function<void()>> FJobs;
    std::thread BackgroundThread;
    QTimer* tmBackgroundWork = nullptr;

    // The connect worker: joined by WaitForConnect, before the next connect starts and
    // when the data module goes.
    std::thread ConnectThread;
    // The keep-alive check's worker: joined when its result arrives and when the data module
    // goes.
    std::thread KeepAliveThread;
    std::atomic<bool> FKeepAliveRunning{false};
    std::atomic<bool> Destroying{false};
    bool ReportingTimerError = false;
    QByteArray TrustedPublicKey = Signature::BuiltInPublicKey();
};

// A workflow's claim on the master connection for its whole run (see TfmDM::MasterLeases).
// Taken and given back on the window's thread; nothing when there is no data module.
class TMasterLease {
public:
    TMasterLease();
    ~TMasterLease();
    TMasterLease(const TMasterLease&) = delete;
    TMasterLease& operator=(const TMasterLease&) = delete;

private:
    TfmDM* FModule;
};

// The single data module of the process (null before CreateDataModule).
TfmDM* fmDM();
// Created by the program entry before the main window; destroyed after the log's end line.
void CreateDataModule();
void DestroyDataModule();

// A local file's version: its modification time at two-second resolution, empty when the
// file does not exist.
QString GetLocalFileVersion(const QString& path);

// ---- the master connection's installation settings ------------------------------------

inline constexpr int DefaultMasterPort = 33066;

struct TMasterSettings {
    QString Host;
    int Port = DefaultMasterPort;
    QString Password;
    // How long a statement waits for a master that does not answer before it fails with the
    // client library's error (the connection's StatementTimeout), from the next connect on.
    int TimeoutSeconds = TMySQL56Connection::DefaultStatementTimeout;
};

// "MASTER_HOST", "MASTER_PORT" (default 33066), "MASTER_PASSWORD" (stored protected,
// base64) and "MASTER_TIMEOUT" (seconds, 1 to 600; the default otherwise). A password that
// cannot be read back counts as missing. WriteMasterSettings leaves "MASTER_TIMEOUT" alone.
TMasterSettings ReadMasterSettings();
void WriteMasterSettings(const TMasterSettings& settings);
