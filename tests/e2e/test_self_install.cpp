// The self-install between real processes on a real X server: a launcher copied into a folder
// with a blank and Chinese characters, the warehouse package beside it, a click on
// "安装本软件" and the message answered; the old process ends and the launcher runs again from
// the data folder, with the package and a desktop entry in place. Started with --adm the
// same launcher first declines to publish its package when the question is answered with
// its default button (Cancel). With a newer launcher stored, that one is installed instead
// and the restarted window shows its version. The boxes are the real ones, answered with
// xdotool.
#include "app_globals.h"
#include "dm.h"
#include "e2e_support.h"
#include "master_server.h"
#include "mysql_test_util.h"
#include "test_env.h"
#include "wh_package.h"
#include "win_utils.h"
#include "zip_fixture.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

namespace {

using namespace E2e;

const QString kNextVersion = QStringLiteral("2099-01-01 00:00:00");
const QString kPackage = QString::fromUtf8(WhPackageFileName);
// Later than anything another test stores, so the package is never older than the stored one.
const QString kPackageVersion = QStringLiteral("2098-01-01 00:00:00");
// The folder the launcher is copied to, below the home.
const QString kDownloads = QStringLiteral("下载 文件夹/新 软件");

// Middles of the tool-bar buttons in the window: "安装本软件" right of the retest button and
// the new-version button; "上传仓库软件" left of "上传本软件" and the barcode button at the right.
const QStringList kInstallButton = {QStringLiteral("271"), QStringLiteral("17")};
const QStringList kUploadPackageButton = {QStringLiteral("595"), QStringLiteral("17")};

// The newer launcher as it is published, without its debug sections.
QString NextLauncher() {
    static const QString path = [] {
        const QString out =
            TestEnv::NewFolder(QStringLiteral("next")) + QStringLiteral("/kestrova_next");
        QProcess strip;
        strip.start(QStringLiteral("strip"), {QStringLiteral("--strip-debug"), QStringLiteral("-o"),
                                              out, qEnvironmentVariable("KESTROVA_NEXT_EXE")});
        strip.waitForFinished(120000);
        return strip.exitCode() == 0 && QFileInfo::exists(out) ? out : QString();
    }();
    return path;
}

void Click(const QString& window, const QStringList& at) {
    Xdotool(QStringList{QStringLiteral("mousemove"), QStringLiteral("--window"), window} + at +
            QStringList{QStringLiteral("click"), QStringLiteral("1")});
}

class SelfInstall : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MASTER_SERVER();
        MysqlTest::PointSettingsAtServer();
        CreateDataModule();
        fmDM()->ConnectAsync();
        ASSERT_TRUE(MysqlTest::WaitFor([] { return !fmDM()->Connecting.load(); }));
        QCoreApplication::processEvents();
        ASSERT_TRUE(fmDM()->MasterDB->Connected());
        // A launcher name of this test's own: nothing of other tests is stored under it.
        ExeName = MasterServer::UniqueName(QStringLiteral("kestrova"));
    }

    void TearDown() override {
        if (!Installed.isEmpty()) TerminateAll(Installed);
        if (fmDM() && fmDM()->MasterDB->Connected() && !ExeName.isEmpty())
            fmDM()->DeleteStoredFile(ExeName);
        DestroyDataModule();
    }

    // Starts the launcher copied into the downloads folder, with the package beside it, and
    // waits for its window once its master connection is open.
    void StartCopy(const Home& home, const QStringList& args) {
        const MasterServer::TInfo& server = MasterServer::Info();
        home.setMaster(server.Host, server.Port, server.Password);
        Desktop = home.root() + QStringLiteral("/Desktop");
        QDir().mkpath(Desktop);
        Running = home.placeCopy(kDownloads);
        Installed = home.installed();
        const QString package = QFileInfo(Running).absolutePath() + QLatin1Char('/') + kPackage;
        zip_fixture::Entry entry;
        entry.Name = "仓库软件/公共文件/说明.txt";
        entry.NameEncoding = zip_fixture::Entry::Encoding::Utf8;
        entry.Data = "warehouse client files";
        zip_fixture::Write(QFile::encodeName(package).toStdString(), {entry});
        SetFileVersion(package, kPackageVersion);
        LocalPackage = package;

        QProcessEnvironment env = home.env();
        env.insert(QStringLiteral("XDG_DESKTOP_DIR"), Desktop);
        Old.setProcessEnvironment(env);
        Old.start(Running, args);
        ASSERT_TRUE(Old.waitForStarted());
    }

    QString WaitForWindow(const Home& home) {
        QStringList windows;
        EXPECT_TRUE(WaitFor(
            [&] {
                windows = WindowsOf(Old.processId(), QStringLiteral("^Kestrova_Win64"));
                return !windows.isEmpty() &&
                       home.logText().find("数据库连接成功") != std::string::npos;
            },
            60000))
            << home.logText();
        // The start-up reads the records after the connect; the window is usable then.
        QThread::msleep(2000);
        return windows.isEmpty() ? QString() : windows.first();
    }

    // Clicks "安装本软件", answers "安装完成，从安装位置重新启动软件" and waits for the old
    // process to end and the installed one to run; its process id.
    qint64 InstallAndRestart(const Home& home, const QString& window, QStringList& answered) {
        Click(window, kInstallButton);
        EXPECT_FALSE(AnswerBox(Old.processId(), answered, QStringLiteral("Return")).isEmpty())
            << "no message after the install\n"
            << home.logText();
        EXPECT_TRUE(Old.waitForFinished(60000)) << home.logText() << Describe(Running);
        EXPECT_EQ(Old.exitStatus(), QProcess::NormalExit);
        qint64 pid = 0;
        EXPECT_TRUE(WaitFor(
            [&] {
                const auto pids = ProcessesOf(home.installed());
                pid = pids.isEmpty() ? 0 : pids.first();
                return pid != 0;
            },
            60000))
            << home.logText();
        return pid;
    }

    void ExpectShortcutToInstalled(const Home& home) {
        std::string target, arguments;
        ASSERT_TRUE(win_utils::ReadShortcut((Desktop + QStringLiteral("/Kestrova") +
                                             QString::fromStdString(win_utils::ShortcutExtension()))
                                                .toStdString(),
                                            target, arguments));
        EXPECT_EQ(QString::fromStdString(target), home.installed());
        EXPECT_EQ(arguments, "");
    }

    QString ExeName;
    QString Desktop;
    QString Running;
    QString Installed;
    QString LocalPackage;
    QProcess Old;
};

TEST_F(SelfInstall, CopyInAFolderWithBlanksAndChineseInstallsItselfAndRestarts) {
    Home home(ExeName);
    StartCopy(home, {QStringLiteral("--adm")});
    const QString window = WaitForWindow(home);
    ASSERT_FALSE(window.isEmpty());
    QStringList answered;

    // Publishing the package beside it: "确定要上传仓库软件吗？" answered with the default
    // button, Cancel, stores nothing.
    const QString storedBefore = fmDM()->GetFileVersion(kPackage);
    Click(window, kUploadPackageButton);
    ASSERT_FALSE(AnswerBox(Old.processId(), answered, QStringLiteral("Return")).isEmpty())
        << "no question before the upload\n"
        << home.logText();
    EXPECT_EQ(fmDM()->GetFileVersion(kPackage), storedBefore);
    EXPECT_EQ(home.logText().find("[ERROR]"), std::string::npos) << home.logText();

    const qint64 installedPid = InstallAndRestart(home, window, answered);
    ASSERT_NE(installedPid, 0);
    // The installed launcher is the one that ran, and the package is there with its version.
    EXPECT_TRUE(TestEnv::ReadFile(home.installed()) == TestEnv::ReadFile(Running));
    EXPECT_TRUE(QFileInfo(home.installed()).isExecutable());
    const QString installedPackage = home.dataFolder() + kPackage;
    EXPECT_TRUE(TestEnv::ReadFile(installedPackage) == TestEnv::ReadFile(LocalPackage));
    EXPECT_EQ(GetLocalFileVersion(installedPackage), kPackageVersion);
    ExpectShortcutToInstalled(home);
    // The installed launcher shows its window, with the running launcher's version.
    EXPECT_TRUE(WaitFor(
        [&] {
            return !WindowsOf(installedPid, QStringLiteral("^Kestrova_Win64【版本：") +
                                                QString::fromLatin1(AppVersion))
                        .isEmpty();
        },
        60000))
        << home.logText();
    // Nothing is left beside the installed files.
    for (const QString& name : QDir(home.dataFolder()).entryList(QDir::Files | QDir::Hidden))
        EXPECT_FALSE(name.contains(QStringLiteral(".download")) ||
                     name.startsWith(QLatin1Char('.')))
            << name.toStdString();
    TerminateAll(home.installed());
}

TEST_F(SelfInstall, NewerStoredLauncherIsInstalledInsteadOfTheRunningOne) {
    ASSERT_FALSE(qEnvironmentVariable("KESTROVA_NEXT_EXE").isEmpty())
        << "KESTROVA_NEXT_EXE is not set";
    ASSERT_FALSE(NextLauncher().isEmpty()) << "the newer launcher could not be prepared";
    fmDM()->UploadFile(ExeName, NextLauncher(), kNextVersion, {}, &TestEnv::SigningKey());
    Home home(ExeName);
    StartCopy(home, {});
    QStringList answered;
    // "发现新版本，现在升级吗？": No.
    ASSERT_FALSE(AnswerBox(Old.processId(), answered, QStringLiteral("Escape")).isEmpty())
        << "no upgrade question\n"
        << home.logText();
    const QString window = WaitForWindow(home);
    ASSERT_FALSE(window.isEmpty());

    const qint64 installedPid = InstallAndRestart(home, window, answered);
    ASSERT_NE(installedPid, 0);
    EXPECT_TRUE(TestEnv::ReadFile(home.installed()) == TestEnv::ReadFile(NextLauncher()));
    ExpectShortcutToInstalled(home);
    QString title;
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const QString& id : WindowsOf(installedPid, QStringLiteral("2099-01-01 00:00:00")))
                title = WindowTitle(id);
            return !title.isEmpty();
        },
        60000))
        << home.logText();
    EXPECT_TRUE(title.startsWith(QStringLiteral("Kestrova_Win64【版本：2099-01-01 00:00:00】")))
        << title.toStdString();
    TerminateAll(home.installed());
}

}  // namespace
