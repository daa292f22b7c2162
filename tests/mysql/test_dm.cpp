// The data module against the real server: its client library file, the background connect,
// the keep-alive check and its destruction.
#include "dm_fixture.h"
#include "tcp_relay.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <thread>

namespace {

// Creation does the local work: the library is loaded, the connection is configured and the timer
// runs. Everything that needs the server is left to ConnectAsync, so a dead server cannot hold up
// the start.
TEST_F(DataModule, CreationPreparesEverythingButConnects) {
    CreateDataModule();
    TfmDM* dm = fmDM();
    ASSERT_NE(dm, nullptr);
    EXPECT_FALSE(dm->Connecting.load());
    EXPECT_FALSE(dm->NewVersionNotified);
    EXPECT_FALSE(dm->MasterDB->Connected());
    EXPECT_TRUE(dm->tmKeepConnection->isActive());
    EXPECT_EQ(dm->tmKeepConnection->interval(), 30000);
    EXPECT_TRUE(dm->MySql56LibLoader->Enabled());
    EXPECT_EQ(dm->MySql56LibLoader->LibraryName, LibraryFile());
    EXPECT_EQ(dm->MasterDB->DatabaseName, QStringLiteral("qvx_wh_info"));
    EXPECT_EQ(dm->MasterDB->UserName, QStringLiteral("qvxadm"));
    EXPECT_EQ(dm->MasterDB->CharSet, QStringLiteral("utf8"));
    EXPECT_EQ(dm->MasterDB->Port(), 33066);
    // With this option the client library restores a lost connection by itself. The failing-check
    // test below turns it off, and the reconnect test depends on it.
    EXPECT_EQ(dm->MasterDB->ParamValue(QStringLiteral("MYSQL_OPT_RECONNECT")),
              QStringLiteral("true"));
    EXPECT_TRUE(dm->MasterDB->Password.isEmpty());  // settings are applied by the connect
    EXPECT_EQ(dm->MasterDB->Transaction(), dm->MasterDBDefaultTrans);
    EXPECT_EQ(dm->MasterDBDefaultTrans->Action, caCommit);
    EXPECT_EQ(dm->MasterDBDefaultTrans->Options, TSQLTransactionOptions(stoExplicitStart));
    // MasterDBLog stops the keep-alive timer on a prepare and starts it on a commit or rollback,
    // so these kinds must be among the events. Without them the timer would not follow the units
    // of work.
    EXPECT_EQ(dm->MasterDB->LogEvents, DBEvent(detCustom) | DBEvent(detPrepare) |
                                           DBEvent(detExecute) | DBEvent(detCommit) |
                                           DBEvent(detRollBack));
    EXPECT_FALSE(dm->MasterDB->SkipLibraryVersionCheck);
    CreateDataModule();  // one instance only
    EXPECT_EQ(fmDM(), dm);
}

TEST_F(DataModule, TheLibraryFileIsNamedByItsHashWrittenOnceAndAnEqualOneUsedAsItIs) {
    // The name carries the start of the library's SHA-256: another build's file never has it.
    EXPECT_TRUE(QFileInfo(LibraryFile())
                    .fileName()
                    .contains(QString::fromLatin1(
                        QCryptographicHash::hash(Embedded(), QCryptographicHash::Sha256)
                            .toHex()
                            .left(16))));
    // With the file gone, creation has to write it, whatever an earlier test left in the folder.
    QFile::remove(LibraryFile());
    CreateDataModule();
    ASSERT_TRUE(QFileInfo::exists(LibraryFile()));
    EXPECT_EQ(TestEnv::ReadFile(LibraryFile()), Embedded());
    // The module must go before the next creation, since CreateDataModule keeps an existing
    // instance and would not look at the file again.
    DestroyDataModule();

    // Mark the file: a rewrite would change its time.
    const QDateTime old = QDateTime::currentDateTime().addDays(-3);
    {
        QFile f(LibraryFile());
        // Setting a file time needs an open file. Nothing is written, so the content stays equal
        // to the embedded library.
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
    }
    CreateDataModule();
    EXPECT_TRUE(fmDM()->MySql56LibLoader->Enabled());
    // Compared in whole seconds, because a file system may store the time with less precision than
    // QDateTime holds.
    EXPECT_EQ(QFileInfo(LibraryFile()).lastModified().toSecsSinceEpoch(), old.toSecsSinceEpoch());
    fmDM()->ConnectAsync();
    ASSERT_TRUE(WaitFor([] { return !fmDM()->Connecting.load(); }));
    EXPECT_TRUE(fmDM()->MasterDB->Connected());
    DestroyDataModule();

    // Another library under its name (an older build, a file cut short) is never loaded: the
    // carried one is written in its place.
    for (const QByteArray& other : {TestEnv::ReadFile(QStringLiteral(KESTROVA_FAKE_OLD_CLIENT)),
                                    MysqlTest::Pattern(10000, 5), Embedded().left(4096)}) {
        ASSERT_FALSE(other.isEmpty());
        // The samples are a loadable library of the wrong version, plain bytes and a genuine
        // beginning of 4096 bytes. A check of the name, or of the first bytes alone, would let one
        // of them through.
        TestEnv::WriteFile(LibraryFile(), other);
        TLogWatch log;
        CreateDataModule();
        EXPECT_TRUE(fmDM()->MySql56LibLoader->Enabled());
        // Replacing a wrong file is ordinary work and must not be logged as an error.
        EXPECT_EQ(log.Count(QStringLiteral("[ERROR]")), 0);
        EXPECT_EQ(TestEnv::ReadFile(LibraryFile()), Embedded());
        DestroyDataModule();
    }
}

TEST_F(DataModule, ALibraryThatCannotBeWrittenIsLoggedAndTheConnectFailsQuietly) {
    // A folder in the file's place: nothing can be written there, and nothing is loaded.
    QFile::remove(LibraryFile());
    // mkpath creates a directory with the file's own name, so opening it for writing fails
    // whatever rights the user has.
    ASSERT_TRUE(QDir().mkpath(LibraryFile()));
    TLogWatch log;
    CreateDataModule();
    EXPECT_EQ(log.Count(QStringLiteral(
                  "[ERROR] 初始化数据库客户端出错，系统提示的错误信息是：无法写入文件：")),
              1);
    // The failure does not stop the creation: the module exists and its timer runs, just without a
    // library.
    EXPECT_FALSE(fmDM()->MySql56LibLoader->Enabled());
    EXPECT_TRUE(fmDM()->tmKeepConnection->isActive());
    fmDM()->ConnectAsync();
    ASSERT_TRUE(WaitFor([] { return !fmDM()->Connecting.load(); }));
    EXPECT_FALSE(fmDM()->MasterDB->Connected());
    // The fixture's handler records each message box in Shown, so an empty list means that the
    // user was not interrupted.
    EXPECT_TRUE(Shown.empty());
    DestroyDataModule();
    // The fixture removes a wrong library with QFile::remove, which does not delete a directory.
    // Left here, it would block the library in the tests that follow.
    QDir(LibraryFile()).removeRecursively();
}

TEST_F(DataModule, AFolderThatCannotBeMadeIsLogged) {
    const QString dblib = JoinPath(AppDataFolder(), QStringLiteral("dblib"));
    const QString moved = dblib + QStringLiteral(".moved");
    // Moving the whole tree aside and putting a plain file in its place makes the creation of the
    // folders below it fail. The tree is kept so that it can be moved back.
    QDir().rename(dblib, moved);
    TestEnv::WriteFile(dblib, QByteArray("a file where the folder belongs"));
    TLogWatch log;
    CreateDataModule();
    EXPECT_EQ(log.Count(QStringLiteral("[ERROR] 初始化数据库客户端出错，系统提示的错误信息是：")),
              1);
    EXPECT_FALSE(fmDM()->MySql56LibLoader->Enabled());
    DestroyDataModule();
    // The file has to go first, because QDir::rename does not replace an existing target.
    QFile::remove(dblib);
    QDir().rename(moved, dblib);
}

TEST_F(DataModule, ConnectsOnAWorkerThenWorksOnTheMainThread) {
    TLogWatch log;
    CreateDataModule();
    TfmDM* dm = fmDM();
    dm->ConnectAsync();
    // Connecting is already true when ConnectAsync returns, so the wait below cannot end before
    // the worker has begun.
    EXPECT_TRUE(dm->Connecting.load());
    ASSERT_TRUE(WaitFor([dm] { return !dm->Connecting.load(); }));
    ASSERT_TRUE(dm->MasterDB->Connected());
    const MasterServer::TInfo& info = MasterServer::Info();
    EXPECT_EQ(log.Count(QStringLiteral(" [INFO] 数据库连接成功：qvx_wh_info@%1:%2")
                            .arg(info.Host)
                            .arg(info.Port)),
              1);
    // The worker must leave no transaction open, or the StartTransaction below would meet one that
    // is already active.
    EXPECT_FALSE(dm->MasterDBDefaultTrans->Active());
    // The connect asked for a 300-second idle limit.
    dm->MasterDB->StartTransaction();
    std::unique_ptr<TSQLQuery> q(NewQuery(dm->MasterDB));
    q->SetSQL(QStringLiteral("SELECT @@session.wait_timeout"));
    q->Open();
    EXPECT_EQ(q->Fields(0).AsInteger(), 300);
    q.reset();
    CommitConn(dm->MasterDB);
    // An unknown name gives an empty version and no exception. The call also shows that a
    // connection made on the worker can be used from the main thread.
    EXPECT_EQ(dm->GetFileVersion(MasterServer::UniqueName(QStringLiteral("absent"))), QString());
    // The worker's commit re-enabled the timer through the main thread's queue.
    QCoreApplication::processEvents();
    EXPECT_TRUE(dm->tmKeepConnection->isActive());
}

TEST_F(DataModule, ASecondConnectAsyncStartsNoThread) {
    // A slow link keeps the first connect under way.
    TTcpRelay relay(MasterServer::Info().Port, 150);
    ASSERT_NE(relay.Port(), 0);
    WriteMasterSettings(
        TMasterSettings{QStringLiteral("127.0.0.1"), relay.Port(), MasterServer::Info().Password});
    TLogWatch log;
    CreateDataModule();
    TfmDM* dm = fmDM();
    dm->ConnectAsync();
    // Makes sure that the next two calls really meet a connect under way; otherwise the test would
    // prove nothing about them.
    ASSERT_TRUE(dm->Connecting.load());
    dm->ConnectAsync();
    dm->ConnectAsync();
    ASSERT_TRUE(WaitFor([dm] { return !dm->Connecting.load(); }));
    EXPECT_TRUE(dm->MasterDB->Connected());
    // Once connected, a call changes nothing either.
    dm->ConnectAsync();
    EXPECT_FALSE(dm->Connecting.load());
    QCoreApplication::processEvents();
    // A second worker would have logged its own success, so a single line stands for a single
    // connect.
    EXPECT_EQ(log.Count(QStringLiteral("数据库连接成功")), 1);
}

TEST_F(DataModule, AFailedConnectLeavesItClosedWithoutAWord) {
    const int closedPort = MysqlTest::UnusedLocalPort();
    const MasterServer::TInfo& info = MasterServer::Info();
    // The two rows fail at different stages: in the first the server answers and rejects the
    // login, in the second no TCP connection comes about.
    struct {
        const char* name;
        TMasterSettings settings;
    } cases[] = {
        {"wrong password", {info.Host, info.Port, QStringLiteral("wrong-Password-4411")}},
        {"nobody listening", {info.Host, closedPort, info.Password}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteMasterSettings(c.settings);
        TLogWatch log;
        CreateDataModule();
        fmDM()->ConnectAsync();
        ASSERT_TRUE(WaitFor([] { return !fmDM()->Connecting.load(); }));
        EXPECT_FALSE(fmDM()->MasterDB->Connected());
        // The module is destroyed before the log is read, so that a disconnect line written by the
        // destruction would be noticed as well.
        DestroyDataModule();
        EXPECT_EQ(log.NewText(), QString());  // no connect line, no disconnect line, no error
        EXPECT_TRUE(Shown.empty());
    }
}

TEST_F(DataModule, DestroyingWhileConnectingWaitsForTheWorker) {
    // The relay slows the link, so the worker is still in the middle of its connect when the
    // module is destroyed.
    TTcpRelay relay(MasterServer::Info().Port, 100);
    WriteMasterSettings(
        TMasterSettings{QStringLiteral("127.0.0.1"), relay.Port(), MasterServer::Info().Password});
    CreateDataModule();
    fmDM()->ConnectAsync();
    DestroyDataModule();  // must not free what the worker still uses (the sanitizers watch)
    EXPECT_EQ(fmDM(), nullptr);
    // The library cannot be unloaded under an open connection, so an empty version also tells that
    // the worker's connection was closed first.
    EXPECT_TRUE(TMySQL56Connection::ClientLibraryVersion().isEmpty());
}

TEST_F(DataModule, DestroyingClosesTheConnectionAndUnloadsTheLibrary) {
    Connected();
    // Made after the connect, so the text it sees begins with what the destruction writes.
    TLogWatch log;
    DestroyDataModule();
    const MasterServer::TInfo& info = MasterServer::Info();
    EXPECT_EQ(log.Count(QStringLiteral(" [INFO] 关闭数据库连接：qvx_wh_info@%1:%2")
                            .arg(info.Host)
                            .arg(info.Port)),
              1);
    EXPECT_TRUE(TMySQL56Connection::ClientLibraryVersion().isEmpty());
}

TEST_F(DataModule, LogEventsPauseAndResumeTheKeepAliveTimer) {
    TfmDM* dm = Connected();
    // Each row gives the event, the timer's state before it and the state expected after it. A
    // prepare stops the timer, a commit or rollback starts it, and the other kinds leave it as it
    // was: detExecute appears with both states to show this.
    struct {
        TDBEventType kind;
        bool before;
        bool after;
    } cases[] = {
        {detPrepare, true, false},  {detPrepare, false, false}, {detExecute, false, false},
        {detFetch, false, false},   {detCustom, false, false},  {detCommit, false, true},
        {detExecute, true, true},   {detRollBack, false, true}, {detParamValue, false, false},
        {detActualSQL, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.kind));
        // The state is set by hand for each row, so no row depends on the outcome of the one
        // before.
        if (c.before) {
            dm->tmKeepConnection->start();
        } else {
            dm->tmKeepConnection->stop();
        }
        // Called on the main thread, it takes effect at once: the check follows without any event
        // processing.
        dm->MasterDBLog(dm->MasterDB, c.kind, QStringLiteral("SELECT secret FROM t"));
        EXPECT_EQ(dm->tmKeepConnection->isActive(), c.after);
    }

    // From a worker the request waits for the main thread.
    dm->tmKeepConnection->start();
    // A QTimer may be started and stopped only in its own thread, so the worker's request has to
    // be queued. After the join it has been posted, yet the timer runs on until the main thread
    // processes its events.
    std::thread worker([dm] { dm->MasterDBLog(dm->MasterDB, detPrepare, QString()); });
    worker.join();
    EXPECT_TRUE(dm->tmKeepConnection->isActive());
    QCoreApplication::processEvents();
    EXPECT_FALSE(dm->tmKeepConnection->isActive());

    // A real unit of work: paused from the prepare to the commit.
    dm->tmKeepConnection->start();
    dm->MasterDB->StartTransaction();
    std::unique_ptr<TSQLQuery> q(NewQuery(dm->MasterDB));
    q->SetSQL(QStringLiteral("SELECT 1"));
    // Opening the query prepares the statement, and that event pauses the timer. No keep-alive
    // check can then come between this statement and its commit.
    q->Open();
    EXPECT_FALSE(dm->tmKeepConnection->isActive());
    q.reset();
    CommitConn(dm->MasterDB);
    EXPECT_TRUE(dm->tmKeepConnection->isActive());
}

TEST_F(DataModule, ANewerStoredVersionIsNotifiedExactlyOnce) {
    TfmDM* dm = Connected();
    const QString newer = QStringLiteral("2099-12-31 23:59:59");
    StoreSelf(newer);
    const QString line = QStringLiteral(" [INFO] 发现新版本：") + newer;

    // Before anyone listens, every tick logs it again.
    TLogWatch log;
    // With no handler set, the flag stays false, so the news is not lost for a listener that is
    // attached later. Two rounds give two lines.
    KeepAliveRound(dm);
    KeepAliveRound(dm);
    EXPECT_EQ(log.Count(line), 2);
    EXPECT_FALSE(dm->NewVersionNotified);
    EXPECT_TRUE(dm->tmKeepConnection->isActive());

    std::vector<QObject*> calls;
    dm->OnNewVersion = [&](QObject* sender) { calls.push_back(sender); };
    // Not while another unit of work is under way.
    dm->MasterDB->StartTransaction();
    KeepAliveRound(dm);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(log.Count(line), 2);
    // The skipped tick must leave the foreign transaction alone: had it run its check and
    // committed, it would have ended someone else's unit of work.
    EXPECT_TRUE(dm->MasterDBDefaultTrans->Active());
    EXPECT_TRUE(dm->tmKeepConnection->isActive());
    dm->MasterDBDefaultTrans->Rollback();
    // Not while a connect is under way.
    dm->Connecting = true;
    KeepAliveRound(dm);
    dm->Connecting = false;
    EXPECT_TRUE(calls.empty());

    // The first of the three rounds calls the handler and sets the flag; the other two then do
    // nothing. The log count therefore goes from 2 to 3 and not to 5.
    KeepAliveRound(dm);
    KeepAliveRound(dm);
    KeepAliveRound(dm);
    // Comparing the whole list checks the number of calls and the sender together.
    EXPECT_EQ(calls, std::vector<QObject*>{dm});
    EXPECT_TRUE(dm->NewVersionNotified);
    EXPECT_EQ(log.Count(line), 3);
    // The stored file lives on the shared server and would be announced as news in later tests.
    dm->DeleteStoredFile(ExeFileName());
}

TEST_F(DataModule, NoNewsWithoutANewerVersion) {
    TfmDM* dm = Connected();
    int calls = 0;
    dm->OnNewVersion = [&](QObject*) { ++calls; };
    struct {
        const char* name;
        const char* version;  // nullptr: nothing stored
    } cases[] = {{"nothing stored", nullptr},
                 {"the same version", AppVersion},
                 {"an older version", "2020-01-01 00:00:00"},
                 {"an empty version", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer means that no file is stored, while an empty string stores one with an
        // empty version; the two take different paths on the server.
        if (c.version) {
            StoreSelf(QString::fromUtf8(c.version));
        } else {
            dm->DeleteStoredFile(ExeFileName());
        }
        TLogWatch log;
        KeepAliveRound(dm);
        // The empty log also rules out an error: a check that failed would give no call either,
        // but it would leave a line.
        EXPECT_EQ(log.NewText(), QString());
        EXPECT_EQ(calls, 0);
        EXPECT_FALSE(dm->NewVersionNotified);
    }
    dm->DeleteStoredFile(ExeFileName());
}

TEST_F(DataModule, AVersionThatIsNoDateIsComparedAsText) {
    TfmDM* dm = Connected();
    int calls = 0;
    dm->OnNewVersion = [&](QObject*) { ++calls; };
    // The older version has to come first: once a newer one is notified, the flag silences every
    // later check, and this one would pass without being compared.
    StoreSelf(QStringLiteral("1.0 beta"));  // "1" sorts before "2": older
    KeepAliveRound(dm);
    EXPECT_EQ(calls, 0);
    StoreSelf(QStringLiteral("最新版"));  // sorts after every digit: newer
    KeepAliveRound(dm);
    EXPECT_EQ(calls, 1);
    dm->DeleteStoredFile(ExeFileName());
}

TEST_F(DataModule, AFailingCheckIsReportedAndTheTimerGoesOn) {
    CreateDataModule();
    TfmDM* dm = fmDM();
    // Must be set before the connect, since the option is applied to the connection as it is made.
    // With the reconnect on, the client library would repair the killed session and the check
    // would not fail.
    dm->MasterDB->SetParamValue(QStringLiteral("MYSQL_OPT_RECONNECT"), QStringLiteral("false"));
    dm->ConnectAsync();
    ASSERT_TRUE(WaitFor([dm] { return !dm->Connecting.load(); }));
    ASSERT_TRUE(dm->MasterDB->Connected());
    MasterServer::AdminSql(QStringLiteral("KILL %1;").arg(dm->MasterDB->ServerThreadId()));
    TLogWatch log;
    KeepAliveRound(dm);
    // The error ends in one message box and one log line and does not escape from the timer's
    // handler.
    ASSERT_EQ(Shown.size(), 1u);
    EXPECT_FALSE(Shown[0].isEmpty());
    EXPECT_EQ(log.Count(QStringLiteral(" [ERROR] ")), 1);
    EXPECT_TRUE(dm->tmKeepConnection->isActive());
    // A transaction left active by the failed check would look like another unit of work, and each
    // later tick would be skipped.
    EXPECT_FALSE(dm->MasterDBDefaultTrans->Active());
}

TEST_F(DataModule, EverySessionKeepsItsSettingsAcrossReconnects) {
    // A server whose defaults let a statement read rows of unfinished transactions and keep
    // a dead session's row locks for 8 hours.
    MasterServer::AdminSql(QStringLiteral("SET GLOBAL tx_isolation = 'READ-UNCOMMITTED';"));
    // A destructor restores the default even when the test is left early or by an exception; other
    // tests share this server.
    struct TRestore {
        ~TRestore() {
            MasterServer::AdminSql(QStringLiteral("SET GLOBAL tx_isolation = 'REPEATABLE-READ';"));
        }
    } restore;
    TfmDM* dm = Connected();
    // Reads both settings from the session itself in one statement, so the two values belong to
    // the same session even around a reconnect.
    const auto isolation = [dm] {
        QString level;
        InOneStatement(dm->MasterDB, [&level](TSQLQuery& q) {
            q.SetSQL(
                QStringLiteral("SELECT CONCAT(@@session.tx_isolation, ' ', "
                               "@@session.wait_timeout)"));
            q.Open();
            level = q.Fields(0).AsString();
        });
        return level;
    };
    EXPECT_EQ(isolation().toStdString(), "REPEATABLE-READ 300");
    // The client library's own reconnect sets it again.
    const std::uint64_t before = dm->MasterDB->ServerThreadId();
    MasterServer::AdminSql(QStringLiteral("KILL %1;").arg(before));
    QString after;
    // A typical run: the first try throws and leaves the text empty, the second gets the settings
    // from the new session, and the loop ends. If three tries fail, the comparison below reports
    // it.
    for (int tries = 0; tries < 3 && after.isEmpty(); ++tries) {
        try {
            after = isolation();
        } catch (const EDatabaseError&) {
            // The statement that finds the connection gone fails; the next one reconnects.
        }
    }
    EXPECT_NE(dm->MasterDB->ServerThreadId(), before);
    EXPECT_EQ(after.toStdString(), "REPEATABLE-READ 300");
}

TEST_F(DataModule, NoStatementTextOrPasswordReachesTheLog) {
    const QString password = MasterServer::Info().Password;
    // Made before the connect, so that the lines of the whole life of the module are covered.
    TLogWatch log;
    TfmDM* dm = Connected();
    StoreSelf(QStringLiteral("2099-01-01 00:00:00"));
    // An empty handler is enough to take the check down the path that notifies a listener.
    dm->OnNewVersion = [](QObject*) {};
    KeepAliveRound(dm);
    const QString local = TestEnv::NewFolder(QStringLiteral("dl")) + QStringLiteral("/x.bin");
    QString version;
    dm->DownloadFile(ExeFileName(), local, version, nullptr);
    dm->DeleteStoredFile(ExeFileName());
    DestroyDataModule();
    // This password is wrong, so the second connect fails. The secret must not reach the log
    // through the handling of that error either.
    WriteMasterSettings(TMasterSettings{MasterServer::Info().Host, MasterServer::Info().Port,
                                        QStringLiteral("another-secret-990")});
    CreateDataModule();
    fmDM()->ConnectAsync();
    ASSERT_TRUE(WaitFor([] { return !fmDM()->Connecting.load(); }));
    DestroyDataModule();

    const QString text = log.NewText();
    // These three lines prove that the connect, the version check and the close were logged.
    // Without them an empty log would pass the search for secrets below.
    EXPECT_TRUE(text.contains(QStringLiteral("数据库连接成功")));
    EXPECT_TRUE(text.contains(QStringLiteral("发现新版本")));
    EXPECT_TRUE(text.contains(QStringLiteral("关闭数据库连接")));
    // Besides the passwords, the list holds SQL keywords, a session variable and a table's name,
    // so a logged statement is caught by any of its typical parts, in upper or lower case.
    for (const QString& secret :
         {password, QStringLiteral("another-secret-990"), QStringLiteral("SELECT"),
          QStringLiteral("INSERT"), QStringLiteral("DELETE"), QStringLiteral("wait_timeout"),
          QStringLiteral("files_data")}) {
        EXPECT_FALSE(text.contains(secret, Qt::CaseInsensitive)) << secret.toStdString();
    }
}

}  // namespace
