// The data module fixture shared by the suites of the data module: the right client
// library in the data folder, settings pointing at the test server, message boxes answered.
#pragma once

#include "app_globals.h"
#include "app_logger.h"
#include "client_library.h"
#include "dm.h"
#include "msg_box.h"
#include "mysql_test_util.h"
#include "test_env.h"
#include "win_utils.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <vector>

using MysqlTest::WaitFor;

inline QString LibraryFolder() {
    return JoinPath(
        JoinPath(JoinPath(AppDataFolder(), QStringLiteral("dblib")), QStringLiteral("mysql")),
        QString::fromStdString(win_utils::PlatformFolderName()));
}

inline QString LibraryFile() {
    return JoinPath(LibraryFolder(), CarriedClientLibraryFileName());
}

inline QByteArray Embedded() {
    const std::string_view bytes = EmbeddedClientLibrary();
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

// The log lines written since the object was made.
class TLogWatch {
public:
    TLogWatch() : FStart(Logger().content()) {}
    QString NewText() const {
        const QString now = Logger().content();
        return now.startsWith(FStart) ? now.mid(FStart.size()) : now;
    }
    int Count(const QString& text) const { return int(NewText().count(text)); }

private:
    QString FStart;
};

class DataModule : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MASTER_SERVER();
        // Every test starts with the right library in the data folder (or none).
        if (QFileInfo::exists(LibraryFile()) && TestEnv::ReadFile(LibraryFile()) != Embedded())
            QFile::remove(LibraryFile());
        MysqlTest::PointSettingsAtServer();
        MsgBox::SetTestHandler([this](const MsgBox::TShown& shown, QString&) {
            Shown.push_back(shown.text);
            return MsgBox::Answer::Ok;
        });
    }

    void TearDown() override {
        DestroyDataModule();
        MsgBox::SetTestHandler(nullptr);
    }

    // One tick of the keep-alive timer with its check's result handled (or the tick skipped).
    static void KeepAliveRound(TfmDM* dm) {
        dm->tmKeepConnectionTimer();
        dm->AwaitKeepAlive();
        QCoreApplication::processEvents();
    }

    // A new data module, connected through ConnectAsync and with its queued timer requests
    // handled.
    TfmDM* Connected() {
        CreateDataModule();
        fmDM()->ConnectAsync();
        EXPECT_TRUE(WaitFor([] { return !fmDM()->Connecting.load(); }));
        QCoreApplication::processEvents();
        EXPECT_TRUE(fmDM()->MasterDB->Connected());
        return fmDM();
    }

    // Stores a file under the running program's name with the given version.
    void StoreSelf(const QString& version) {
        const QString local =
            TestEnv::NewFolder(QStringLiteral("self")) + QStringLiteral("/self.bin");
        TestEnv::WriteFile(local, QByteArray("program"));
        fmDM()->UploadFile(ExeFileName(), local, version, nullptr, &TestEnv::SigningKey());
    }

    std::vector<QString> Shown;
};
