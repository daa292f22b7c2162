// The workflows on the file store without a window: the self-update's download and start, the
// self-install, and both uploads, driven with a recording host against the real master
// server. The programs they start are small scripts stored as signed launchers.
#include "app_cfg.h"
#include "app_error.h"
#include "app_globals.h"
#include "dm.h"
#include "file_signature.h"
#include "master_server.h"
#include "mysql_test_util.h"
#include "recording_host.h"
#include "test_env.h"
#include "wf_publish.h"
#include "wf_selfinstall.h"
#include "wf_update.h"
#include "wh_client.h"
#include "wh_fixture.h"
#include "wh_package.h"
#include "win_utils.h"
#include "zip_fixture.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <memory>
#include <optional>

namespace {

const QString PackageName = QString::fromUtf8(WhPackageFileName);
// Versions are timestamps written as text. The year 2099 puts this one after AppVersion, so a
// program stored under it counts as newer than the running one.
const QString Newer = QStringLiteral("2099-01-01 00:00:00");

// The place where TSelfUpdate puts its download. The folder and the name are joined without a
// separator, so the folder's text has to end with one.
QString TempCopy() {
    return QString::fromStdString(win_utils::GetTempFolder()) + ExeFileName();
}
QString InstalledProgram() {
    return JoinPath(AppDataFolder(), ExeFileName());
}
QString Shortcut() {
    return QString::fromStdString(win_utils::GetDesktopFolder()) + QString::fromLatin1(AppTitle) +
           QString::fromStdString(win_utils::ShortcutExtension());
}
// The package is looked for beside the running test program, not in the data folder. Clean removes
// it from both places.
QString LocalPackage() {
    return JoinPath(QFileInfo(ExeFullPath()).absolutePath(), PackageName);
}

// A program that notes its arguments beside itself and then runs for a while, as a started
// launcher does; `exitCode` makes it end at once instead.
QByteArray Program(std::optional<int> exitCode = std::nullopt) {
    // `$0` is the path the script was started with, so the note lands beside the copy that ran.
    // Its existence shows that the copy was started, and its content shows with which arguments.
    QByteArray script = "#!/bin/sh\necho \"$@\" > \"$0.started\"\n";
    // `exec` replaces the shell, which leaves a process whose command line is just "sleep 60";
    // EndStarted finds it by that text. With an exit code of 3 the line is "exit 3", and the
    // program ends right after its note.
    script += exitCode ? "exit " + QByteArray::number(*exitCode) + "\n" : "exec sleep 60\n";
    return script;
}

// The package beside the running program, newer than anything stored: a small client and
// the batch file.
void WriteLocalPackage() {
    const QString client = TestEnv::NewFolder(QStringLiteral("client")) + QStringLiteral("/c");
    TestEnv::WriteFile(client, "#!/bin/sh\nexit 0\n");
    zip_fixture::ClientPackage package;
    package.ClientFile = client.toStdString();
    zip_fixture::WriteClientPackage(QFile::encodeName(LocalPackage()).toStdString(), package);
    // This is the version the upload stores. It lies after the 2020-01-01 of the file that
    // UploadsStoppedAtEachStep stores beforehand, so the comparison of versions alone does not
    // stop that upload.
    SetFileVersion(LocalPackage(), QStringLiteral("2024-01-01 10:00:00"));
}

// Stores a program under the launcher's name, signed for its version.
void StoreProgram(const QString& version, const QByteArray& bytes) {
    const QString path = TestEnv::NewFolder(QStringLiteral("program")) + QStringLiteral("/p");
    TestEnv::WriteFile(path, bytes);
    // The key makes this a signed upload. Passing nullptr in its place, as the signing test
    // further down does, stores the file without a signature.
    fmDM()->UploadFile(ExeFileName(), path, version, nullptr, &TestEnv::SigningKey());
}

// Ends the started program (its path beside which it noted its start).
void EndStarted(const QString& program) {
    // The note goes too, so that a later check for ".started" does not see this start.
    QFile::remove(program + QStringLiteral(".started"));
    std::string out;
    // With -f, pkill compares whole command lines, so this text and the one in Program() have to
    // be changed together.
    win_utils::RunHiddenCapture("pkill", {"-f", "sleep 60"}, out);
}

// Runs the self-update, the self-install, the uploads and the signing of stored files against the
// master server, with a recording host in place of a window. SetUp connects as an administrator
// and starts from an empty store, clean local places and the test's signing key; TearDown undoes
// this. Table tests call DeleteStored and Clean again before each case, because the cases of one
// test share the server, the folders and the host. Outcome turns the way a workflow ended into a
// text that can be compared.
class FileStoreWorkflows : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MASTER_SERVER();
        ASSERT_FALSE(TerminationRequested());
        // The settings have to name the test server before the data module is created and
        // connects.
        MysqlTest::PointSettingsAtServer();
        TAppOptions options;
        // The options are program-wide, so TearDown puts the defaults back for the tests that
        // follow.
        options.Adm = true;
        SetAppOptions(options);
        CreateDataModule();
        fmDM()->ConnectAsync();
        // The end of Connecting says only that the attempt is over, not that it succeeded, hence
        // the separate check of Connected() after it.
        ASSERT_TRUE(MysqlTest::WaitFor([] { return !fmDM()->Connecting.load(); }));
        ASSERT_TRUE(fmDM()->MasterDB->Connected());
        DeleteStored();
        Clean();
        // The uploads and the signing read the key file's path from this setting. One upload case
        // points it at another key, so that test sets it again for each case.
        AppConfig().SetValue(QString::fromLatin1(SigningKeySettingName), TestEnv::SigningKeyFile());
    }

    void TearDown() override {
        // GoogleTest calls TearDown even when an assertion in SetUp stopped it, so the data module
        // may not exist yet or may have no connection. A connection attempt still running is
        // waited for before the module is used and destroyed.
        if (fmDM()) {
            fmDM()->WaitForConnect();
            if (fmDM()->MasterDB->Connected()) DeleteStored();
        }
        DestroyDataModule();
        Clean();
        AppConfig().SetValue(QString::fromLatin1(SigningKeySettingName), QString());
        SetAppOptions(TAppOptions{});
    }

    static void DeleteStored() {
        for (const QString& name : {ExeFileName(), PackageName}) {
            fmDM()->DeleteStoredFile(name);
            // A signature is stored as a file of its own under a derived name. Storing a file
            // again without a key leaves the older signature in place, so deleting only the file
            // would let one case's signature meet the next case's file.
            fmDM()->DeleteStoredFile(Signature::SignatureFileName(name));
        }
    }

    static void Clean() {
        for (const QString& path : {TempCopy(), InstalledProgram(), Shortcut(), LocalPackage(),
                                    JoinPath(AppDataFolder(), PackageName)}) {
            // Some cases put a folder where a program belongs, and QFile::remove does not delete
            // folders. Left there, it would block the next case's download or copy.
            if (QFileInfo(path).isDir())
                QDir(path).removeRecursively();
            else
                QFile::remove(path);
            // The two names that belong to a path are a started program's note and a partial
            // download. Both are checked for after a run, so leftovers would be taken for this
            // run's.
            QFile::remove(path + QStringLiteral(".started"));
            QFile::remove(path + QStringLiteral(".download"));
        }
    }

    // Runs a workflow; the error text, "cancelled", or "" when it ended normally.
    static QString Outcome(const std::function<void()>& run) {
        // These two exception types become a text. Another one passes through to GoogleTest, which
        // reports the test as failed.
        try {
            run();
        } catch (const EAppError& e) {
            return e.message();
        } catch (const EOperationCancelled&) {
            return QStringLiteral("cancelled");
        }
        return QString();
    }

    QString StoredVersion(const QString& name) { return fmDM()->GetFileVersion(name); }

    // Dialogs has to be declared before Host: members are constructed in the order of their
    // declaration, and Host's constructor sets the OnShown callback of Dialogs.
    WhTest::TDialogs Dialogs;
    TRecordingHost Host{Dialogs};
};

// ---- the self-update ------------------------------------------------------------------

TEST_F(FileStoreWorkflows, SelfUpdateDownloadsAndStartsTheCopy) {
    StoreProgram(Newer, Program());
    TSelfUpdate update(Host, nullptr);
    bool started = false;
    EXPECT_EQ(Outcome([&] { started = update.Run(); }), QString());
    EXPECT_TRUE(started);
    // The recorded progress is the unfilled format, not a percentage. The host adds a step only
    // when the format changes, so a download with many percentages still gives one line here.
    EXPECT_EQ(Host.Steps, (QStringList{QStringLiteral("progress 正在下载：%3d%%"),
                                       QStringLiteral("box 新版本下载完毕，现在开始升级"),
                                       QStringLiteral("end")}));
    EXPECT_TRUE(Host.AllOnWindowThread);
    // The copy holds exactly the stored bytes.
    EXPECT_EQ(TestEnv::ReadFile(TempCopy()), Program());
    // The copy learns which process to wait for: this one.
    EXPECT_EQ(TestEnv::ReadFile(TempCopy() + QStringLiteral(".started")).trimmed(),
              "--upgrade --parent=" + QByteArray::number(QCoreApplication::applicationPid()));
    EXPECT_FALSE(QFileInfo::exists(TempCopy() + QStringLiteral(".download")));
    EndStarted(TempCopy());
}

// Each way the self-update can stop: told to the user (or, once the window is closing, not),
// nothing started, and no partial download left.
TEST_F(FileStoreWorkflows, SelfUpdateStoppedAtEachStep) {
    // One way to stop. `prepare` runs after the store and the local places were emptied, so it
    // builds the complete starting state of its case.
    struct Case {
        const char* label;
        std::function<void()> prepare;
        // The beginning of the step at which the window closes, empty when the case runs without a
        // cancellation.
        QString cancelAt;
        QString result;  // "cancelled" or ""
        QString box;     // the box that tells it, "" for none
        // A whole downloaded copy stays for the next attempt to remove (none: either, the
        // download may have ended before the window closed).
        std::optional<bool> tempLeft;
        // It stands last with a default, so a row names it only when the copy did run. That is the
        // one whose program exits with 3, which the box then shows as 0x00000003.
        bool ran = false;  // the copy was started (and ended at once)
    };
    // The stored version has to be strictly newer: both the one from the year 2000 and AppVersion
    // itself are refused. In the other rows that store a program its version is Newer, so what
    // stops them is the thing their label names.
    const std::vector<Case> cases = {
        {"leftover copy cannot be removed",
         [] {
             StoreProgram(Newer, Program());
             // A folder with a file in it stands where the copy would go. QFileInfo::exists is
             // true for a folder as well, which is why this row expects something left at that
             // path.
             TestEnv::WriteFile(TempCopy() + QStringLiteral("/inside"), "x");
         },
         {},
         {},
         QStringLiteral("box 由于无法删除已存在的临时文件，升级不能正常进行"),
         true},
        {"nothing stored",
         [] {},
         {},
         {},
         QStringLiteral("box 下载新版本失败\r\n服务器上没有保存新版本"),
         false},
        {"stored program changed after it was signed",
         [] {
             StoreProgram(Newer, Program());
             // The added '#' only begins a shell comment, so the script would still run as before.
             // The version stays newer too; what stops the update is that the signature no longer
             // fits the bytes.
             MasterServer::AdminSql(
                 QStringLiteral("UPDATE files_data SET data=CONCAT(data,'#') WHERE "
                                "file_name=%1 AND part_no=0;")
                     .arg(WhTest::Literal(ExeFileName())));
         },
         {},
         {},
         QStringLiteral("box 下载新版本失败\r\n服务器上的文件签名不正确，不能使用："),
         false},
        {"an older signed launcher stored",
         [] { StoreProgram(QStringLiteral("2000-01-01 00:00:00"), Program()); },
         {},
         {},
         QStringLiteral("box 服务器上的版本（2000-01-01 00:00:00）不比本程序的版本（") +
             QString::fromLatin1(AppVersion) + QStringLiteral("）新，不能用它升级"),
         false},
        {"the running version signed again",
         [] { StoreProgram(QString::fromLatin1(AppVersion), Program()); },
         {},
         {},
         QStringLiteral("box 服务器上的版本（") + QString::fromLatin1(AppVersion) +
             QStringLiteral("）不比本程序的版本（") + QString::fromLatin1(AppVersion) +
             QStringLiteral("）新，不能用它升级"),
         false},
        {"the copy ends at once",
         [] { StoreProgram(Newer, Program(3)); },
         {},
         {},
         QStringLiteral("box 运行下载的文件出错，升级失败：错误代码[0x00000003]"),
         false,
         true},
        {"closed during the download",
         [] { StoreProgram(Newer, Program()); },
         QStringLiteral("progress 正在下载："),
         QStringLiteral("cancelled"),
         {},
         std::nullopt},
        {"closed before the copy starts",
         [] { StoreProgram(Newer, Program()); },
         QStringLiteral("box 新版本下载完毕"),
         QStringLiteral("cancelled"),
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DeleteStored();
        Clean();
        c.prepare();
        Host.Steps.clear();
        // A new workflow for each case, so that the cancellation of one does not carry over into
        // the next.
        TSelfUpdate update(Host, nullptr);
        // The host calls this while it records a step, so the cancellation arrives in the middle
        // of the workflow's call to the window. The check for an empty text is needed because each
        // step starts with an empty prefix.
        Host.OnStep = [&](const QString& step) {
            if (!c.cancelAt.isEmpty() && step.startsWith(c.cancelAt)) update.Cancel();
        };
        // It starts as true so that a normal end has to set it to false. After a cancellation Run
        // throws and the value stays true; the check below excuses that because the expected
        // result is then not empty: true && false gives false.
        bool started = true;
        EXPECT_EQ(Outcome([&] { started = update.Run(); }), c.result);
        // The callback holds references to `update` and `c`, which end with this pass of the loop.
        Host.OnStep = nullptr;
        EXPECT_FALSE(started && c.result.isEmpty());
        if (!c.box.isEmpty()) {
            EXPECT_EQ(Host.StepsStartingWith(c.box).size(), qsizetype(1))
                << Host.Steps.join(QLatin1Char('\n')).toStdString();
        }
        // "end" is the host's EndProgram. A failed or cancelled update leaves the running program
        // in use, so it must not be asked to end.
        EXPECT_EQ(Host.StepsStartingWith(QStringLiteral("end")), QStringList());
        EXPECT_FALSE(Host.ProgressShown);
        EXPECT_EQ(QFileInfo::exists(TempCopy() + QStringLiteral(".started")), c.ran);
        EXPECT_FALSE(QFileInfo::exists(TempCopy() + QStringLiteral(".download")));
        // This asks whether the row has an expectation, not whether that is true: an optional
        // holding false also enters the branch and demands that the copy is gone.
        if (c.tempLeft) {
            EXPECT_EQ(QFileInfo::exists(TempCopy()), *c.tempLeft);
        }
        // Nothing is asked once the window is closing.
        if (!c.cancelAt.isEmpty()) {
            bool closing = false;
            for (const QString& step : Host.Steps) {
                if (closing) {
                    EXPECT_FALSE(step.startsWith(QStringLiteral("box "))) << step.toStdString();
                }
                // Set only after the step itself was checked, so the box at which the window
                // closed is allowed and a later one is not. For "closed before the copy starts",
                // the box about the finished download passes, and another box after it would fail.
                closing = closing || step.startsWith(c.cancelAt);
            }
        }
    }
}

// The download itself refuses a signed version that is not newer than the running one,
// whatever the caller read before (the stored file may change between the offer and the
// download): nothing is left where the copy would go.
TEST_F(FileStoreWorkflows, TheDownloadRefusesAnOlderSignedLauncher) {
    // An older version and an equal one, since the stored launcher has to be strictly newer.
    for (const QString& version :
         {QStringLiteral("2000-01-01 00:00:00"), QString::fromLatin1(AppVersion)}) {
        SCOPED_TRACE(version.toStdString());
        DeleteStored();
        Clean();
        StoreProgram(version, Program());
        // Called directly instead of through TSelfUpdate, so the refusal checked here is the
        // download's own and not one made by the workflow before it.
        const QString outcome = Outcome([] { DownloadStoredProgram(TempCopy(), {}); });
        // The error begins with the version that was refused, which shows that it is about the
        // version and not about the signature or the connection.
        EXPECT_TRUE(outcome.startsWith(QStringLiteral("服务器上的版本（") + version))
            << outcome.toStdString();
        EXPECT_FALSE(QFileInfo::exists(TempCopy()));
        EXPECT_FALSE(QFileInfo::exists(TempCopy() + QStringLiteral(".download")));
    }
}

// ---- the self-install -----------------------------------------------------------------

// A newer stored launcher is what gets installed; the shortcut points at it, the user is
// told, the installed copy is started and the program is to end.
TEST_F(FileStoreWorkflows, SelfInstallPutsTheNewerStoredLauncherInPlace) {
    StoreProgram(Newer, Program());
    TSelfInstall install(Host);
    EXPECT_EQ(Outcome([&] { install.Run(); }), QString());
    EXPECT_EQ(Host.Steps, (QStringList{QStringLiteral("progress 正在下载：%3d%%"),
                                       QStringLiteral("box 安装完成，从安装位置重新启动软件"),
                                       QStringLiteral("end")}));
    // The stored program was installed, not a copy of the running one, whose bytes are different.
    EXPECT_EQ(TestEnv::ReadFile(InstalledProgram()), Program());
    std::string target, arguments;
    ASSERT_TRUE(win_utils::ReadShortcut(Shortcut().toStdString(), target, arguments));
    EXPECT_EQ(QString::fromStdString(target), InstalledProgram());
    // The installed copy writes its note from its own process, which may happen after Run has
    // returned, so the test waits for the file.
    EXPECT_TRUE(MysqlTest::WaitFor(
        [] { return QFileInfo::exists(InstalledProgram() + QStringLiteral(".started")); }));
    EndStarted(InstalledProgram());
}

// What remains depends on how far the installation came. When the window closes at the final
// message, the program and the shortcut are already in place and stay, but the installed copy is
// not started and the running program is not asked to end.
TEST_F(FileStoreWorkflows, SelfInstallStoppedAtEachStep) {
    struct Case {
        const char* label;
        std::function<void()> prepare;
        QString cancelAt;
        QString result;  // "cancelled" or the error's beginning
        // The installed file is the stored program afterwards (none: either, the download
        // may have ended before the window closed).
        std::optional<bool> installed;
        // Whether the shortcut exists afterwards. It is expected only where the program itself was
        // put in place, so that it does not point at a missing one.
        bool shortcut;
    };
    // The first row stores nothing on the server, so there is no newer launcher to download, and
    // the error is that of the copy, which a folder blocks. The other two store a newer one and
    // close the window at different steps.
    const std::vector<Case> cases = {
        {"installed place taken by a folder",
         [] { TestEnv::WriteFile(InstalledProgram() + QStringLiteral("/inside"), "x"); },
         {},
         QStringLiteral("复制文件失败，没能完成安装！"),
         false,
         false},
        {"closed during the download", [] { StoreProgram(Newer, Program()); },
         QStringLiteral("progress 正在下载："), QStringLiteral("cancelled"), std::nullopt, false},
        {"closed at the message", [] { StoreProgram(Newer, Program()); },
         QStringLiteral("box 安装完成"), QStringLiteral("cancelled"), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DeleteStored();
        Clean();
        c.prepare();
        Host.Steps.clear();
        TSelfInstall install(Host);
        Host.OnStep = [&](const QString& step) {
            if (!c.cancelAt.isEmpty() && step.startsWith(c.cancelAt)) install.Cancel();
        };
        const QString result = Outcome([&] { install.Run(); });
        Host.OnStep = nullptr;
        // Each row has a text here, so there is no branch for a normal end as in the uploads'
        // table; an empty one would match whatever came.
        EXPECT_TRUE(result.startsWith(c.result)) << result.toStdString();
        if (c.installed) {
            // isFile comes first so that a folder in this place counts as not installed without
            // being read. The result is compared with the row's value, so a row with false fails
            // if the stored program did arrive.
            EXPECT_EQ(QFileInfo(InstalledProgram()).isFile() &&
                          TestEnv::ReadFile(InstalledProgram()) == Program(),
                      *c.installed);
        }
        EXPECT_EQ(QFileInfo::exists(Shortcut()), c.shortcut);
        EXPECT_FALSE(QFileInfo::exists(InstalledProgram() + QStringLiteral(".download")));
        EXPECT_FALSE(QFileInfo::exists(InstalledProgram() + QStringLiteral(".started")));
        // The host's flag is not reset between the cases, so once set it would also fail the cases
        // after it.
        EXPECT_FALSE(Host.Ended);
    }
}

// ---- the uploads ------------------------------------------------------------------------

TEST_F(FileStoreWorkflows, UploadsStoreSignedFiles) {
    TUploadSelf self(Host);
    EXPECT_EQ(Outcome([&] { self.Run(); }), QString());
    // The launcher's upload asks nothing. Only the package's upload below has a question, for
    // which an answer is prepared.
    EXPECT_EQ(Host.Steps, (QStringList{QStringLiteral("progress 正在上传：%3d%%"),
                                       QStringLiteral("box 上传完毕")}));
    EXPECT_EQ(StoredVersion(ExeFileName()), QString::fromLatin1(AppVersion));
    // The signature carries the same version as the file it belongs to.
    EXPECT_EQ(StoredVersion(Signature::SignatureFileName(ExeFileName())),
              QString::fromLatin1(AppVersion));

    WriteLocalPackage();
    Host.Steps.clear();
    // The answer to the question whether to upload. The package is unpacked for checking before
    // the question, so a faulty one is refused before the user is asked.
    Dialogs.Replies = {{MsgBox::Answer::Ok, {}}};
    TUploadWhPackage upload(Host);
    EXPECT_EQ(Outcome([&] { upload.Run(); }), QString());
    // The two unpacking formats differ ("%.d%%" and "%d%%"), so the host records them as two
    // steps.
    EXPECT_EQ(Host.Steps, (QStringList{QStringLiteral("progress 正在解压缩：%.d%%"),
                                       QStringLiteral("progress 正在解压缩：%d%%"),
                                       QStringLiteral("box 确定要上传仓库软件吗？"),
                                       QStringLiteral("progress 正在上传：%3d%%"),
                                       QStringLiteral("box 上传完毕")}));
    EXPECT_EQ(StoredVersion(PackageName), QStringLiteral("2024-01-01 10:00:00"));
    EXPECT_TRUE(Host.AllOnWindowThread);
}

// Each way an upload stops: nothing of it is stored, what was stored before stays.
TEST_F(FileStoreWorkflows, UploadsStoppedAtEachStep) {
    // The version already stored. The local package's 2024-01-01 is newer than it, while the
    // 2019-01-01 of the "not newer" row is older, so only that row stops at the comparison.
    const QString before = QStringLiteral("2020-01-01 00:00:00");
    const QString version = QStringLiteral("2024-01-01 10:00:00");
    const QString missing = QStringLiteral("仓库软件包中缺少安装需要的文件：");
    // A local package of its own for a row: entries, or the shipped package with options.
    auto package = [version](zip_fixture::ClientPackage options) {
        // The returned function owns a copy of the options and is mutable because it writes the
        // path of the client it has just made into them. The files are created when the case runs,
        // not when the table is built, because Clean would otherwise have removed the package.
        return [version, options]() mutable {
            // A text that is not empty only says that a client is wanted; it is replaced by the
            // path of a real file. With an empty one the package is written without a client.
            if (!options.ClientFile.empty()) {
                const QString client =
                    TestEnv::NewFolder(QStringLiteral("client")) + QStringLiteral("/c");
                TestEnv::WriteFile(client, "#!/bin/sh\nexit 0\n");
                options.ClientFile = client.toStdString();
            }
            zip_fixture::WriteClientPackage(QFile::encodeName(LocalPackage()).toStdString(),
                                            options);
            SetFileVersion(LocalPackage(), version);
        };
    };
    zip_fixture::ClientPackage noClient;
    zip_fixture::ClientPackage noBatch;
    // A mark, not a path: `package` puts the made client's path here. The batch file is then the
    // only thing this package lacks.
    noBatch.ClientFile = "<made>";
    noBatch.WithBatch = false;
    struct Case {
        const char* label;
        bool package;  // the package upload, else the launcher's
        std::function<void()> prepare;
        MsgBox::Answer confirm;
        QString cancelAt;
        QString result;  // "cancelled", the error's beginning, or "" for a normal end
        QString box;     // a box that tells why, "" for none
    };
    const std::vector<Case> cases = {
        {"launcher: key file not the trusted one",
         false,
         [] {
             const QString other =
                 TestEnv::NewFolder(QStringLiteral("key")) + QStringLiteral("/other.key");
             QString error;
             // The other key is a valid one, written to a readable file. The upload is refused
             // because it is not the key that launchers trust.
             Signature::TSigningKey::Generate().WriteFile(other, error);
             AppConfig().SetValue(QString::fromLatin1(SigningKeySettingName), other);
         },
         MsgBox::Answer::Ok,
         {},
         {},
         QStringLiteral("box 密钥文件中的密钥不是本程序信任的发布密钥")},
        {"package: not newer",
         true,
         [] { SetFileVersion(LocalPackage(), QStringLiteral("2019-01-01 00:00:00")); },
         MsgBox::Answer::Ok,
         {},
         {},
         QStringLiteral("box 本地的仓库软件版本没有更新，不需要上传")},
        {"package: unsafe entry name",
         true,
         [version] {
             zip_fixture::Entry evil;
             // Joined to the target folder, this name would lead out of it. The version is newer
             // than the stored one, so the name is what stops the upload.
             evil.Name = "../evil.txt";
             evil.Data = "x";
             zip_fixture::Write(QFile::encodeName(LocalPackage()).toStdString(), {evil});
             SetFileVersion(LocalPackage(), version);
         },
         MsgBox::Answer::Ok,
         {},
         QStringLiteral("软件包中的文件名不安全"),
         {}},
        {"package: no client program",
         true,
         package(noClient),
         MsgBox::Answer::Ok,
         {},
         missing + QDir::toNativeSeparators(QStringLiteral("仓库软件/公共文件/")) +
             ClientExeFileName(),
         {}},
        {"package: no batch file",
         true,
         package(noBatch),
         MsgBox::Answer::Ok,
         {},
         missing + QDir::toNativeSeparators(QStringLiteral("仓库软件/ocx_dll_5/_regAll.bat")),
         {}},
        {"package: not confirmed",
         true,
         nullptr,
         MsgBox::Answer::Cancel,
         {},
         {},
         QStringLiteral("box 确定要上传仓库软件吗？")},
        // Confirmed, but the window closes meanwhile: the upload does not start.
        {"package: closed at the confirmation",
         true,
         nullptr,
         MsgBox::Answer::Ok,
         QStringLiteral("box 确定要上传"),
         QStringLiteral("cancelled"),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DeleteStored();
        Clean();
        // Set again for each case because the row with the other key changes the setting.
        AppConfig().SetValue(QString::fromLatin1(SigningKeySettingName), TestEnv::SigningKeyFile());
        const QString storedBefore =
            TestEnv::NewFolder(QStringLiteral("old")) + QStringLiteral("/f");
        TestEnv::WriteFile(storedBefore, "stored before");
        const QString name = c.package ? PackageName : ExeFileName();
        // Gives the upload something to leave alone: a signed file of version 2020-01-01 under the
        // name that the upload would use.
        fmDM()->UploadFile(name, storedBefore, before, nullptr, &TestEnv::SigningKey());
        // A complete, newer package comes first and `prepare` then spoils or replaces it. The rows
        // without `prepare` use it as it is and so get as far as the question.
        if (c.package) WriteLocalPackage();
        if (c.prepare) c.prepare();
        Dialogs.Replies = {{c.confirm, {}}};
        Host.Steps.clear();
        std::unique_ptr<TUploadSelf> self;
        std::unique_ptr<TUploadWhPackage> upload;
        // Both workflows are cancelled through their common base, so one callback serves either.
        // Run is called on the concrete types below, and the two pointers keep the object alive
        // until the end of the pass.
        TWorkflow* workflow = nullptr;
        if (c.package) {
            upload = std::make_unique<TUploadWhPackage>(Host);
            workflow = upload.get();
        } else {
            self = std::make_unique<TUploadSelf>(Host);
            workflow = self.get();
        }
        Host.OnStep = [&](const QString& step) {
            if (!c.cancelAt.isEmpty() && step.startsWith(c.cancelAt)) workflow->Cancel();
        };
        const QString result = Outcome([&] { c.package ? upload->Run() : self->Run(); });
        Host.OnStep = nullptr;
        if (c.result.isEmpty()) {
            EXPECT_EQ(result, QString());
        } else {
            EXPECT_TRUE(result.startsWith(c.result)) << result.toStdString();
        }
        if (!c.box.isEmpty()) {
            EXPECT_EQ(Host.StepsStartingWith(c.box).size(), qsizetype(1))
                << Host.Steps.join(QLatin1Char('\n')).toStdString();
        }
        EXPECT_EQ(Host.StepsStartingWith(QStringLiteral("box 上传完毕")), QStringList());
        // The stored version is still 2020-01-01; a completed upload would have replaced it with
        // AppVersion or 2024-01-01.
        EXPECT_EQ(StoredVersion(name), before);
        EXPECT_FALSE(Host.ProgressShown);
    }
}

// ---- signing what is stored --------------------------------------------------------------

// The administrator's launcher lists the stored files that launchers would refuse, each with
// its version, and offers to sign only those that are its own copies, byte for byte: the
// running program in this program's version, the package beside it in its file version. Any
// other content under these names (another computer's upload, a file changed or stored again
// after it was signed) is listed with the reason and never signed. The question's default is
// No; a file stored anew between the list and the signing is refused.
TEST_F(FileStoreWorkflows, StoredFilesWithoutAValidSignatureAreOfferedAndSigned) {
    const QString version = QStringLiteral("2023-06-01 10:00:00");
    const QString self = QString::fromLatin1(AppVersion);
    // The two contents are stored under the same version in the tests below, so only a comparison
    // of the bytes can tell them apart.
    const QByteArray ours = "the administrator's package";
    const QByteArray theirs = "a package from another computer";
    auto store = [](const QString& name, const QString& v, const QByteArray& bytes,
                    const Signature::TSigningKey* key) {
        const QString path = TestEnv::NewFolder(QStringLiteral("f")) + QStringLiteral("/f");
        TestEnv::WriteFile(path, bytes);
        fmDM()->UploadFile(name, path, v, nullptr, key);
    };
    // Stored without a signature by a launcher that does not sign (an older signature stays).
    auto storeUnsigned = [&](const QString& name, const QString& v, const QByteArray& bytes) {
        store(name, v, bytes, nullptr);
    };
    auto storeSigned = [&](const QString& name, const QString& v, const QByteArray& bytes) {
        store(name, v, bytes, &TestEnv::SigningKey());
    };
    auto tamper = [](const QString& name) {
        // Changes the bytes directly in the table, past the upload, so the stored version and
        // signature stay as they were and the signature no longer fits.
        MasterServer::AdminSql(
            QStringLiteral("UPDATE files_data SET data='changed' WHERE file_name=%1 AND "
                           "part_no=0;")
                .arg(WhTest::Literal(name)));
    };
    auto localPackage = [](const QString& v, const QByteArray& bytes) {
        TestEnv::WriteFile(LocalPackage(), bytes);
        SetFileVersion(LocalPackage(), v);
    };
    // The running program, stored as this program's version.
    auto storeSelf = [&](const Signature::TSigningKey* key) {
        // Uploads the very file that is running, so the stored bytes equal the local ones and the
        // launcher counts as this computer's own copy.
        fmDM()->UploadFile(ExeFileName(), ExeFullPath(), self, nullptr, key);
    };
    const auto line = [](const QString& name, const QString& v, const QString& rest) {
        // One line of the box. For the package without a signature and with an equal local copy it
        // reads: name（版本：2023-06-01 10:00:00，没有签名，与本机的文件相同，可以签名）.
        return name + QStringLiteral("（版本：") + v + QStringLiteral("，") + rest +
               QStringLiteral("）");
    };
    // The second half of a line, after the reason why the signature is missing or not accepted.
    // Only the first of these three lets the file be signed; the third also covers a local copy of
    // another version.
    const QString ourCopy = QStringLiteral("与本机的文件相同，可以签名");
    const QString notOurCopy = QStringLiteral("与本机的文件不同，不能签名");
    const QString noCopy = QStringLiteral("本机没有这个版本的文件，不能签名");
    // Stands alone, without one of the two beginnings below. %1 is the command that publishes the
    // file anew, which differs between the package and the launcher.
    const QString changed =
        QStringLiteral("签名之后被改动过，可能已被他人替换，不能签名，请用“%1”重新发布它");
    const QString republishPackage = changed.arg(QStringLiteral("上传仓库软件"));
    const QString republishSelf = changed.arg(QStringLiteral("上传本软件"));
    const QString unsigned_ = QStringLiteral("没有签名，");
    const QString otherKey = QStringLiteral("用其他密钥签名，");
    struct Case {
        const char* label;
        std::function<void()> prepare;
        QStringList lines;  // the box's lines, in order; none for no box
        bool asked;         // the box asks to sign (else it only tells)
        MsgBox::Answer answer;
        std::function<void()> atQuestion;  // runs while the question is shown
        QString result;                    // the error's beginning, "" for a normal end
        // True means that the trusted download ends without an error. That is also expected where
        // a row does not store the file, so rows about the package have true for the launcher and
        // the other way round.
        bool packageTrusted;               // launchers take the stored package afterwards
        bool selfTrusted;                  // and the stored launcher
    };
    const std::vector<Case> cases = {
        {"unsigned, the administrator's copy",
         [&] {
             storeUnsigned(PackageName, version, ours);
             localPackage(version, ours);
         },
         {line(PackageName, version, unsigned_ + ourCopy)},
         true,
         MsgBox::Answer::Yes,
         nullptr,
         {},
         true,
         true},
        {"signed with another key, the administrator's copy",
         [&] {
             const Signature::TSigningKey other = Signature::TSigningKey::Generate();
             // Signed, but with a key that launchers do not trust. As the content equals the local
             // copy, it is offered for signing just like an unsigned file.
             store(PackageName, version, ours, &other);
             localPackage(version, ours);
         },
         {line(PackageName, version, otherKey + ourCopy)},
         true,
         MsgBox::Answer::Yes,
         nullptr,
         {},
         true,
         true},
        {"unsigned, another content than the administrator's copy",
         [&] {
             storeUnsigned(PackageName, version, theirs);
             localPackage(version, ours);
         },
         {line(PackageName, version, unsigned_ + notOurCopy)},
         false,
         MsgBox::Answer::Yes,
         nullptr,
         {},
         false,
         true},
        {"signed with another key, another content than the administrator's copy",
         [&] {
             const Signature::TSigningKey other = Signature::TSigningKey::Generate();
             store(PackageName, version, theirs, &other);
             localPackage(version, ours);
         },
         {line(PackageName, version, otherKey + notOurCopy)},
         false,
         MsgBox::Answer::Yes,
         nullptr,
         {},
         false,
         true},
        {"unsigned, no local copy",
         [&] { storeUnsigned(PackageName, version, ours); },
         {line(PackageName, version, unsigned_ + noCopy)},
         false,
         MsgBox::Answer::Yes,
         nullptr,
         QString(),
         false,
         true},
        {"unsigned, the local copy is of another version",
         [&] {
             storeUnsigned(PackageName, version, ours);
             // The bytes are equal and only the version differs. That counts as having no local
             // copy, since a signature is made for a version as well as for a content.
             localPackage(QStringLiteral("2024-01-01 10:00:00"), ours);
         },
         {line(PackageName, version, unsigned_ + noCopy)},
         false,
         MsgBox::Answer::Yes,
         nullptr,
         {},
         false,
         true},
        {"changed after signing",
         [&] {
             storeSigned(PackageName, version, ours);
             // The package was signed with the trusted key and changed afterwards. It is not
             // offered for signing although a local copy of its version exists; it has to be
             // published again.
             tamper(PackageName);
             localPackage(version, ours);
         },
         {line(PackageName, version, republishPackage)},
         false,
         MsgBox::Answer::Yes,
         nullptr,
         {},
         false,
         true},
        {"stored again unsigned in another version after signing",
         [&] {
             // The second upload has no key and leaves the signature of 2023-01-01 beside the file
             // of 2023-06-01. The bytes are the same, but the signature belongs to the other
             // version, so the file is reported as changed after signing.
             storeSigned(PackageName, QStringLiteral("2023-01-01 10:00:00"), ours);
             storeUnsigned(PackageName, version, ours);
             localPackage(version, ours);
         },
         {line(PackageName, version, republishPackage)},
         false,
         MsgBox::Answer::Yes,
         nullptr,
         {},
         false,
         true},
        {"declined",
         [&] {
             // The same state as in the first row. Only the answer differs, and the package stays
             // without a valid signature.
             storeUnsigned(PackageName, version, ours);
             localPackage(version, ours);
         },
         {line(PackageName, version, unsigned_ + ourCopy)},
         true,
         MsgBox::Answer::No,
         nullptr,
         {},
         false,
         true},
        {"stored anew in another version before the signing",
         [&] {
             storeUnsigned(PackageName, version, ours);
             localPackage(version, ours);
         },
         {line(PackageName, version, unsigned_ + ourCopy)},
         true,
         MsgBox::Answer::Yes,
         [&] { storeUnsigned(PackageName, QStringLiteral("2024-01-01 00:00:00"), ours); },
         QStringLiteral("服务器上的文件已经换成了另一个版本"),
         false,
         true},
        {"stored anew in the same version with another content before the signing",
         [&] {
             storeUnsigned(PackageName, version, ours);
             localPackage(version, ours);
         },
         {line(PackageName, version, unsigned_ + ourCopy)},
         true,
         MsgBox::Answer::Yes,
         [&] { storeUnsigned(PackageName, version, theirs); },
         QStringLiteral("服务器上的文件与本机的文件不同，没有签名"),
         false,
         true},
        {"valid: left alone",
         [&] {
             storeSigned(PackageName, version, ours);
             // The local copy differs on purpose: a file with a valid signature is not listed,
             // whatever lies beside the program.
             localPackage(version, theirs);
         },
         {},
         false,
         MsgBox::Answer::Yes,
         nullptr,
         {},
         true,
         true},
        {"the launcher unsigned, the running program",
         [&] { storeSelf(nullptr); },
         {line(ExeFileName(), self, unsigned_ + ourCopy)},
         true,
         MsgBox::Answer::Yes,
         nullptr,
         QString(),
         true,
         true},
        {"the launcher unsigned, another program in this program's version",
         [&] { storeUnsigned(ExeFileName(), self, "another program"); },
         {line(ExeFileName(), self, unsigned_ + notOurCopy)},
         false,
         MsgBox::Answer::Yes,
         nullptr,
         QString(),
         true,
         false},
        {"the launcher unsigned in another version than this program's",
         [&] { storeUnsigned(ExeFileName(), Newer, "another program"); },
         {line(ExeFileName(), Newer, unsigned_ + noCopy)},
         false,
         MsgBox::Answer::Yes,
         nullptr,
         QString(),
         true,
         false},
        {"the launcher changed after signing, the package the administrator's copy",
         [&] {
             // One file of each kind. The launcher is listed first and cannot be signed, the
             // package can, so the question is still asked and Yes makes only the package trusted.
             storeSigned(ExeFileName(), self, "a program");
             tamper(ExeFileName());
             storeUnsigned(PackageName, version, ours);
             localPackage(version, ours);
         },
         {line(ExeFileName(), self, republishSelf),
          line(PackageName, version, unsigned_ + ourCopy)},
         true,
         MsgBox::Answer::Yes,
         nullptr,
         {},
         true,
         false},
    };
    // The beginning that marks this box among the others. It is used both to find the box and to
    // know when to run `atQuestion`.
    const QString intro =
        QStringLiteral("服务器上的以下文件没有有效的签名，其他电脑上的本软件不会使用它们：\r\n");
    const QString question = QStringLiteral("\r\n现在用发布密钥为可以签名的文件签名吗？");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DeleteStored();
        Clean();
        c.prepare();
        Host.Steps.clear();
        // The host's steps hold only the text of a box. Its buttons and default answer are read
        // from this list, so it is emptied for each case as well.
        Dialogs.Shown.clear();
        Dialogs.Replies = {{c.answer, {}}};
        TSignStoredFiles sign(Host);
        Host.OnStep = [&](const QString& step) {
            // The host's callback runs from OnShown, so the stored file is exchanged after the
            // list was made and before the signing begins.
            if (c.atQuestion && step.startsWith(QStringLiteral("box ") + intro)) c.atQuestion();
        };
        const QString result = Outcome([&] { sign.Run(); });
        Host.OnStep = nullptr;
        if (c.result.isEmpty()) {
            EXPECT_EQ(result, QString());
        } else {
            EXPECT_TRUE(result.startsWith(c.result)) << result.toStdString();
        }
        std::vector<MsgBox::TShown> boxes;
        for (const MsgBox::TShown& shown : Dialogs.Shown)
            if (shown.text.startsWith(intro)) boxes.push_back(shown);
        if (c.lines.isEmpty()) {
            EXPECT_TRUE(boxes.empty()) << Host.Steps.join(u'|').toStdString();
        } else {
            // An assertion that ends the test, because front() below needs an element.
            ASSERT_EQ(boxes.size(), std::size_t(1)) << Host.Steps.join(u'|').toStdString();
            const MsgBox::TShown& box = boxes.front();
            // The whole text is compared, which also fixes the order of the lines. With two lines
            // it is the introduction, the launcher's line, a line break, the package's line and,
            // if something can be signed, the question.
            EXPECT_EQ(box.text,
                      intro + c.lines.join(QStringLiteral("\r\n")) + (c.asked ? question : ""))
                << box.text.toStdString();
            if (c.asked) {
                EXPECT_EQ(box.buttons, MsgBox::Buttons::YesNo);
                // Signing vouches for the files to every launcher: never by a mere Enter.
                EXPECT_EQ(box.defaultAnswer, MsgBox::Answer::No);
            } else {
                EXPECT_EQ(box.buttons, MsgBox::Buttons::Ok);
            }
        }
        // Checks the effect instead of the message: both names are fetched the way launchers fetch
        // them, with the signature verified, after the signing has run or was refused.
        for (const auto& [name, trusted] :
             {std::pair{PackageName, c.packageTrusted}, std::pair{ExeFileName(), c.selfTrusted}}) {
            SCOPED_TRACE(name.toStdString());
            // A new folder for each download, so that no earlier copy is in its place.
            const QString copy = TestEnv::NewFolder(QStringLiteral("dl")) + QStringLiteral("/p");
            QString downloaded;
            const QString trust =
                Outcome([&] { fmDM()->DownloadTrustedFile(name, copy, downloaded, nullptr); });
            EXPECT_EQ(trust.isEmpty(), trusted) << trust.toStdString();
        }
        EXPECT_TRUE(Host.AllOnWindowThread);
    }
}

}  // namespace
