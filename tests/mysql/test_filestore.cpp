// The software file store against the real server: the parts, the version in part 0, the
// progress texts, and what happens when something goes wrong.
#include "app_error.h"
#include "dm_fixture.h"
#include "file_signature.h"
#include "tcp_relay.h"

#include <gtest/gtest.h>
#include <QCursor>
#include <QDateTime>
#include <QGuiApplication>
#include <QUuid>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace {

using TProgress = std::vector<std::pair<QString, int>>;

const QString kUp = QStringLiteral("正在上传：%3d%%");
const QString kDown = QStringLiteral("正在下载：%3d%%");

class FileStore : public DataModule {
protected:
    void SetUp() override {
        DataModule::SetUp();
        if (HasFatalFailure()) return;
        Dm = Connected();
        Name = MasterServer::UniqueName(QStringLiteral("仓库软件")) + QStringLiteral(".zip");
        Folder = TestEnv::NewFolder(QStringLiteral("store"));
    }
    void TearDown() override {
        if (!Name.isEmpty())
            MasterServer::AdminSql(
                QStringLiteral("DELETE FROM files_data WHERE file_name='%1';").arg(Name));
        DataModule::TearDown();
    }

    QString Local(const QString& name) const { return Folder + QLatin1Char('/') + name; }

    TProgressEvent Recorder(TProgress& progress) {
        return [&progress](const QString& format, int percent) {
            progress.emplace_back(format, percent);
        };
    }

    // part_no, LENGTH(data) and file_ver ("NULL" for NULL) of every stored part.
    QString StoredParts() {
        return MasterServer::AdminSql(
            QStringLiteral("SELECT part_no, IFNULL(LENGTH(data),'NULL'), IFNULL(file_ver,'NULL') "
                           "FROM files_data WHERE file_name='%1' ORDER BY part_no;")
                .arg(Name));
    }

    void Upload(const QByteArray& bytes, const QString& version, TProgress* progress = nullptr) {
        const QString path = Local(QStringLiteral("up.bin"));
        TestEnv::WriteFile(path, bytes);
        TProgress ignored;
        Dm->UploadFile(Name, path, version, Recorder(progress ? *progress : ignored));
    }

    QByteArray Download(QString& version, TProgress* progress = nullptr) {
        const QString path = Local(QStringLiteral("down.bin"));
        TProgress ignored;
        Dm->DownloadFile(Name, path, version, Recorder(progress ? *progress : ignored));
        return TestEnv::ReadFile(path);
    }

    void ExpectUsable() {
        EXPECT_FALSE(Dm->MasterDBDefaultTrans->Active());
        EXPECT_NO_THROW(Dm->GetFileVersion(Name));
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    }

    TfmDM* Dm = nullptr;
    QString Name;
    QString Folder;
};

TEST_F(FileStore, FilesAreCutIntoPartsOf65535BytesWithTheVersionInPartZero) {
    const qsizetype P = 65535;
    const qsizetype sizes[] = {1, P - 1, P, P + 1, 3 * P, 3 * P + 1};
    const QString version = QStringLiteral("2023-06-07 16:24:53");
    for (qsizetype size : sizes) {
        SCOPED_TRACE(size);
        const QByteArray bytes = MysqlTest::Pattern(size, int(size % 97));
        TProgress up;
        Upload(bytes, version, &up);

        const qsizetype parts = (size + P - 1) / P;
        QString expected;
        TProgress expectedUp{{kUp, 0}};
        for (qsizetype i = 0; i < parts; ++i) {
            const qsizetype length = std::min(P, size - i * P);
            expected += QStringLiteral("%1\t%2\t%3\n")
                            .arg(i)
                            .arg(length)
                            .arg(i == 0 ? version : QStringLiteral("NULL"));
            expectedUp.emplace_back(kUp, int(double(i * P + length + 1) / double(size) * 100.0));
        }
        EXPECT_EQ(StoredParts(), expected);
        EXPECT_EQ(up, expectedUp);
        EXPECT_GE(up.back().second, 100);
        EXPECT_EQ(Dm->GetFileVersion(Name), version);

        TProgress down;
        QString got;
        EXPECT_EQ(Download(got, &down), bytes);
        EXPECT_EQ(got, version);
        TProgress expectedDown{{kDown, 0}};
        for (qsizetype i = 0; i < parts; ++i)
            expectedDown.emplace_back(kDown, int(std::min(size, (i + 1) * P) * 100 / size));
        EXPECT_EQ(down, expectedDown);
        EXPECT_EQ(down.back().second, 100);
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    }
}

// Over a slow link every round trip counts: the download's statement goes to the server
// with its value in one request, without a prepare of its own.
TEST_F(FileStore, ADownloadSendsItsStatementWithoutAPrepare) {
    auto prepared = [&] {
        Dm->MasterDB->StartTransaction();
        std::unique_ptr<TSQLQuery> q(NewQuery(Dm->MasterDB));
        q->Direct = true;  // prepares nothing itself
        q->SetSQL(QStringLiteral("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'"));
        q->Open();
        const std::int64_t count = q->Fields(1).AsLargeInt();
        q.reset();
        CommitConn(Dm->MasterDB);
        return count;
    };
    const QByteArray original = MysqlTest::Pattern(2 * 65535 + 7, 8);
    Upload(original, QStringLiteral("2023-08-08 08:08:08"));
    const std::int64_t before = prepared();
    QString version;
    EXPECT_EQ(Download(version), original);
    EXPECT_EQ(version, QStringLiteral("2023-08-08 08:08:08"));
    EXPECT_EQ(prepared() - before, 0);
}

TEST_F(FileStore, AnEmptyFileDeletesTheStoredOneAndStoresNothing) {
    Upload(MysqlTest::Pattern(70000), QStringLiteral("2023-01-01 00:00:00"));
    TProgress up;
    Upload(QByteArray(), QStringLiteral("2024-01-01 00:00:00"), &up);
    EXPECT_EQ(StoredParts(), QString());
    EXPECT_EQ(up, (TProgress{{kUp, 0}}));
    EXPECT_EQ(Dm->GetFileVersion(Name), QString());
}

TEST_F(FileStore, AnUploadReplacesAllPartsAtOnce) {
    Upload(MysqlTest::Pattern(3 * 65535), QStringLiteral("2023-01-01 00:00:00"));
    Upload(QByteArray("small"), QStringLiteral("2023-02-02 00:00:00"));
    EXPECT_EQ(StoredParts(), QStringLiteral("0\t5\t2023-02-02 00:00:00\n"));
}

TEST_F(FileStore, VersionTextsAreKeptExactly) {
    for (const QString& version :
         {QStringLiteral("it's 版本 \\ 1"), QStringLiteral("not a date"), QString()}) {
        SCOPED_TRACE(version.toStdString());
        Upload(QByteArray("x"), version);
        EXPECT_EQ(Dm->GetFileVersion(Name), version);
        QString got;
        Download(got);
        EXPECT_EQ(got, version);
    }
}

TEST_F(FileStore, AFileNotStoredGivesAnEmptyFileAndNoVersion) {
    TestEnv::WriteFile(Local(QStringLiteral("down.bin")), QByteArray("old content"));
    TProgress down;
    QString version = QStringLiteral("stale");
    EXPECT_EQ(Download(version, &down), QByteArray());
    EXPECT_TRUE(QFileInfo::exists(Local(QStringLiteral("down.bin"))));
    EXPECT_EQ(version, QString());
    EXPECT_EQ(down, (TProgress{{kDown, 0}}));
    EXPECT_EQ(Dm->GetFileVersion(Name), QString());
}

TEST_F(FileStore, MissingOrShortPartsAreErrors) {
    struct {
        const char* name;
        const char* rows;   // VALUES for (file_name, part_no, file_ver, data); %1 is the name
        qsizetype written;  // bytes in the local file when the error comes
    } cases[] = {
        {"gap after part 1",
         "('%1',0,'v',REPEAT('a',65535)),('%1',1,NULL,REPEAT('b',65535)),('%1',3,NULL,'c')",
         2 * 65535},
        {"part 0 missing", "('%1',1,'v',REPEAT('a',65535)),('%1',2,NULL,'c')", 0},
        {"short part before the last",
         "('%1',0,'v',REPEAT('a',100)),('%1',1,NULL,REPEAT('b',65535))", 100},
        {"NULL part before the last",
         "('%1',0,'v',REPEAT('a',65535)),('%1',1,NULL,NULL),('%1',2,NULL,'z')", 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MasterServer::AdminSql(QStringLiteral("DELETE FROM files_data WHERE file_name='%1';"
                                              "INSERT INTO files_data VALUES %2;")
                                   .arg(Name, QString::fromUtf8(c.rows).arg(Name)));
        QString version;
        try {
            Download(version);
            FAIL() << "an incomplete file was taken as complete";
        } catch (const EAppError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("下载的文件不完整：") + Name);
        }
        EXPECT_EQ(TestEnv::ReadFile(Local(QStringLiteral("down.bin"))).size(), c.written);
        ExpectUsable();
    }
}

TEST_F(FileStore, AStoredTotalOfZeroWithAPartGivesSanePercentages) {
    for (const char* data : {"''", "NULL"}) {
        SCOPED_TRACE(data);
        MasterServer::AdminSql(QStringLiteral("DELETE FROM files_data WHERE file_name='%1';"
                                              "INSERT INTO files_data VALUES('%1', 0, 'v0', %2);")
                                   .arg(Name, QString::fromLatin1(data)));
        TProgress down;
        QString version;
        EXPECT_EQ(Download(version, &down), QByteArray());
        EXPECT_EQ(version, QStringLiteral("v0"));
        EXPECT_EQ(down, (TProgress{{kDown, 0}, {kDown, 100}}));
    }
}

TEST_F(FileStore, NullsInEveryColumnReadAsNothing) {
    MasterServer::AdminSql(
        QStringLiteral("INSERT INTO files_data VALUES('%1', 0, NULL, NULL);").arg(Name));
    EXPECT_EQ(Dm->GetFileVersion(Name), QString());
    QString version = QStringLiteral("x");
    EXPECT_EQ(Download(version), QByteArray());
    EXPECT_EQ(version, QString());
}

TEST_F(FileStore, DeleteRemovesEveryPart) {
    Upload(MysqlTest::Pattern(2 * 65535 + 3), QStringLiteral("v"));
    Dm->DeleteStoredFile(Name);
    EXPECT_EQ(StoredParts(), QString());
    EXPECT_EQ(Dm->GetFileVersion(Name), QString());
    EXPECT_NO_THROW(Dm->DeleteStoredFile(Name));  // nothing to delete is fine
    ExpectUsable();
}

TEST_F(FileStore, AFailedUploadLeavesTheStoredFileAsItWas) {
    const QByteArray original = MysqlTest::Pattern(2 * 65535 + 10, 4);
    Upload(original, QStringLiteral("2023-01-01 00:00:00"));
    const QString stored = StoredParts();

    // The server refuses the statement (the version does not fit its column).
    EXPECT_THROW(Upload(QByteArray("new"), QString(60, QLatin1Char('9'))), EDatabaseError);
    EXPECT_EQ(StoredParts(), stored);
    ExpectUsable();

    // The local file is missing.
    try {
        Dm->UploadFile(Name, Local(QStringLiteral("missing.bin")), QStringLiteral("v"), nullptr);
        FAIL() << "uploaded a missing file";
    } catch (const EAppError& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("无法打开文件：")));
    }
    EXPECT_EQ(StoredParts(), stored);
    ExpectUsable();

    // The local file ends before its size said: reading gives no bytes and the upload ends.
    const QString path = Local(QStringLiteral("shrinking.bin"));
    TestEnv::WriteFile(path, MysqlTest::Pattern(3 * 65535));
    TProgress up;
    try {
        Dm->UploadFile(Name, path, QStringLiteral("2030-01-01 00:00:00"),
                       [&](const QString& f, int p) {
                           up.emplace_back(f, p);
                           if (up.size() == 2) QFile::resize(path, 65535 + 10);
                       });
        FAIL() << "a shrinking file was stored";
    } catch (const EAppError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("读取文件出错：") + path);
    }
    EXPECT_EQ(up.size(), 3u);
    EXPECT_EQ(StoredParts(), stored);
    ExpectUsable();
    QString version;
    EXPECT_EQ(Download(version), original);
}

TEST_F(FileStore, ALocalFileThatCannotBeWrittenEndsTheDownloadCleanly) {
    Upload(QByteArray("data"), QStringLiteral("v"));
    QString version;
    try {
        Dm->DownloadFile(Name, Folder + QStringLiteral("/no/such/folder/x.bin"), version, nullptr);
        FAIL() << "downloaded into a missing folder";
    } catch (const EAppError& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("无法创建文件：")));
    }
    ExpectUsable();
}

TEST_F(FileStore, AConnectionCutMidStreamIsAnErrorAndTheNextOperationWorks) {
    // More than the socket buffers between server and client hold, so the cut after the
    // first part comes while the server is still sending.
    const QByteArray original = MysqlTest::Pattern(16 * 1024 * 1024, 6);
    Upload(original, QStringLiteral("2023-05-05 00:00:00"));
    const int directPort = Dm->MasterDB->Port();
    struct {
        const char* name;
        bool throughRelay;  // false: the server ends the connection (KILL)
    } cases[] = {{"the server kills the connection", false}, {"the link breaks", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto relay = std::make_unique<TTcpRelay>(directPort, 0);
        if (c.throughRelay) {
            ASSERT_NE(relay->Port(), 0);
            Dm->MasterDB->Close();
            Dm->MasterDB->SetPort(relay->Port());
            Dm->MasterDB->Open();
        }
        int calls = 0;
        QString version;
        EXPECT_ANY_THROW(Dm->DownloadFile(
            Name, Local(QStringLiteral("down.bin")), version, [&](const QString&, int) {
                if (++calls != 2) return;
                if (c.throughRelay) {
                    relay.reset();
                } else {
                    MasterServer::AdminSql(
                        QStringLiteral("KILL %1;").arg(Dm->MasterDB->ServerThreadId()));
                }
            }));
        EXPECT_GE(calls, 2);
        // The partial file stays as far as it got: a true beginning of the stored file, cut
        // before its end.
        const QByteArray partial = TestEnv::ReadFile(Local(QStringLiteral("down.bin")));
        EXPECT_GE(partial.size(), 65535);
        EXPECT_LT(partial.size(), original.size());
        EXPECT_TRUE(original.startsWith(partial));
        if (c.throughRelay) {
            Dm->MasterDB->CloseSafely();
            Dm->MasterDB->SetPort(directPort);
            Dm->MasterDB->Open();
        }
        ExpectUsable();
        EXPECT_EQ(Download(version), original);  // nothing lost in the store
    }
}

// A table kept by hand may lack the key on (file_name, part_no): its rows come back in the
// order they were stored, and a part number may be there twice. The data module reads such
// a copy of files_data in a database of its own, through an account that may only read it.
class UnkeyedFileStore : public FileStore {
protected:
    void SetUp() override {
        FileStore::SetUp();
        if (HasFatalFailure()) return;
        const QString id = MasterServer::UniqueName(QStringLiteral("nokey"))
                               .replace(QLatin1Char('-'), QLatin1Char('_'));
        Database = QStringLiteral("kv_") + id;
        User = QStringLiteral("kv_") + id;
        Password = QUuid::createUuid().toString(QUuid::WithoutBraces);
        MasterServer::AdminSql(
            QStringLiteral(
                "CREATE DATABASE %1;"
                "CREATE TABLE %1.files_data (file_name VARCHAR(255) NOT NULL, part_no INT NOT "
                "NULL, file_ver VARCHAR(50) NULL, data BLOB NULL) ENGINE=InnoDB DEFAULT "
                "CHARSET=utf8;"
                "CREATE USER '%2'@'%' IDENTIFIED BY '%3';"
                "GRANT SELECT ON %1.files_data TO '%2'@'%';")
                .arg(Database, User, Password));
        Dm->MasterDB->Close();
        Dm->MasterDB->UserName = User;
        Dm->MasterDB->Password = Password;
        Dm->MasterDB->DatabaseName = Database;
        Dm->MasterDB->Open();
    }
    void TearDown() override {
        if (!Database.isEmpty()) {
            if (fmDM()) fmDM()->MasterDB->CloseSafely();
            MasterServer::AdminSql(
                QStringLiteral("DROP USER IF EXISTS '%1'@'%';DROP DATABASE IF EXISTS %2;")
                    .arg(User, Database));
        }
        FileStore::TearDown();
    }

    QString Database;
    QString User;
    QString Password;
};

TEST_F(UnkeyedFileStore, PartsAreReadInPartOrderAndAPartStoredTwiceIsAnError) {
    const QByteArray a(65535, 'a'), b(65535, 'b'), c(65535, 'c');
    struct {
        const char* name;
        const char* rows;    // VALUES in the order they are stored; %1 is the name
        QByteArray content;  // the downloaded file; empty: "下载的文件不完整"
        qsizetype written;   // bytes in the local file when the error comes
    } cases[] = {
        {"stored 3, 1, 2, 0",
         "('%1',3,NULL,'d'),('%1',1,NULL,REPEAT('b',65535)),('%1',2,NULL,REPEAT('c',65535)),('%1',"
         "0,'v',REPEAT('a',65535))",
         a + b + c + "d", 0},
        {"part 1 stored twice",
         "('%1',0,'v',REPEAT('a',65535)),('%1',1,NULL,REPEAT('b',65535)),('%1',1,NULL,REPEAT('b',"
         "65535)),('%1',2,NULL,'d')",
         {},
         2 * 65535},
        {"the last part stored twice",
         "('%1',0,'v',REPEAT('a',65535)),('%1',1,NULL,'d'),('%1',1,NULL,'d')",
         {},
         65536},
        {"part 0 stored twice, once without a version",
         "('%1',0,NULL,REPEAT('a',65535)),('%1',0,'v',REPEAT('a',65535)),('%1',1,NULL,'d')",
         {},
         65535},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        MasterServer::AdminSql(
            QStringLiteral("DELETE FROM %1.files_data; INSERT INTO %1.files_data VALUES %2;")
                .arg(Database, QString::fromUtf8(t.rows).arg(Name)));
        QString version;
        if (!t.content.isEmpty()) {
            EXPECT_EQ(Download(version), t.content);
            EXPECT_EQ(version, QStringLiteral("v"));
        } else {
            try {
                Download(version);
                FAIL() << "a part stored twice was taken as a file";
            } catch (const EAppError& e) {
                EXPECT_EQ(e.message(), QStringLiteral("下载的文件不完整：") + Name);
            }
            EXPECT_EQ(TestEnv::ReadFile(Local(QStringLiteral("down.bin"))).size(), t.written);
        }
        EXPECT_FALSE(Dm->MasterDBDefaultTrans->Active());
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    }
}

TEST_F(FileStore, TheBusyCursorShowsDuringTransfersOnly) {
    std::vector<bool> busy;
    auto watch = [&](const QString&, int) {
        const QCursor* c = QGuiApplication::overrideCursor();
        busy.push_back(c && c->shape() == Qt::WaitCursor);
    };
    const QString path = Local(QStringLiteral("c.bin"));
    TestEnv::WriteFile(path, MysqlTest::Pattern(100));
    Dm->UploadFile(Name, path, QStringLiteral("v"), watch);
    QString version;
    Dm->DownloadFile(Name, path, version, watch);
    // The download reports 0 % before it shows the cursor.
    EXPECT_EQ(busy, (std::vector<bool>{true, true, false, true}));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(FileStore, TheProgramsOwnVersionIsStoredUnderItsFileName) {
    const QString path = Local(QStringLiteral("self.bin"));
    TestEnv::WriteFile(path, QByteArray("me"));
    Dm->UploadFile(ExeFileName(), path, QStringLiteral("2001-01-01 00:00:00"), nullptr);
    EXPECT_EQ(Dm->GetSelfVersion(), QStringLiteral("2001-01-01 00:00:00"));
    Dm->DeleteStoredFile(ExeFileName());
    EXPECT_EQ(Dm->GetSelfVersion(), QString());
}

// ---- signed files ------------------------------------------------------------------------

// A file that is run, installed or unpacked is used only with a valid signature of its own
// name, version and content by the trusted key; whatever else is stored in its place is
// refused, the download deleted.
TEST_F(FileStore, TrustedDownloadsNeedTheSignatureOfTheirNameVersionAndContent) {
    ASSERT_FALSE(Signature::BuiltInPublicKey().isEmpty());
    ASSERT_EQ(Signature::BuiltInPublicKey(), TestEnv::SigningKey().PublicKey())
        << "the tests sign with the key the programs under test trust";
    const QString sig = Signature::SignatureFileName(Name);
    const QString other =
        MasterServer::UniqueName(QStringLiteral("other")) + QStringLiteral(".zip");
    const QString v1 = QStringLiteral("2023-06-01 10:00:00");
    const QString v2 = QStringLiteral("2023-06-02 10:00:00");
    // Three parts, so that a changed byte lies in the middle of the stream.
    const QByteArray content = MysqlTest::Pattern(2 * 65535 + 100);
    const QString source = Local(QStringLiteral("signed.bin"));
    TestEnv::WriteFile(source, content);
    const Signature::TSigningKey otherKey = Signature::TSigningKey::Generate();
    const auto sql = [](const QString& text) { MasterServer::AdminSql(text); };

    const QString refused = QStringLiteral("服务器上的文件签名不正确，不能使用：") + Name;
    struct TCase {
        const char* name;
        std::function<void()> store;
        QString error;  // empty: the download is used
    } cases[] = {
        {"signed by the trusted key",
         [&] { Dm->UploadFile(Name, source, v1, nullptr, &TestEnv::SigningKey()); },
         {}},
        {"one byte of the content changed",
         [&] {
             Dm->UploadFile(Name, source, v1, nullptr, &TestEnv::SigningKey());
             sql(QStringLiteral("UPDATE files_data SET data=CONCAT(LEFT(data,99),"
                                "CHAR(ASCII(SUBSTRING(data,100,1)) ^ 1),SUBSTRING(data,101)) "
                                "WHERE file_name='%1' AND part_no=1;")
                     .arg(Name));
         },
         refused},
        {"the signature of another file",
         [&] {
             Dm->UploadFile(other, source, v1, nullptr, &TestEnv::SigningKey());
             Dm->UploadFile(Name, source, v1, nullptr);
             sql(QStringLiteral("INSERT INTO files_data SELECT '%1', part_no, file_ver, data "
                                "FROM files_data WHERE file_name='%2.sig';")
                     .arg(sig, other));
         },
         refused},
        {"an older version with its signature, relabelled as newer",
         [&] {
             Dm->UploadFile(Name, source, v1, nullptr, &TestEnv::SigningKey());
             sql(QStringLiteral("UPDATE files_data SET file_ver='%1' WHERE part_no=0 AND "
                                "file_name IN ('%2','%3');")
                     .arg(v2, Name, sig));
         },
         refused},
        // The master finds a stored file by its name whatever the letter case and trailing
        // blanks: a launcher named otherwise than the stored copy still verifies it.
        {"published under the name in other letter case",
         [&] { Dm->UploadFile(Name.toUpper(), source, v1, nullptr, &TestEnv::SigningKey()); },
         {}},
        {"published under the name with trailing blanks",
         [&] {
             Dm->UploadFile(Name + QStringLiteral("  "), source, v1, nullptr,
                            &TestEnv::SigningKey());
         },
         {}},
        {"no signature", [&] { Dm->UploadFile(Name, source, v1, nullptr); },
         QStringLiteral("服务器上的文件没有签名，不能使用：") + Name +
             QStringLiteral("\n请联系管理员在管理员模式下为服务器上的文件签名。")},
        {"signed by another key", [&] { Dm->UploadFile(Name, source, v1, nullptr, &otherKey); },
         QStringLiteral("服务器上的文件不是用本程序信任的密钥签名的，不能使用：") + Name},
        {"a signature file that is none",
         [&] {
             Dm->UploadFile(Name, source, v1, nullptr);
             sql(QStringLiteral("INSERT INTO files_data VALUES('%1', 0, '%2', 'not a signature');")
                     .arg(sig, v1));
         },
         refused},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        sql(QStringLiteral("DELETE FROM files_data WHERE file_name IN ('%1','%2','%3','%3.sig');")
                .arg(Name, sig, other));
        c.store();
        const QString target = Local(QStringLiteral("trusted.bin"));
        QString version;
        if (c.error.isEmpty()) {
            ASSERT_NO_THROW(Dm->DownloadTrustedFile(Name, target, version, nullptr));
            EXPECT_EQ(version, v1);
            EXPECT_EQ(TestEnv::ReadFile(target), content);
        } else {
            try {
                Dm->DownloadTrustedFile(Name, target, version, nullptr);
                ADD_FAILURE() << "the download was used";
            } catch (const EAppError& e) {
                EXPECT_EQ(e.message(), c.error);
            }
            EXPECT_FALSE(QFileInfo::exists(target)) << "the refused download stays behind";
        }
        ExpectUsable();
    }
    sql(QStringLiteral("DELETE FROM files_data WHERE file_name IN ('%1','%2','%2.sig');")
            .arg(sig, other));

    // A program built without a key uses the download as it is.
    Dm->UploadFile(Name, source, v1, nullptr);
    Dm->SetTrustedPublicKey(QByteArray());
    QString version;
    EXPECT_NO_THROW(
        Dm->DownloadTrustedFile(Name, Local(QStringLiteral("unverified.bin")), version, nullptr));
    EXPECT_EQ(TestEnv::ReadFile(Local(QStringLiteral("unverified.bin"))), content);
}

// A download that overlaps an administrator's upload reads the file and its signature from the
// snapshot it started with: never the file of one upload with the signature of the next. The
// upload is the committed result of a signed upload of a second version, put in place between
// two parts of the download.
TEST_F(FileStore, ADownloadDuringAnUploadReadsTheFileAndItsSignatureFromOneSnapshot) {
    const QString sig = Signature::SignatureFileName(Name);
    const QString staged = MasterServer::UniqueName(QStringLiteral("staged"));
    const QString v1 = QStringLiteral("2023-06-01 10:00:00");
    const QString v2 = QStringLiteral("2023-06-02 10:00:00");
    const QByteArray first = MysqlTest::Pattern(3 * 65535 + 5, 1);  // four parts
    const QByteArray second = MysqlTest::Pattern(2 * 65535 + 9, 2);
    const auto sql = [](const QString& text) { MasterServer::AdminSql(text); };
    const auto upload = [&](const QByteArray& bytes, const QString& version) {
        const QString path = Local(QStringLiteral("up.bin"));
        TestEnv::WriteFile(path, bytes);
        Dm->UploadFile(Name, path, version, nullptr, &TestEnv::SigningKey());
    };
    const QString target = Local(QStringLiteral("trusted.bin"));
    struct {
        const char* name;
        bool check;  // CheckStoredFile instead of DownloadTrustedFile
        int atCall;  // the progress call after which the upload commits (1: 0 %)
    } cases[] = {
        {"download, the upload commits after the first part", false, 2},
        {"download, the upload commits after the last part", false, 5},
        {"check, the upload commits after the first part", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql(QStringLiteral("DELETE FROM files_data WHERE file_name IN ('%1','%2','%3','%3.sig');")
                .arg(Name, sig, staged));
        upload(second, v2);
        sql(QStringLiteral("UPDATE files_data SET file_name='%2' WHERE file_name='%1';"
                           "UPDATE files_data SET file_name='%2.sig' WHERE file_name='%3';")
                .arg(Name, staged, sig));
        upload(first, v1);
        int calls = 0;
        const TProgressEvent overlap = [&](const QString&, int) {
            if (++calls != c.atCall) return;
            sql(QStringLiteral("START TRANSACTION;"
                               "DELETE FROM files_data WHERE file_name IN ('%1','%2');"
                               "UPDATE files_data SET file_name='%1' WHERE file_name='%3';"
                               "UPDATE files_data SET file_name='%2' WHERE file_name='%3.sig';"
                               "COMMIT;")
                    .arg(Name, sig, staged));
        };
        QString version;
        if (c.check) {
            const TStoredFileCheck check =
                Dm->CheckStoredFile(Name, TestEnv::SigningKey().PublicKey(), overlap);
            EXPECT_EQ(check.State, TStoredSignature::Valid);
            version = check.Version;
        } else {
            EXPECT_NO_THROW(Dm->DownloadTrustedFile(Name, target, version, overlap));
            EXPECT_EQ(TestEnv::ReadFile(target), first);
        }
        EXPECT_GE(calls, c.atCall) << "the upload never came";
        EXPECT_EQ(version, v1);
        // The next download finds the upload whole.
        EXPECT_NO_THROW(Dm->DownloadTrustedFile(Name, target, version, nullptr));
        EXPECT_EQ(version, v2);
        EXPECT_EQ(TestEnv::ReadFile(target), second);
        ExpectUsable();
    }
    sql(QStringLiteral("DELETE FROM files_data WHERE file_name='%1';").arg(sig));
}

// Runs the work on a thread of its own, as the window's worker runs the administrator's
// operations, and passes its error on here.
template <class TWork>
auto OnWorker(TWork work) -> decltype(work()) {
    std::exception_ptr error;
    std::optional<decltype(work())> result;
    std::thread worker([&] {
        try {
            result.emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
        TMySQL56Connection::ThreadEnd();
    });
    worker.join();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

// The SHA-256 hash of content, as the signatures hash files.
QByteArray HashOf(const QByteArray& bytes) {
    Signature::TContentHash hash;
    hash.Add(bytes.constData(), std::size_t(bytes.size()));
    return hash.Final();
}

// The administrator's view of the stored files the launchers fetch: each way a stored file can
// stand to the trusted key, what the check says of it without changing anything, and that
// signing it where it is makes it one the launchers take, its content and version untouched,
// when it is the administrator's own copy; a stored content that is not, whoever stored it and
// however it is signed, gets no signature.
TEST_F(FileStore, StoredFilesAreCheckedAndSignedWhereTheyAre) {
    const Signature::TSigningKey& key = TestEnv::SigningKey();
    const Signature::TSigningKey otherKey = Signature::TSigningKey::Generate();
    const QString sig = Signature::SignatureFileName(Name);
    const QString v1 = QStringLiteral("2023-06-01 10:00:00");
    const QString v2 = QStringLiteral("2023-06-02 10:00:00");
    // The administrator's copy, and what another computer stores under the same name.
    const QByteArray content = MysqlTest::Pattern(2 * 65535 + 100, 3);
    const QString source = Local(QStringLiteral("stored.bin"));
    TestEnv::WriteFile(source, content);
    const QString foreign = Local(QStringLiteral("foreign.bin"));
    TestEnv::WriteFile(foreign, MysqlTest::Pattern(2 * 65535 + 100, 4));
    const auto sql = [](const QString& text) { return MasterServer::AdminSql(text); };
    const auto rows = [&](const QString& name) {
        return sql(QStringLiteral("SELECT file_name, part_no, IFNULL(file_ver,'NULL'), HEX(data) "
                                  "FROM files_data WHERE file_name='%1' ORDER BY part_no;")
                       .arg(name));
    };
    const QString kCheck = QStringLiteral("正在检查签名：%3d%%");
    const QString kSign = QStringLiteral("正在签名：%3d%%");
    const QString notOurs = QStringLiteral("服务器上的文件与本机的文件不同，没有签名：") + Name;
    const QString gone = QStringLiteral("服务器上已经没有这个文件，没有签名：") + Name;
    const auto tamper = [&] {
        sql(QStringLiteral("UPDATE files_data SET data=CONCAT(LEFT(data,99),"
                           "CHAR(ASCII(SUBSTRING(data,100,1)) ^ 1),SUBSTRING(data,101)) "
                           "WHERE file_name='%1' AND part_no=2;")
                .arg(Name));
    };

    struct TCase {
        const char* name;
        std::function<void()> store;
        TStoredSignature state;
        QString version;
        QString refused;  // the signing's error; "" when it signs
    } cases[] = {
        {"not stored", [] {}, TStoredSignature::NotStored, {}, gone},
        {"stored before the site signed its files",
         [&] { Dm->UploadFile(Name, source, v1, nullptr); },
         TStoredSignature::Unsigned,
         v1,
         {}},
        {"stored unsigned by another computer, in the administrator's version",
         [&] { Dm->UploadFile(Name, foreign, v1, nullptr); }, TStoredSignature::Unsigned, v1,
         notOurs},
        {"signed with another key",
         [&] { Dm->UploadFile(Name, source, v1, nullptr, &otherKey); },
         TStoredSignature::OtherKey,
         v1,
         {}},
        {"another computer's file signed with another key",
         [&] { Dm->UploadFile(Name, foreign, v1, nullptr, &otherKey); }, TStoredSignature::OtherKey,
         v1, notOurs},
        {"changed after signing",
         [&] {
             Dm->UploadFile(Name, source, v1, nullptr, &key);
             tamper();
         },
         TStoredSignature::Invalid, v1, notOurs},
        {"stored again in a newer version by a launcher that does not sign",
         [&] {
             Dm->UploadFile(Name, source, v1, nullptr, &key);
             Dm->UploadFile(Name, source, v2, nullptr);
         },
         TStoredSignature::OtherVersion,
         v2,
         {}},
        {"a signature file that is none",
         [&] {
             Dm->UploadFile(Name, source, v1, nullptr);
             sql(QStringLiteral("INSERT INTO files_data VALUES('%1', 0, '%2', 'not a signature');")
                     .arg(sig, v1));
         },
         TStoredSignature::Invalid,
         v1,
         {}},
        {"a signature file of two parts",
         [&] {
             Dm->UploadFile(Name, source, v1, nullptr, &key);
             sql(QStringLiteral("INSERT INTO files_data VALUES('%1', 1, NULL, 'more');").arg(sig));
         },
         TStoredSignature::Invalid,
         v1,
         {}},
        {"signed and unchanged",
         [&] { Dm->UploadFile(Name, source, v1, nullptr, &key); },
         TStoredSignature::Valid,
         v1,
         {}},
        {"unsigned, stored under the name in other letter case",
         [&] { Dm->UploadFile(Name.toUpper(), source, v1, nullptr); },
         TStoredSignature::Unsigned,
         v1,
         {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        sql(QStringLiteral("DELETE FROM files_data WHERE file_name IN ('%1','%2');")
                .arg(Name, sig));
        c.store();
        const QString fileRows = rows(Name), sigRows = rows(sig);

        TProgress progress;
        const TStoredFileCheck check = OnWorker(
            [&] { return Dm->CheckStoredFile(Name, key.PublicKey(), Recorder(progress)); });
        EXPECT_EQ(check.State, c.state);
        EXPECT_EQ(check.Version, c.version);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front(), (std::pair<QString, int>(kCheck, 0)));
        EXPECT_EQ(progress.back().first, kCheck);
        EXPECT_GE(progress.back().second, 100);
        EXPECT_EQ(rows(Name), fileRows) << "the check changed the stored file";
        EXPECT_EQ(rows(sig), sigRows) << "the check changed the signature";
        if (c.state == TStoredSignature::NotStored) {
            EXPECT_TRUE(check.Hash.isEmpty());
        } else {
            QString ignored;
            EXPECT_EQ(check.Hash, HashOf(Download(ignored)));
        }

        // Signed as the administrator's copy of the version the check found.
        progress.clear();
        try {
            OnWorker([&] {
                Dm->SignStoredFile(Name, check.Version, HashOf(content), key, Recorder(progress));
                return 0;
            });
            EXPECT_EQ(c.refused, QString()) << "signed what is not the administrator's copy";
        } catch (const EAppError& e) {
            EXPECT_EQ(e.message(), c.refused);
        }
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front(), (std::pair<QString, int>(kSign, 0)));
        EXPECT_EQ(rows(Name), fileRows) << "signing changed the stored file";
        ExpectUsable();
        if (!c.refused.isEmpty()) {
            EXPECT_EQ(rows(sig), sigRows) << "a signature was stored";
            continue;
        }
        EXPECT_EQ(progress.back().first, kSign);
        EXPECT_GE(progress.back().second, 100);
        if (c.state == TStoredSignature::Valid) {
            EXPECT_EQ(rows(sig), sigRows) << "a valid signature came out otherwise";
        }
        EXPECT_EQ(Dm->CheckStoredFile(Name, key.PublicKey(), nullptr).State,
                  TStoredSignature::Valid);
        // What every launcher then does with it.
        QString version;
        const QString target = Local(QStringLiteral("trusted.bin"));
        ASSERT_NO_THROW(Dm->DownloadTrustedFile(Name, target, version, nullptr));
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(TestEnv::ReadFile(target), content);
        ExpectUsable();
    }
    sql(QStringLiteral("DELETE FROM files_data WHERE file_name='%1';").arg(sig));
}

// A stored file is signed only as the administrator chose it and as it is stored when the
// signature is: a file replaced or deleted after it was checked is refused with the reason and
// the signature that was stored stays as it was; while it is read, hashed and signed the
// file's rows are locked, so another launcher's upload or deletion cannot come between the
// hashing and the storing (here it is tried with no lock wait, and refused) and the signature
// fits what is stored.
TEST_F(FileStore, SigningSignsTheFileOnlyAsItIsStoredWhenTheSignatureIs) {
    const QString sig = Signature::SignatureFileName(Name);
    const QString staged = MasterServer::UniqueName(QStringLiteral("staged"));
    const QString v1 = QStringLiteral("2023-06-01 10:00:00");
    const QString v2 = QStringLiteral("2023-06-02 10:00:00");
    const Signature::TSigningKey otherKey = Signature::TSigningKey::Generate();
    const auto sql = [](const QString& text) { return MasterServer::AdminSql(text); };
    // The administrator's copy (four parts), and another content of the same size.
    const QByteArray ours = MysqlTest::Pattern(3 * 65535 + 5, 1);
    const QByteArray theirs = MysqlTest::Pattern(3 * 65535 + 5, 2);
    const auto upload = [&](const QString& name, const QString& version, const QByteArray& bytes,
                            const Signature::TSigningKey* signingKey) {
        const QString path = Local(QStringLiteral("up.bin"));
        TestEnv::WriteFile(path, bytes);
        Dm->UploadFile(name, path, version, nullptr, signingKey);
    };
    const QString replaced =
        QStringLiteral("服务器上的文件已经换成了另一个版本（%1），没有签名：%2").arg(v2, Name);
    const QString otherContent =
        QStringLiteral("服务器上的文件与本机的文件不同，没有签名：") + Name;
    const QString gone = QStringLiteral("服务器上已经没有这个文件，没有签名：") + Name;
    // Another launcher's unsigned upload of what is staged, committed whole.
    const QString replace = QStringLiteral(
                                "START TRANSACTION;DELETE FROM files_data WHERE file_name='%1';"
                                "UPDATE files_data SET file_name='%1' WHERE file_name='%2';COMMIT;")
                                .arg(Name, staged);
    const QString remove = QStringLiteral("DELETE FROM files_data WHERE file_name='%1';").arg(Name);
    // Progress calls of the signing: 1 is 0 %, 2 comes after the first part was hashed; the
    // first of 100 % after the last part was hashed, before the signature is stored.
    constexpr int kAfterFirstPart = 2;
    constexpr int kAfterHashing = -1;
    struct {
        const char* name;
        QString stagedVersion;
        QByteArray stagedContent;
        QString before;  // SQL run before the signing starts
        QString during;  // SQL tried during the signing, at the progress call `at`
        int at;
        QString error;  // "" when the administrator's copy is signed
    } cases[] = {
        {"replaced by another version after the administrator chose it",
         v2,
         theirs,
         replace,
         {},
         0,
         replaced},
        {"replaced in the same version by another content after it was checked",
         v1,
         theirs,
         replace,
         {},
         0,
         otherContent},
        {"deleted after it was checked", v2, theirs, remove, {}, 0, gone},
        {"replaced by another version while it was read",
         v2,
         theirs,
         {},
         replace,
         kAfterFirstPart,
         {}},
        {"replaced in the same version by another content between the hashing and the storing",
         v1,
         theirs,
         {},
         replace,
         kAfterHashing,
         {}},
        {"deleted while it was read", v2, theirs, {}, remove, kAfterFirstPart, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql(QStringLiteral("DELETE FROM files_data WHERE file_name IN ('%1','%2','%3');")
                .arg(Name, sig, staged));
        upload(staged, c.stagedVersion, c.stagedContent, nullptr);
        // Stored with the signature of another key, which the administrator now replaces.
        upload(Name, v1, ours, &otherKey);
        const QString sigRows =
            sql(QStringLiteral("SELECT file_ver, HEX(data) FROM files_data WHERE file_name='%1';")
                    .arg(sig));
        if (!c.before.isEmpty()) sql(c.before);
        int calls = 0;
        bool tried = false;
        bool changedDuring = false;
        QString why;
        const TProgressEvent hook = [&](const QString&, int percent) {
            ++calls;
            const bool now = c.at == kAfterHashing ? percent >= 100 : calls == c.at;
            if (c.during.isEmpty() || tried || !now) return;
            tried = true;
            // No waiting for a lock: an upload that waited would come after the signature.
            changedDuring = MasterServer::TryAdminSql(
                QStringLiteral("SET SESSION innodb_lock_wait_timeout=0;") + c.during, why);
        };
        QString error;
        try {
            OnWorker([&] {
                Dm->SignStoredFile(Name, v1, HashOf(ours), TestEnv::SigningKey(), hook);
                return 0;
            });
        } catch (const EAppError& e) {
            error = e.message();
        }
        EXPECT_EQ(error, c.error);
        if (!c.during.isEmpty()) {
            EXPECT_TRUE(tried) << "the change was never tried";
            EXPECT_FALSE(changedDuring) << "the file was changed while it was signed";
            EXPECT_TRUE(why.contains(QStringLiteral("Lock wait timeout"))) << why.toStdString();
        }
        ExpectUsable();
        if (!c.error.isEmpty()) {
            EXPECT_EQ(sql(QStringLiteral(
                              "SELECT file_ver, HEX(data) FROM files_data WHERE file_name='%1';")
                              .arg(sig)),
                      sigRows)
                << "a signature was stored";
            continue;
        }
        // The signature fits what is stored: the administrator's copy.
        QString version;
        const QString target = Local(QStringLiteral("trusted.bin"));
        EXPECT_NO_THROW(Dm->DownloadTrustedFile(Name, target, version, nullptr));
        EXPECT_EQ(version, v1);
        EXPECT_EQ(TestEnv::ReadFile(target), ours);
    }
    sql(QStringLiteral("DELETE FROM files_data WHERE file_name IN ('%1','%2');").arg(sig, staged));
}

// The signed name folds letter case exactly where the master's names do. Every character with
// a case fold is stored beside its fold, and names with trailing blanks beside themselves
// without, in a table made like files_data: the pairs the master takes as one name must be
// the pairs that sign alike. One that signed alike but were two names for the master would
// let a signature fit another stored file.
TEST(StoredNames, NamesSignAlikeExactlyWhenTheMasterTakesThemAsOne) {
    REQUIRE_MASTER_SERVER();
    std::vector<std::pair<QString, QString>> pairs;
    // The master's names hold characters of the basic plane only (utf8 of up to three bytes).
    for (char32_t code = 0x20; code <= 0xFFFF; ++code) {
        const char32_t folded = QChar::toCaseFolded(code);
        if (QChar::isSurrogate(code) || folded == code) continue;
        pairs.emplace_back(QString::fromUcs4(&code, 1), QString::fromUcs4(&folded, 1));
    }
    pairs.emplace_back(QStringLiteral("Kestrova.EXE   "), QStringLiteral("kestrova.exe"));
    pairs.emplace_back(QStringLiteral("仓库软件.zip "), QStringLiteral("仓库软件.zip"));
    const auto literal = [](const QString& text) {
        return QStringLiteral("CONVERT(X'%1' USING utf8mb4)")
            .arg(QString::fromLatin1(text.toUtf8().toHex()));
    };
    QStringList values;
    for (std::size_t i = 0; i < pairs.size(); ++i)
        values << QStringLiteral("(%1,%2),(%3,%4)")
                      .arg(literal(pairs[i].first))
                      .arg(2 * i)
                      .arg(literal(pairs[i].second))
                      .arg(2 * i + 1);
    const QStringList verdicts =
        MasterServer::AdminSql(
            QStringLiteral("CREATE TEMPORARY TABLE names LIKE files_data;"
                           "INSERT INTO names(file_name, part_no) VALUES %1;"
                           "SELECT a.file_name = b.file_name FROM names a JOIN names b "
                           "ON b.part_no = a.part_no + 1 WHERE MOD(a.part_no, 2) = 0 "
                           "ORDER BY a.part_no;")
                .arg(values.join(QLatin1Char(','))))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(verdicts.size(), qsizetype(pairs.size()));
    QStringList disagree;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const bool master = verdicts[qsizetype(i)] == QLatin1String("1");
        const bool signed_ =
            Signature::StoredNameKey(pairs[i].first) == Signature::StoredNameKey(pairs[i].second);
        if (master != signed_)
            disagree << QStringLiteral("U+%1 and U+%2: the master %3, the signature %4")
                            .arg(pairs[i].first.toUcs4().first(), 4, 16, QLatin1Char('0'))
                            .arg(pairs[i].second.toUcs4().first(), 4, 16, QLatin1Char('0'))
                            .arg(master ? QStringLiteral("one name") : QStringLiteral("two"))
                            .arg(signed_ ? QStringLiteral("one name") : QStringLiteral("two"));
    }
    EXPECT_TRUE(disagree.isEmpty()) << disagree.join(QLatin1Char('\n')).toStdString();
    // Both rules at work: the master takes the letters of the older scripts as one name
    // whatever their case, and leaves many of the later ones apart.
    EXPECT_GT(verdicts.count(QStringLiteral("1")), 500);
    EXPECT_GT(verdicts.count(QStringLiteral("0")), 100);
}

// The signature goes with the file in one transaction: a failed upload stores neither.
TEST_F(FileStore, AFileAndItsSignatureAreStoredTogetherOrNotAtAll) {
    const QString v1 = QStringLiteral("2023-06-01 10:00:00");
    const QString path = Local(QStringLiteral("s.bin"));
    TestEnv::WriteFile(path, QByteArray("first"));
    Dm->UploadFile(Name, path, v1, nullptr, &TestEnv::SigningKey());
    const QString sig = Signature::SignatureFileName(Name);
    const QString before = MasterServer::AdminSql(
        QStringLiteral("SELECT file_name, file_ver, data FROM files_data WHERE file_name IN "
                       "('%1','%2') ORDER BY file_name;")
            .arg(Name, sig));
    EXPECT_TRUE(before.contains(QStringLiteral("Kestrova signature 1")));
    // A name of 253 characters fits the table's 255, its signature's name does not: the
    // upload fails after the file's own parts were written, and neither stays.
    const QString longName = Name + QString(253 - Name.size(), QLatin1Char('x'));
    EXPECT_THROW(Dm->UploadFile(longName, path, v1, nullptr, &TestEnv::SigningKey()),
                 std::exception);
    EXPECT_EQ(MasterServer::AdminSql(
                  QStringLiteral("SELECT COUNT(*) FROM files_data WHERE file_name LIKE '%1%';")
                      .arg(longName)),
              QStringLiteral("0\n"));
    EXPECT_EQ(MasterServer::AdminSql(
                  QStringLiteral("SELECT file_name, file_ver, data FROM files_data WHERE "
                                 "file_name IN ('%1','%2') ORDER BY file_name;")
                      .arg(Name, sig)),
              before);
    ExpectUsable();
}

TEST(LocalFileVersion, TheModificationTimeAtTwoSecondResolution) {
    const QString folder = TestEnv::NewFolder(QStringLiteral("ver"));
    struct {
        const char* time;
        const char* version;
    } cases[] = {{"2023-06-07 16:24:33", "2023-06-07 16:24:32"},
                 {"2023-06-07 16:24:32", "2023-06-07 16:24:32"},
                 {"2023-12-31 23:59:59", "2023-12-31 23:59:58"},
                 {"2024-02-29 00:00:01", "2024-02-29 00:00:00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        const QString path = folder + QStringLiteral("/f.bin");
        TestEnv::WriteFile(path, QByteArray("x"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::fromString(QString::fromLatin1(c.time),
                                                        QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                                  QFileDevice::FileModificationTime));
        f.close();
        EXPECT_EQ(GetLocalFileVersion(path), QString::fromLatin1(c.version));
    }
    EXPECT_EQ(GetLocalFileVersion(folder + QStringLiteral("/missing.bin")), QString());
    // A missing local file is never newer than a stored one.
    EXPECT_LT(QString::compare(GetLocalFileVersion(folder + QStringLiteral("/missing.bin")),
                               QStringLiteral("2000-01-01 00:00:00")),
              0);
}

}  // namespace
