// TfmDM: the master connection, its client library, the background connect and the
// keep-alive check.
#include "dm.h"

#include "app_error.h"
#include "app_globals.h"
#include "app_logger.h"
#include "app_utils.h"
#include "client_library.h"
#include "win_utils.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>
#include <QTimer>

namespace {

// What the file store's one-statement reads rely on: a statement sees one snapshot of every
// row it reads, whatever the server's default isolation level.
const char* const kSessionIsolation = "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ";
// The server ends an idle session after 5 minutes, and with it any row locks a session that
// died inside a transaction still holds (instead of the server's default 8 hours).
const char* const kSessionIdleLimit = "SET wait_timeout=300";

// True when the file holds exactly these bytes.
bool FileHolds(const QString& file, std::string_view bytes) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly) || in.size() != qint64(bytes.size())) return false;
    return in.readAll() == QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size()));
}

void WriteClientLibrary(const QString& file) {
    const std::string_view bytes = EmbeddedClientLibrary();
    if (bytes.empty()) throw EAppError(QStringLiteral("程序中没有数据库客户端库"));
    // Written under a temporary name and renamed, so that an interrupted write leaves no
    // half file that later starts would take as the library.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) ||
        out.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()) || !out.commit()) {
        throw EAppError(
            Format(QStringLiteral("无法写入文件：%s（%s）"), {file, out.errorString()}));
    }
}

}  // namespace

QString CarriedClientLibraryFileName() {
    const std::string_view bytes = EmbeddedClientLibrary();
    Signature::TContentHash hash;
    hash.Add(bytes.data(), bytes.size());
    const QString tag = QString::fromLatin1(hash.Final().toHex().left(16));
    const QString name = QString::fromStdString(win_utils::ClientLibraryFileName());
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot < 0) return name + QLatin1Char('-') + tag;
    return name.left(dot) + QLatin1Char('-') + tag + name.mid(dot);
}

TfmDM* fmDM() {
    return ProcessInstance<TfmDM>().get();
}

void CreateDataModule() {
    if (!ProcessInstance<TfmDM>()) ProcessInstance<TfmDM>() = std::make_unique<TfmDM>();
}

void DestroyDataModule() {
    ProcessInstance<TfmDM>().reset();
}

TfmDM::TfmDM(QObject* parent) : QObject(parent) {
    setObjectName(QStringLiteral("fmDM"));

    FMasterDBDefaultTrans = std::make_unique<TSQLTransaction>();
    FMasterDB = std::make_unique<TMySQL56Connection>();
    FMySql56LibLoader = std::make_unique<TSQLDBLibraryLoader>();
    MasterDBDefaultTrans = FMasterDBDefaultTrans.get();
    MasterDB = FMasterDB.get();
    tmKeepConnection = new QTimer(this);
    MySql56LibLoader = FMySql56LibLoader.get();

    MasterDBDefaultTrans->SetDatabase(MasterDB);
    MasterDBDefaultTrans->Action = caCommit;
    MasterDBDefaultTrans->Options = stoExplicitStart;

    MasterDB->DatabaseName = QStringLiteral("qvx_wh_info");
    MasterDB->UserName = QStringLiteral("qvxadm");
    MasterDB->CharSet = QStringLiteral("utf8");
    // The connect time-out bounds how long an unreachable host keeps the start-up (and a
    // shutdown during the connect) waiting; the system's own TCP time-out is minutes.
    MasterDB->Params = QStringList{
        QStringLiteral("Port=%1").arg(DefaultMasterPort),
        QStringLiteral("MYSQL_OPT_RECONNECT=true"), QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=15"),
        QStringLiteral("MYSQL_INIT_COMMAND=") + QString::fromLatin1(kSessionIsolation),
        QStringLiteral("MYSQL_INIT_COMMAND=") + QString::fromLatin1(kSessionIdleLimit)};
    MasterDB->KeepConnection = true;
    MasterDB->LoginPrompt = false;
    MasterDB->SetTransaction(MasterDBDefaultTrans);
    MasterDB->LogEvents = DBEvent(detCustom) | DBEvent(detPrepare) | DBEvent(detExecute) |
                          DBEvent(detCommit) | DBEvent(detRollBack);
    MasterDB->SkipLibraryVersionCheck = false;
    MasterDB->AfterConnect = [this](TSQLConnection* sender) { MasterDBAfterConnect(sender); };
    MasterDB->BeforeDisconnect = [this](TSQLConnection* sender) {
        MasterDBBeforeDisconnect(sender);
    };
    MasterDB->OnLog = [this](TSQLConnection* sender, TDBEventType eventType,
                             const QString& message) { MasterDBLog(sender, eventType, message); };

    tmKeepConnection->setObjectName(QStringLiteral("tmKeepConnection"));
    tmKeepConnection->setInterval(3000);
    connect(tmKeepConnection, &QTimer::timeout, this, &TfmDM::tmKeepConnectionTimer);
    tmBackgroundWork = new QTimer(this);
    tmBackgroundWork->setObjectName(QStringLiteral("tmBackgroundWork"));
    tmBackgroundWork->setSingleShot(true);
    connect(tmBackgroundWork, &QTimer::timeout, this, &TfmDM::StartBackgroundWork);

    MySql56LibLoader->ConnectionType = QStringLiteral("MySQL 5.6");
    MySql56LibLoader->LibraryName = QString::fromStdString(win_utils::ClientLibraryFileName());

    DataModuleCreate();
}

TfmDM::~TfmDM() {
    DataModuleDestroy();
}

void TfmDM::DataModuleCreate() {
    Connecting = false;
    try {
        LoadClientLibrary();
    } catch (...) {
        Logger().Error(QStringLiteral("初始化数据库客户端出错，系统提示的错误信息是：%s"),
                       {ErrorText(std::current_exception())});
    }
    NewVersionNotified = false;
    tmKeepConnection->setInterval(30000);
    tmKeepConnection->start();
}

void TfmDM::DataModuleDestroy() {
    Destroying = true;
    tmKeepConnection->stop();
    tmBackgroundWork->stop();
    // The connect, keep-alive and background workers use MasterDB and the log until they end.
    WaitForConnect();
    if (KeepAliveThread.joinable()) KeepAliveThread.join();
    if (BackgroundThread.joinable()) BackgroundThread.join();
    RunRemainingBackgroundWork();
    if (MasterDB->Connected()) MasterDB->CloseSafely();
    try {
        MySql56LibLoader->SetEnabled(false);
    } catch (...) {
    }
}

void TfmDM::LoadClientLibrary() {
    if (MySql56LibLoader->Enabled()) return;
    const QString folder = JoinPath(
        JoinPath(JoinPath(AppDataFolder(), QStringLiteral("dblib")), QStringLiteral("mysql")),
        QString::fromStdString(win_utils::PlatformFolderName()));
    if (!win_utils::DirectoryExists(folder.toStdString()) &&
        !win_utils::ForceDirectories(folder.toStdString()))
        throw EAppError(Format(QStringLiteral("无法创建文件夹：%s"), {folder}));
    const QString file = JoinPath(folder, CarriedClientLibraryFileName());
    // A file equal to the carried library (an earlier start's, or another launcher's of this
    // build running now) is used as it is. Anything else under its name (cut short, damaged)
    // is written anew and never loaded. A save that fails while an equal file is there (two
    // first starts at once: the other one wrote and loaded it) is no failure.
    const std::string_view bytes = EmbeddedClientLibrary();
    if (!FileHolds(file, bytes)) {
        try {
            WriteClientLibrary(file);
        } catch (...) {
            if (!FileHolds(file, bytes)) throw;
        }
    }
    MySql56LibLoader->LibraryName = file;
    MySql56LibLoader->SetEnabled(true);
}

void TfmDM::ApplyMasterSettings() {
    const TMasterSettings settings = ReadMasterSettings();
    MasterDB->HostName = settings.Host;
    MasterDB->SetPort(settings.Port);
    MasterDB->Password = settings.Password;
    MasterDB->StatementTimeout = settings.TimeoutSeconds;
}

void TfmDM::ConnectAsync() {
    if (MasterDB->Connected() || Connecting.load()) return;
    Connecting = true;
    try {
        ApplyMasterSettings();
        // A worker that has ended still has to be joined before the next one starts.
        if (ConnectThread.joinable()) ConnectThread.join();
        ConnectThread = std::thread([this] { ConnectWorker(); });
    } catch (...) {
        Connecting = false;
        throw;
    }
}

void TfmDM::WaitForConnect() {
    // The worker never waits for the main thread (its timer requests are queued), so
    // joining it cannot deadlock.
    if (ConnectThread.joinable()) ConnectThread.join();
}

void TfmDM::ConnectWorker() {
    // Every error of the connect, also of MasterDBAfterConnect, ends here: the start-up
    // sequence sees MasterDB not connected.
    try {
        if (!MasterDB->Connected()) MasterDB->Open();
    } catch (...) {
    }
    TMySQL56Connection::ThreadEnd();
    Connecting = false;
}

void TfmDM::MasterDBAfterConnect(TSQLConnection* /*sender*/) {
    // The node this connection is on, when the master address lists several.
    Logger().Info(QStringLiteral("数据库连接成功：%s@%s:%d"),
                  {MasterDB->DatabaseName, MasterDB->CurrentHost(), MasterDB->CurrentPort()});
}

void TfmDM::MasterDBBeforeDisconnect(TSQLConnection* /*sender*/) {
    Logger().Info(QStringLiteral("关闭数据库连接：%s@%s:%d"),
                  {MasterDB->DatabaseName, MasterDB->CurrentHost(), MasterDB->CurrentPort()});
}

void TfmDM::MasterDBLog(TSQLConnection* /*sender*/, TDBEventType eventType,
                        const QString& /*message*/) {
    // The message (a statement text) is never written anywhere.
    if (Destroying.load()) return;
    if (eventType == detPrepare) {
        SetKeepConnection(false);
    } else if (eventType == detCommit || eventType == detRollBack) {
        SetKeepConnection(true);
    }
}

void TfmDM::SetKeepConnection(bool enabled) {
    if (QThread::currentThread() != thread()) {
        // The timer belongs to the main thread. The main thread never blocks on the worker
        // (it polls Connecting while processing events), so a queued request is safe and
        // the requests arrive in the order the worker made them.
        QMetaObject::invokeMethod(
            this, [this, enabled] { SetKeepConnection(enabled); }, Qt::QueuedConnection);
        return;
    }
    if (Destroying.load()) return;
    if (enabled) {
        tmKeepConnection->start();
    } else {
        tmKeepConnection->stop();
    }
}

void TfmDM::tmKeepConnectionTimer() {
    tmKeepConnection->stop();
    if (ReportingTimerError || MasterLeases.load() > 0 || FKeepAliveRunning.load()) {
        // The error box of an earlier tick is still open (no second one on top of it), a
        // workflow uses the connection, or the last check has not ended: this round is
        // skipped.
        tmKeepConnection->start();
        return;
    }
    if (Connecting.load() || !MasterDB->Connected() || MasterDBDefaultTrans->Active()) {
        tmKeepConnection->start();
        return;
    }
    if (KeepAliveThread.joinable()) KeepAliveThread.join();
    FKeepAliveRunning = true;
    // The check runs off the window: a master that stops answering holds only this worker,
    // for at most the connection's statement time-out.
    KeepAliveThread = std::thread([this]() noexcept {
        QString stored;
        std::exception_ptr error;
        try {
            stored = GetSelfVersion();
        } catch (...) {
            error = std::current_exception();
        }
        TMySQL56Connection::ThreadEnd();
        // The result is on its way to the window's thread before the connection is free, so
        // whoever waited for it sees the result first.
        try {
            QMetaObject::invokeMethod(
                this, [this, stored, error] { KeepAliveDone(stored, error); },
                Qt::QueuedConnection);
        } catch (...) {
        }
        FKeepAliveRunning = false;
    });
}

void TfmDM::KeepAliveDone(const QString& stored, const std::exception_ptr& error) {
    if (KeepAliveThread.joinable()) KeepAliveThread.join();
    if (Destroying.load()) return;
    tmKeepConnection->start();
    if (error) {
        // No exception may leave a timer's event handler: report it as the top level does.
        ReportingTimerError = true;
        ShowUnhandledError(error);
        ReportingTimerError = false;
        return;
    }
    // Versions compare as plain texts; an empty stored version is never newer.
    if (!NewVersionNotified && QString::compare(QString::fromLatin1(AppVersion), stored) < 0) {
        Logger().Info(QStringLiteral("发现新版本：%s"), {stored});
        if (OnNewVersion) {
            NewVersionNotified = true;
            OnNewVersion(this);
        }
    }
}

void TfmDM::AwaitKeepAlive() {
    while (FKeepAliveRunning.load()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

TMasterLease::TMasterLease() : FModule(fmDM()) {
    if (FModule) ++FModule->MasterLeases;
}

TMasterLease::~TMasterLease() {
    if (FModule) --FModule->MasterLeases;
}

QString GetLocalFileVersion(const QString& path) {
    return FileVersionText(path);
}
