// Self-install and publishing on the real main window against the real master server: the
// publishing rules of the warehouse package (local newer, equal, older, missing; OK and
// Cancel), the package check before an upload, the upload of the running program, the
// stored test file's deletion, the install's failure rows (the installed files stay as they
// were, nothing half-written is left) and the install's choices, and the comparison of the
// installed place. Boxes are answered through the message-box test hook.
//
// The program runs from a folder of its own (see CMakeLists.txt), where the package beside
// it is this test's alone. The install cases stop before the restart (no desktop folder, or
// an installed program that ends at once): a restart would start this test program again.
#include "app_cfg.h"
#include "app_globals.h"
#include "dm.h"
#include "file_signature.h"
#include "main.h"
#include "mysql_test_util.h"
#include "sqldb_ex.h"
#include "test_env.h"
#include "wf_selfinstall.h"
#include "wh_client.h"
#include "wh_fixture.h"
#include "wh_package.h"
#include "win_utils.h"
#include "zip_fixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QToolButton>

#include <memory>
#include <ostream>
#include <tuple>
#include <vector>

// Texts in failure messages as text.
static void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

const QString PackageName = QString::fromUtf8(WhPackageFileName);
const QString NotNewer = QStringLiteral("本地的仓库软件版本没有更新，不需要上传");
const QString Question = QStringLiteral("确定要上传仓库软件吗？");
const QString Uploaded = QStringLiteral("上传完毕");
const QString SigningKeySetting = QStringLiteral("SIGNING_KEY_FILE");
const QString Installed = QStringLiteral("安装完成，从安装位置重新启动软件");

// One stored part: number, version (null as "<null>") and length.
using TPart = std::tuple<qint64, QString, qint64>;

std::vector<TPart> StoredParts(const QString& fileName) {
    std::vector<TPart> parts;
    InTransaction(fmDM()->MasterDB, [&](TSQLQuery& q) {
        q.SetSQL(
            QStringLiteral("SELECT part_no, file_ver, LENGTH(data) FROM files_data "
                           "WHERE file_name=:file_name ORDER BY part_no"));
        q.ParamByName(QStringLiteral("file_name")).SetString(fileName);
        q.Open();
        for (; !q.Eof(); q.Next())
            parts.emplace_back(
                q.Fields(0).AsLargeInt(),
                q.Fields(1).IsNull() ? QStringLiteral("<null>") : q.Fields(1).AsString(),
                q.Fields(2).AsLargeInt());
        q.Close();
    });
    return parts;
}

// The parts an upload of `size` bytes with `version` makes: full parts of 65535 bytes, the
// last one shorter, the version in part 0 only.
std::vector<TPart> ExpectedParts(qint64 size, const QString& version) {
    std::vector<TPart> parts;
    for (qint64 n = 0; n * 65535 < size; ++n)
        parts.emplace_back(n, n == 0 ? version : QStringLiteral("<null>"),
                           std::min<qint64>(65535, size - n * 65535));
    return parts;
}

// A part stored as it stands, bypassing the upload (a broken file).
void StorePart(const QString& fileName, int partNo, const QString& version,
               const QByteArray& data) {
    InTransaction(fmDM()->MasterDB, [&](TSQLQuery& q) {
        q.SetSQL(
            QStringLiteral("INSERT INTO files_data(file_name, part_no, file_ver, data) "
                           "VALUES(:file_name, :part_no, :file_ver, :data)"));
        q.ParamByName(QStringLiteral("file_name")).SetString(fileName);
        q.ParamByName(QStringLiteral("part_no")).SetInteger(partNo);
        q.ParamByName(QStringLiteral("file_ver")).SetString(version);
        q.ParamByName(QStringLiteral("data")).SetBytes(data);
        q.ExecSQL();
    });
}

// A program stored as the administrator's launcher publishes it: signed.
void StoreProgram(const QString& version, const QByteArray& bytes) {
    const QString path = TestEnv::NewFolder(QStringLiteral("program")) + QStringLiteral("/p");
    TestEnv::WriteFile(path, bytes);
    fmDM()->UploadFile(ExeFileName(), path, version, nullptr, &TestEnv::SigningKey());
}

QString ExeFolder() {
    return QFileInfo(ExeFullPath()).absolutePath();
}
QString LocalPackage() {
    return JoinPath(ExeFolder(), PackageName);
}
QString InstalledProgram() {
    return JoinPath(AppDataFolder(), ExeFileName());
}
QString InstalledPackage() {
    return JoinPath(AppDataFolder(), PackageName);
}
QString Shortcut() {
    return QString::fromStdString(win_utils::GetDesktopFolder()) + QString::fromLatin1(AppTitle) +
           QString::fromStdString(win_utils::ShortcutExtension());
}

// A package the launchers unpack: below "仓库软件/", `size` bytes of content that do not
// compress (stored), so the archive is a little larger than that, with what every
// installation needs (the client program and the batch file).
void WritePackage(const QString& path, qsizetype size,
                  const std::string& entry = "仓库软件/公共文件/a.bin") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    std::vector<zip_fixture::Entry> entries(3);
    entries[0].Name = entry;
    entries[0].NameEncoding = zip_fixture::Entry::Encoding::Utf8;
    entries[0].Data = MysqlTest::Pattern(size, 7).toStdString();
    entries[0].Stored = true;
    entries[1].Name = "仓库软件/公共文件/" + ClientExeFileName().toStdString();
    entries[1].NameEncoding = zip_fixture::Entry::Encoding::Utf8;
    entries[1].Data = "#!/bin/sh\nexit 0\n";
    entries[2].Name = "仓库软件/ocx_dll_5/_regAll.bat";
    entries[2].NameEncoding = zip_fixture::Entry::Encoding::Utf8;
    entries[2].Data = "exit 0\n";
    zip_fixture::Write(QFile::encodeName(path).toStdString(), entries);
}

void RemoveAll(const QString& path) {
    if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink()) {
        QDir(path).removeRecursively();
    } else {
        QFile::remove(path);
    }
}

// Files in the data folder other than the settings, the log and the client library: what an
// install leaves there.
QStringList InstallLeftovers() {
    QStringList names =
        QDir(AppDataFolder())
            .entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    names.removeIf([](const QString& n) {
        return n == QStringLiteral("Kestrova.cfg") || n.endsWith(QStringLiteral(".log")) ||
               n == QStringLiteral("dblib") || n.endsWith(QStringLiteral(".lock"));
    });
    names.sort();
    return names;
}

class Publish : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MASTER_SERVER();
        MysqlTest::PointSettingsAtServer();
        TAppOptions options;
        options.Adm = true;
        SetAppOptions(options);
        CreateDataModule();
        fmDM()->ConnectAsync();
        ASSERT_TRUE(MysqlTest::WaitFor([] { return !fmDM()->Connecting.load(); }));
        ASSERT_TRUE(fmDM()->MasterDB->Connected());
        DeleteStored();
        Clean();
        // What the administrator chose once: the build folder's publishing key.
        AppConfig().SetValue(SigningKeySetting, TestEnv::SigningKeyFile());
        Desktop = qEnvironmentVariable("XDG_DESKTOP_DIR");
        QDir().mkpath(Desktop);
    }

    void TearDown() override {
        Window.reset();
        qputenv("XDG_DESKTOP_DIR", Desktop.toUtf8());
        if (fmDM()) {
            fmDM()->WaitForConnect();
            if (fmDM()->MasterDB->Connected()) DeleteStored();
        }
        AppConfig().SetValue(SigningKeySetting, QString());
        DestroyDataModule();
        Clean();
        SetAppOptions(TAppOptions{});
        WhTest::ProcessEventsFor(50);
    }

    static void DeleteStored() {
        for (const QString& name : {ExeFileName(), PackageName}) {
            fmDM()->DeleteStoredFile(name);
            fmDM()->DeleteStoredFile(Signature::SignatureFileName(name));
        }
    }

    void Clean() {
        RemoveAll(LocalPackage());
        for (const QString& name : InstallLeftovers()) RemoveAll(JoinPath(AppDataFolder(), name));
        RemoveAll(Shortcut());
    }

    TfmMain& NewWindow() {
        Window = std::make_unique<TfmMain>();
        return *Window;
    }

    // The install's steps after the copies fail for want of a shortcut (a folder stands in
    // its place): the restart that would start this program again is never reached.
    static void ShortcutPlaceTaken() { QDir().mkpath(Shortcut() + QStringLiteral("/taken")); }

    QString Desktop;
    WhTest::TDialogs Dialogs;
    std::unique_ptr<TfmMain> Window;
};

// ---- publishing the package ---------------------------------------------------------

TEST_F(Publish, PackageRulesOfLocalAgainstStoredVersion) {
    const QString stored = QStringLiteral("2023-06-07 16:24:50");
    struct Case {
        const char* label;
        QString local;  // "" for no local package
        bool storedBefore;
        MsgBox::Answer answer;
        bool asks;
        bool uploads;
    } cases[] = {
        {"local newer, Cancel", QStringLiteral("2023-06-07 16:24:52"), true, MsgBox::Answer::Cancel,
         true, false},
        {"local newer, OK", QStringLiteral("2023-06-07 16:24:52"), true, MsgBox::Answer::Ok, true,
         true},
        {"nothing stored, OK", QStringLiteral("2020-01-01 00:00:00"), false, MsgBox::Answer::Ok,
         true, true},
        {"equal", stored, true, MsgBox::Answer::Ok, false, false},
        {"local older", QStringLiteral("2023-06-07 16:24:48"), true, MsgBox::Answer::Ok, false,
         false},
        {"local missing", QString(), true, MsgBox::Answer::Ok, false, false},
        {"local missing, nothing stored", QString(), false, MsgBox::Answer::Ok, false, false},
    };
    const QString storedSource =
        TestEnv::NewFolder(QStringLiteral("stored")) + QStringLiteral("/p.zip");
    WritePackage(storedSource, 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fmDM()->DeleteStoredFile(PackageName);
        if (c.storedBefore)
            fmDM()->UploadFile(PackageName, storedSource, stored, nullptr, &TestEnv::SigningKey());
        const std::vector<TPart> before = StoredParts(PackageName);
        RemoveAll(LocalPackage());
        if (!c.local.isEmpty()) {
            WritePackage(LocalPackage(), 140000);  // three parts
            SetFileVersion(LocalPackage(), c.local);
            ASSERT_EQ(GetLocalFileVersion(LocalPackage()), c.local);
        }
        TfmMain& w = NewWindow();
        EXPECT_EQ(!w.sbtUploadWhSoftware->isHidden(), !c.local.isEmpty());
        Dialogs.Shown.clear();
        Dialogs.Replies = {{c.answer, {}}};
        w.sbtUploadWhSoftware->click();
        const QStringList texts = Dialogs.Texts();
        EXPECT_EQ(texts.contains(Question), c.asks) << texts.join(u'|').toStdString();
        if (c.asks) {
            const auto& shown = Dialogs.Shown.front();
            EXPECT_EQ(shown.kind, MsgBox::Kind::Confirmation);
            EXPECT_EQ(shown.buttons, MsgBox::Buttons::OkCancel);
        }
        EXPECT_EQ(texts.contains(NotNewer), !c.asks) << texts.join(u'|').toStdString();
        EXPECT_EQ(texts.contains(Uploaded), c.uploads) << texts.join(u'|').toStdString();
        if (c.uploads) {
            EXPECT_EQ(StoredParts(PackageName),
                      ExpectedParts(QFileInfo(LocalPackage()).size(), c.local));
            // A second click finds nothing newer and asks nothing.
            Dialogs.Shown.clear();
            w.sbtUploadWhSoftware->click();
            EXPECT_EQ(Dialogs.Texts(), QStringList{NotNewer});
        } else {
            EXPECT_EQ(StoredParts(PackageName), before);
        }
        // The progress display has ended.
        EXPECT_EQ(w.ProgressBar1->value(), 0);
    }
}

// A package that the launchers would refuse to unpack is refused before anything is asked
// or stored, with the entry named.
TEST_F(Publish, PackageTheLaunchersWouldRefuseIsNotUploaded) {
    struct Case {
        const char* label;
        std::string entry;
    } cases[] = {
        {"outside the package folder", "其他/a.bin"},
        {"a parent part", "仓库软件/../a.bin"},
        {"a device name", "仓库软件/公共文件/NUL.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WritePackage(LocalPackage(), 100, c.entry);
        SetFileVersion(LocalPackage(), QStringLiteral("2023-06-07 16:24:52"));
        TfmMain& w = NewWindow();
        Dialogs.Shown.clear();
        Dialogs.Replies = {{MsgBox::Answer::Ok, {}}};
        w.sbtUploadWhSoftware->click();
        EXPECT_EQ(Dialogs.Texts(), QStringList{QStringLiteral("软件包中的文件名不安全：") +
                                               QString::fromStdString(c.entry)});
        EXPECT_TRUE(StoredParts(PackageName).empty());
    }
}

// ---- publishing the program ---------------------------------------------------------

TEST_F(Publish, RunningProgramIsStoredUnderItsNameWithItsVersion) {
    TfmMain& w = NewWindow();
    EXPECT_FALSE(w.sbtUploadSelf->isHidden());
    // Whatever was stored goes, without a question.
    StorePart(ExeFileName(), 0, QStringLiteral("2099-01-01 00:00:00"), QByteArray("newer"));
    w.sbtUploadSelf->click();
    EXPECT_EQ(Dialogs.Texts(), QStringList{Uploaded});
    EXPECT_EQ(StoredParts(ExeFileName()),
              ExpectedParts(QFileInfo(ExeFullPath()).size(), QString::fromLatin1(AppVersion)));
    EXPECT_EQ(fmDM()->GetSelfVersion(), QString::fromLatin1(AppVersion));
    // Signed: the launchers accept what was stored.
    QString version;
    const QString copy = TestEnv::NewFolder(QStringLiteral("dl")) + QStringLiteral("/self");
    EXPECT_NO_THROW(fmDM()->DownloadTrustedFile(ExeFileName(), copy, version, nullptr));
    EXPECT_EQ(TestEnv::ReadFile(copy), TestEnv::ReadFile(ExeFullPath()));

    // The hidden button's handler deletes it again, silently, with its signature.
    EXPECT_TRUE(w.sbtDelTestFileOnServer->isHidden());
    Dialogs.Shown.clear();
    w.sbtDelTestFileOnServerClick();
    EXPECT_TRUE(Dialogs.Texts().isEmpty());
    EXPECT_TRUE(StoredParts(ExeFileName()).empty());
    EXPECT_TRUE(StoredParts(Signature::SignatureFileName(ExeFileName())).empty());
}

// The key file is asked for when the setting has none or one that is not the trusted key;
// only its path is kept. A cancelled choice publishes nothing.
TEST_F(Publish, ThePublishingKeyIsAskedForUntilATrustedOneIsChosen) {
    const QString otherKey =
        TestEnv::NewFolder(QStringLiteral("keys")) + QStringLiteral("/other.key");
    QString error;
    ASSERT_TRUE(Signature::TSigningKey::Generate().WriteFile(otherKey, error))
        << error.toStdString();
    const QString notAKey =
        TestEnv::NewFolder(QStringLiteral("keys")) + QStringLiteral("/text.key");
    TestEnv::WriteFile(notAKey, QByteArray("Kestrova signing key 1\r\npublic: x\r\n"));
    const QString wrongKey = QStringLiteral("密钥文件中的密钥不是本程序信任的发布密钥：");

    struct TCase {
        const char* name;
        QString setting;
        QStringList choices;  // files chosen in the dialogs shown, in order; "" cancels
        bool uploads;
        QStringList boxes;
    } cases[] = {
        {"no key file set: the chosen one is kept",
         QString(),
         {TestEnv::SigningKeyFile()},
         true,
         {Uploaded}},
        {"no key file set: cancelled", QString(), {QString()}, false, {}},
        {"another key set: refused, then the trusted one chosen",
         otherKey,
         {notAKey, TestEnv::SigningKeyFile()},
         true,
         {wrongKey + otherKey, QStringLiteral("不是签名密钥文件：") + notAKey, Uploaded}},
        {"a key file that is gone: cancelled",
         TestEnv::Root() + QStringLiteral("/gone.key"),
         {QString()},
         false,
         {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteStored();
        AppConfig().SetValue(SigningKeySetting, c.setting);
        TfmMain& w = NewWindow();
        Dialogs.Shown.clear();
        QStringList choices = c.choices;
        int dialogs = 0;
        QPointer<QFileDialog> handled;
        int waited = 0;
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible()) return;
            if (dialog == handled) {
                // A dialog that stays open after its answer is closed instead of waited for.
                if (++waited > 100) dialog->reject();
                return;
            }
            handled = dialog;
            waited = 0;
            ++dialogs;
            // A dialog more than expected is cancelled (and counted).
            const QString file = choices.isEmpty() ? QString() : choices.takeFirst();
            if (file.isEmpty()) {
                dialog->reject();
                return;
            }
            // As a user does: the name typed into the dialog's file name field, then Open.
            auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(edit, nullptr);
            edit->setText(file);
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        });
        answer.start(20);
        w.sbtUploadSelf->click();
        answer.stop();
        EXPECT_EQ(dialogs, c.choices.size());
        QStringList texts = Dialogs.Texts();
        for (QString& t : texts)
            if (t.startsWith(QStringLiteral("无法读取密钥文件："))) t.clear();
        texts.removeAll(QString());
        EXPECT_EQ(texts, c.boxes);
        EXPECT_EQ(StoredParts(ExeFileName()).empty(), !c.uploads);
        EXPECT_EQ(StoredParts(Signature::SignatureFileName(ExeFileName())).empty(), !c.uploads);
        // Only the path of a key that was used is kept, never the key.
        const QString kept = AppConfig().GetValue(SigningKeySetting);
        EXPECT_EQ(QDir::fromNativeSeparators(kept),
                  c.uploads ? TestEnv::SigningKeyFile() : c.setting);
        EXPECT_FALSE(TestEnv::ReadFile(AppConfig().FileName).contains("secret:"));
        Window.reset();
    }
}

// ---- installing -------------------------------------------------------------------------

// What an install puts in place and leaves as it was. Every row stops before the restart.
TEST_F(Publish, InstallPutsOnlyWholeFilesInPlace) {
    const QByteArray oldInstalled = "the launcher installed before";
    const QByteArray oldPackage = "the package installed before";
    const QString storedPackageVersion = QStringLiteral("2023-06-07 16:24:50");
    // Installed, but the shortcut could not follow: said so.
    const QString NoShortcut = QStringLiteral("软件已经安装到");
    enum class Stored { Nothing, Older, Newer, NewerBroken, NewerTampered };
    enum class Target { Absent, OldFile, Folder };
    struct Case {
        const char* label;
        Stored program;
        Target installed;
        QString localPackage;  // version; "" for none
        Target installedPackage;
        // expected
        QString error;             // start of the error shown
        QByteArray program_after;  // "<running>" for the running file, "<folder>" for a folder
        QByteArray package_after;  // "<local>" for the local package, "<folder>", "" for none
    } cases[] = {
        {"nothing stored",
         Stored::Nothing,
         Target::Absent,
         {},
         Target::Absent,
         NoShortcut,
         "<running>",
         ""},
        {"older stored, installed file replaced",
         Stored::Older,
         Target::OldFile,
         {},
         Target::Absent,
         NoShortcut,
         "<running>",
         ""},
        {"newer stored",
         Stored::Newer,
         Target::OldFile,
         {},
         Target::Absent,
         NoShortcut,
         "#!/bin/sh\nexit 3\n",
         ""},
        {"newer stored, broken midway",
         Stored::NewerBroken,
         Target::OldFile,
         {},
         Target::OldFile,
         QStringLiteral("下载的文件不完整"),
         oldInstalled,
         oldPackage},
        // Refused before it replaces anything: the stored program is not what was signed.
        {"newer stored, not what was signed",
         Stored::NewerTampered,
         Target::OldFile,
         {},
         Target::OldFile,
         QStringLiteral("服务器上的文件签名不正确，不能使用："),
         oldInstalled,
         oldPackage},
        {"copy fails",
         Stored::Nothing,
         Target::Folder,
         {},
         Target::Absent,
         QStringLiteral("复制文件失败，没能完成安装！"),
         "<folder>",
         ""},
        {"package newer than stored", Stored::Nothing, Target::Absent,
         QStringLiteral("2023-06-07 16:24:52"), Target::OldFile, NoShortcut, "<running>",
         "<local>"},
        {"package as new as stored", Stored::Nothing, Target::Absent, storedPackageVersion,
         Target::Absent, NoShortcut, "<running>", "<local>"},
        {"package older than stored", Stored::Nothing, Target::Absent,
         QStringLiteral("2023-06-07 16:24:48"), Target::OldFile, NoShortcut, "<running>",
         oldPackage},
        // Not reported: the install goes on and the installed package stays as it was.
        {"package copy fails", Stored::Nothing, Target::Absent,
         QStringLiteral("2023-06-07 16:24:52"), Target::Folder, NoShortcut, "<running>",
         "<folder>"},
    };
    const QString storedPackage =
        TestEnv::NewFolder(QStringLiteral("stored")) + QStringLiteral("/p.zip");
    WritePackage(storedPackage, 1000);
    const QByteArray running = TestEnv::ReadFile(ExeFullPath());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Clean();
        ShortcutPlaceTaken();
        fmDM()->DeleteStoredFile(ExeFileName());
        fmDM()->UploadFile(PackageName, storedPackage, storedPackageVersion, nullptr,
                           &TestEnv::SigningKey());
        const QString newer = QStringLiteral("2099-01-01 00:00:00");
        switch (c.program) {
            case Stored::Nothing:
                break;
            case Stored::Older:
                StorePart(ExeFileName(), 0, QStringLiteral("2000-01-01 00:00:00"), "older");
                break;
            case Stored::Newer:
                StoreProgram(newer, "#!/bin/sh\nexit 3\n");
                break;
            case Stored::NewerTampered:
                StoreProgram(newer, "#!/bin/sh\nexit 3\n");
                fmDM()->DeleteStoredFile(ExeFileName());
                StorePart(ExeFileName(), 0, newer, "#!/bin/sh\nexit 4\n");
                break;
            case Stored::NewerBroken:
                // A full first part, then a gap: the download fails after writing it.
                StorePart(ExeFileName(), 0, newer, MysqlTest::Pattern(65535));
                StorePart(ExeFileName(), 2, QString(), "rest");
                break;
        }
        auto place = [](Target t, const QString& path, const QByteArray& bytes) {
            if (t == Target::OldFile) TestEnv::WriteFile(path, bytes);
            if (t == Target::Folder) QDir().mkpath(path);
        };
        place(c.installed, InstalledProgram(), oldInstalled);
        place(c.installedPackage, InstalledPackage(), oldPackage);
        if (!c.localPackage.isEmpty()) {
            WritePackage(LocalPackage(), 5000);
            SetFileVersion(LocalPackage(), c.localPackage);
        }

        TfmMain& w = NewWindow();
        Dialogs.Shown.clear();
        w.sbtInstallSelf->click();
        // Only the error: no success message, no restart.
        ASSERT_EQ(Dialogs.Shown.size(), 1u) << Dialogs.Texts().join(u'|').toStdString();
        EXPECT_EQ(Dialogs.Shown.front().kind, MsgBox::Kind::Error);
        EXPECT_TRUE(Dialogs.Shown.front().text.startsWith(c.error))
            << Dialogs.Shown.front().text.toStdString();

        auto expectPlace = [](const QString& path, const QByteArray& expected) {
            if (expected == "<folder>") {
                EXPECT_TRUE(QFileInfo(path).isDir());
            } else if (expected.isEmpty()) {
                EXPECT_FALSE(QFileInfo::exists(path));
            } else {
                EXPECT_EQ(TestEnv::ReadFile(path), expected);
            }
        };
        if (c.program_after == "<running>") {
            EXPECT_TRUE(TestEnv::ReadFile(InstalledProgram()) == running);
        } else {
            expectPlace(InstalledProgram(), c.program_after);
        }
        if (QFileInfo(InstalledProgram()).isFile() && c.program_after != oldInstalled) {
            EXPECT_TRUE(QFileInfo(InstalledProgram()).isExecutable());
        }
        if (c.package_after == "<local>") {
            EXPECT_EQ(TestEnv::ReadFile(InstalledPackage()), TestEnv::ReadFile(LocalPackage()));
            EXPECT_EQ(GetLocalFileVersion(InstalledPackage()), c.localPackage);
        } else {
            expectPlace(InstalledPackage(), c.package_after);
        }
        // Nothing half-written is left beside them.
        QStringList expected;
        if (QFileInfo::exists(InstalledProgram())) expected << ExeFileName();
        if (QFileInfo::exists(InstalledPackage())) expected << PackageName;
        expected.sort();
        EXPECT_EQ(InstallLeftovers(), expected);
        Window.reset();
    }
}

// Where the shortcut goes: the desktop folder of the XDG user directories, made when it is
// missing; one that cannot be made stops the install before anything is copied.
TEST_F(Publish, InstallFindsOrMakesTheDesktopFolder) {
    const QString home = qEnvironmentVariable("HOME");
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    struct Case {
        const char* label;
        QString variable;     // XDG_DESKTOP_DIR, "" for unset
        QByteArray userDirs;  // the content of user-dirs.dirs, "" for none
        QString desktop;      // where the shortcut is expected; "" when the install stops
    };
    const QString root = TestEnv::NewFolder(QStringLiteral("desktops"));
    TestEnv::WriteFile(root + QStringLiteral("/a-file"), "x");
    const std::vector<Case> cases = {
        {"no desktop folder yet",
         root + QStringLiteral("/new/Desktop"),
         {},
         root + QStringLiteral("/new/Desktop")},
        {"from user-dirs.dirs",
         {},
         "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n",
         home + QStringLiteral("/桌面")},
        {"neither: ~/Desktop", {}, {}, home + QStringLiteral("/Desktop")},
        {"cannot be made", root + QStringLiteral("/a-file/Desktop"), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Clean();
        fmDM()->DeleteStoredFile(ExeFileName());
        // The restart of the installed program fails at once: nothing of the test runs again.
        StoreProgram(QStringLiteral("2099-01-01 00:00:00"), "#!/bin/sh\nexit 3\n");
        const QString userDirs = TestEnv::NewFolder(QStringLiteral("config"));
        if (!c.userDirs.isEmpty())
            TestEnv::WriteFile(userDirs + QStringLiteral("/user-dirs.dirs"), c.userDirs);
        qputenv("XDG_CONFIG_HOME", userDirs.toUtf8());
        if (c.variable.isEmpty())
            qunsetenv("XDG_DESKTOP_DIR");
        else
            qputenv("XDG_DESKTOP_DIR", c.variable.toUtf8());
        QDir(home + QStringLiteral("/桌面")).removeRecursively();

        TfmMain& w = NewWindow();
        Dialogs.Shown.clear();
        w.sbtInstallSelf->click();
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
        qputenv("XDG_DESKTOP_DIR", Desktop.toUtf8());
        if (c.desktop.isEmpty()) {
            ASSERT_EQ(Dialogs.Shown.size(), 1u) << Dialogs.Texts().join(u'|').toStdString();
            EXPECT_TRUE(Dialogs.Shown[0].text.startsWith(QStringLiteral("桌面文件夹不能使用")))
                << Dialogs.Shown[0].text.toStdString();
            EXPECT_FALSE(QFileInfo::exists(InstalledProgram()));
        } else {
            ASSERT_EQ(Dialogs.Shown.size(), 2u) << Dialogs.Texts().join(u'|').toStdString();
            EXPECT_EQ(Dialogs.Shown[0].text, Installed);
            std::string target, arguments;
            ASSERT_TRUE(
                win_utils::ReadShortcut((c.desktop + QStringLiteral("/Kestrova") +
                                         QString::fromStdString(win_utils::ShortcutExtension()))
                                            .toStdString(),
                                        target, arguments));
            EXPECT_EQ(QString::fromStdString(target), InstalledProgram());
        }
        Window.reset();
    }
    QDir(home + QStringLiteral("/桌面")).removeRecursively();
}

// With the shortcut made, the settings are written before the installed program starts; an
// installed program that cannot run is an error, and the window stays.
TEST_F(Publish, InstallSavesTheSettingsAndMakesTheShortcutBeforeTheRestart) {
    StoreProgram(QStringLiteral("2099-01-01 00:00:00"), "#!/bin/sh\nexit 3\n");
    TestEnv::WriteFile(Shortcut(), "an old shortcut");
    AppConfig().SetValue(QStringLiteral("FIXED_WH"), QStringLiteral("芦山仓库"));
    ASSERT_TRUE(AppConfig().Modified);
    TfmMain& w = NewWindow();
    w.sbtInstallSelf->click();
    ASSERT_EQ(Dialogs.Shown.size(), 2u) << Dialogs.Texts().join(u'|').toStdString();
    EXPECT_EQ(Dialogs.Shown[0].kind, MsgBox::Kind::Plain);
    EXPECT_EQ(Dialogs.Shown[0].text, Installed);
    EXPECT_EQ(Dialogs.Shown[1].kind, MsgBox::Kind::Error);
    EXPECT_EQ(Dialogs.Shown[1].text, QStringLiteral("启动安装的软件失败：错误代码[0x00000003]"));

    std::string target, arguments;
    ASSERT_TRUE(win_utils::ReadShortcut(Shortcut().toStdString(), target, arguments));
    EXPECT_EQ(QString::fromStdString(target), InstalledProgram());
    EXPECT_EQ(arguments, "");
    EXPECT_FALSE(AppConfig().Modified);
    EXPECT_TRUE(TestEnv::ReadFile(AppConfig().FileName)
                    .contains("FIXED_WH=" + QStringLiteral("芦山仓库").toUtf8()));
    AppConfig().SetValue(QStringLiteral("FIXED_WH"), QString());
}

// The installed place: the same file reached by another spelling is the same place.
TEST(InstalledPlace, ComparedAsCanonicalPaths) {
    const QString root = TestEnv::NewFolder(QStringLiteral("place"));
    TestEnv::WriteFile(root + QStringLiteral("/数据 文件夹/kestrova"), "x");
    TestEnv::WriteFile(root + QStringLiteral("/other/kestrova"), "x");
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/数据 文件夹"), root + QStringLiteral("/link")));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/数据 文件夹/kestrova"),
                            root + QStringLiteral("/other/file-link")));
    struct Case {
        const char* label;
        QString a, b;
        bool same;
    } cases[] = {
        {"same text", root + QStringLiteral("/数据 文件夹/kestrova"),
         root + QStringLiteral("/数据 文件夹/kestrova"), true},
        {"through a linked folder", root + QStringLiteral("/link/kestrova"),
         root + QStringLiteral("/数据 文件夹/kestrova"), true},
        {"a linked file", root + QStringLiteral("/other/file-link"),
         root + QStringLiteral("/数据 文件夹/kestrova"), true},
        {"dot parts", root + QStringLiteral("/other/../数据 文件夹/./kestrova"),
         root + QStringLiteral("/数据 文件夹/kestrova"), true},
        {"folders, one with a trailing separator", root + QStringLiteral("/link/"),
         root + QStringLiteral("/数据 文件夹"), true},
        {"another file of the same name", root + QStringLiteral("/other/kestrova"),
         root + QStringLiteral("/数据 文件夹/kestrova"), false},
        {"missing, same text", root + QStringLiteral("/none/kestrova"),
         root + QStringLiteral("/none/kestrova"), true},
        {"missing, another", root + QStringLiteral("/none/kestrova"),
         root + QStringLiteral("/数据 文件夹/kestrova"), false},
        {"case differs", root + QStringLiteral("/数据 文件夹/KESTROVA"),
         root + QStringLiteral("/数据 文件夹/kestrova"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SameFileSystemPlace(c.a, c.b), c.same);
        EXPECT_EQ(SameFileSystemPlace(c.b, c.a), c.same);
    }
}

}  // namespace
