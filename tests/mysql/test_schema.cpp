// What the launcher relies on in the master server, set up by db/schema.sql: the tables
// and their columns, the rights of qvxadm and nothing more, the process list, REPLACE,
// row locks and the character set.
#include "mysql_test_util.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <set>

namespace {

// The initializer registers the environment before main runs, and googletest takes ownership of
// the object, so nothing here deletes it.
const auto* const g_library =
    ::testing::AddGlobalTestEnvironment(new MysqlTest::TClientLibraryEnvironment);

// Conn works with the rights of qvxadm, while MasterServer::AdminSql prepares, checks and removes
// rows by a separate route. Rows prepared by one side are visible to the other only once
// committed, which is why each helper ends its own transaction.
class Schema : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MASTER_SERVER();
        Conn = MysqlTest::NewMasterConnection();
        ASSERT_NO_THROW(Conn->Open());
    }

    // Runs one statement as qvxadm in its own transaction; the error number, 0 on success.
    int Run(const QString& sql, QString* firstValue = nullptr) {
        // Each statement is committed or rolled back before returning, so a sequence of Run calls
        // can build on earlier rows, and a refused statement does not stop the next one.
        Conn->StartTransaction();
        try {
            std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
            q->SetSQL(sql);
            // A statement that returns rows needs Open, others ExecSQL; the caller chooses by
            // passing firstValue. The first field is read without a test for an empty result, so
            // the query must yield a row.
            if (firstValue) {
                q->Open();
                *firstValue = q->Fields(0).AsString();
            } else {
                q->ExecSQL();
            }
            // The query is released before the transaction ends. On an exception the unwinding has
            // already destroyed it by the time the handler rolls back, so the order is the same on
            // both ways out.
            q.reset();
            CommitConn(Conn.get());
            return 0;
        } catch (const EDatabaseError& e) {
            Conn->Transaction()->Rollback();
            // An exception without an error number becomes -1, so that 0 keeps meaning success.
            return e.ErrorCode() ? e.ErrorCode() : -1;
        }
    }

    QStringList Columns(const QString& table) {
        Conn->StartTransaction();
        std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
        // The condition is false for each row, yet the result still carries its column
        // descriptions, so this works on an empty table and fetches no data. A table name cannot
        // be a bound parameter and goes into the text.
        q->SetSQL(QStringLiteral("SELECT * FROM %1 WHERE 1=0").arg(table));
        q->Open();
        QStringList names;
        for (int i = 0; i < q->FieldCount(); ++i) names << q->Fields(i).FieldName();
        q.reset();
        CommitConn(Conn.get());
        return names;
    }

    std::unique_ptr<TMySQL56Connection> Conn;
};

TEST_F(Schema, TheTablesHaveTheColumnsTheLauncherReads) {
    struct {
        const char* table;
        QStringList columns;
    } cases[] = {
        {"files_data", {"file_name", "part_no", "file_ver", "data"}},
        {"wh_conn",
         {"ord", "ctype", "wh_name", "srv_name", "srv_addr", "port", "lan_ip", "lan_port", "uid",
          "pswd", "db_name", "update_date"}},
        {"authorized_client",
         {"apply_id", "mac_addr", "computer_name", "computer_note", "apply_date", "authorized"}},
        {"wh_conn_pending",
         {"conn_id", "pswd", "rotation_id", "owner_node", "owner_conn", "created_at",
          "expires_at"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        const QStringList names = Columns(QString::fromLatin1(c.table));
        // Only presence is checked: further columns or another column order do not fail the test,
        // but a renamed or dropped one does.
        for (const QString& column : c.columns)
            EXPECT_TRUE(names.contains(column)) << column.toStdString();
    }
}

TEST_F(Schema, TablesAreInnoDBInUtf8) {
    // AdminSql gives one line per row with tabs between the values and no heading. Comparing the
    // whole text also catches a table too many or too few, and ORDER BY keeps the lines in a fixed
    // order.
    const QString out = MasterServer::AdminSql(
        QStringLiteral("SELECT TABLE_NAME, ENGINE, TABLE_COLLATION FROM information_schema.TABLES "
                       "WHERE TABLE_SCHEMA='qvx_wh_info' "
                       "ORDER BY TABLE_NAME;"));
    EXPECT_EQ(out, QStringLiteral("authorized_client\tInnoDB\tutf8mb3_general_ci\n"
                                  "client_approval\tInnoDB\tutf8mb3_general_ci\n"
                                  "client_report\tInnoDB\tutf8mb3_general_ci\n"
                                  "client_report_wh\tInnoDB\tutf8mb3_general_ci\n"
                                  "files_data\tInnoDB\tutf8mb3_general_ci\n"
                                  "wh_conn\tInnoDB\tutf8mb3_general_ci\n"
                                  "wh_conn_pending\tInnoDB\tutf8mb3_general_ci\n"));
}

TEST_F(Schema, QvxadmHasExactlyTheRowRightsOnItsTables) {
    const QString out = MasterServer::AdminSql(QStringLiteral("SHOW GRANTS FOR 'qvxadm'@'%';"));
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The report tables are written and refreshed, never deleted from.
    const QStringList expected = {
        "GRANT SELECT, INSERT, UPDATE, DELETE ON `qvx_wh_info`.`authorized_client` TO `qvxadm`@`%`",
        "GRANT SELECT, INSERT, UPDATE, DELETE ON `qvx_wh_info`.`files_data` TO `qvxadm`@`%`",
        "GRANT SELECT, INSERT, UPDATE, DELETE ON `qvx_wh_info`.`wh_conn` TO `qvxadm`@`%`",
        "GRANT SELECT, INSERT, UPDATE, DELETE ON `qvx_wh_info`.`wh_conn_pending` TO `qvxadm`@`%`",
        "GRANT SELECT, INSERT, UPDATE, DELETE ON `qvx_wh_info`.`client_approval` TO `qvxadm`@`%`",
        "GRANT SELECT, INSERT, UPDATE ON `qvx_wh_info`.`client_report` TO `qvxadm`@`%`",
        "GRANT SELECT, INSERT, UPDATE ON `qvx_wh_info`.`client_report_wh` TO `qvxadm`@`%`",
        "GRANT USAGE ON *.* TO `qvxadm`@`%`",
    };
    // The count and the loop below work together: eight lines in all, and each of the eight
    // expected beginnings found once, leave no room for a further grant. The order of the lines
    // does not matter.
    ASSERT_EQ(lines.size(), expected.size()) << out.toStdString();
    for (const QString& grant : expected) {
        SCOPED_TRACE(grant.toStdString());
        // Compared by beginning, because the server may add to a line after the account name, as
        // it does with the password part of the USAGE line.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const QString& line) { return line.startsWith(grant); }),
                  1);
    }
    // The comparison by beginning would let this ending through, so it is looked for separately.
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(QStringLiteral("WITH GRANT OPTION")));
}

TEST_F(Schema, EverythingElseIsRefused) {
    // Having the row rights is not enough for these. TRUNCATE, for one, needs the DROP right
    // although it only empties a table, and a temporary table needs a right of its own.
    const char* refused[] = {
        "CREATE TABLE qvx_wh_info.kestrova_extra (a INT)",
        "DROP TABLE files_data",
        "ALTER TABLE wh_conn ADD extra INT",
        "TRUNCATE TABLE authorized_client",
        "CREATE DATABASE kestrova_other",
        "SELECT COUNT(*) FROM mysql.user",
        "GRANT SELECT ON qvx_wh_info.files_data TO 'qvxadm'@'%'",
        "SET GLOBAL wait_timeout=10",
        "CREATE TEMPORARY TABLE kestrova_tmp (a INT)",
        "CREATE INDEX ix_kestrova ON files_data (file_ver)",
    };
    for (const char* sql : refused) {
        SCOPED_TRACE(sql);
        // Any failure counts, whatever its number, because the server reports different errors for
        // the different kinds of statement.
        EXPECT_NE(Run(QString::fromUtf8(sql)), 0);
    }
    // The connection is as good as before.
    QString value;
    // Passing value makes Run open the query, as a SELECT returns rows. Success here shows that
    // ten refusals, each rolled back, left Conn usable.
    EXPECT_EQ(Run(QStringLiteral("SELECT 1"), &value), 0);
}

TEST_F(Schema, RowWorkAndSessionSettingsAreAllowed) {
    const QString name = MasterServer::UniqueName(QStringLiteral("rights"));
    const QString mac = MasterServer::UniqueName(QStringLiteral("mac")).right(17);
    // The order matters: each row is inserted, changed and deleted again by separately committed
    // statements, so a full pass leaves nothing behind. The unique name keeps the updates and
    // deletes away from other rows.
    const QString ok[] = {
        QStringLiteral("SET wait_timeout=300"),
        QStringLiteral(
            "INSERT INTO files_data(file_name, part_no, file_ver, data) VALUES('%1', 0, 'v', 'x')")
            .arg(name),
        QStringLiteral("UPDATE files_data SET file_ver='w' WHERE file_name='%1'").arg(name),
        QStringLiteral("DELETE FROM files_data WHERE file_name='%1'").arg(name),
        QStringLiteral("INSERT INTO wh_conn(ord, wh_name) VALUES(5000, '%1')").arg(name),
        QStringLiteral("UPDATE wh_conn SET pswd='p', update_date=DATE(NOW()) WHERE wh_name='%1'")
            .arg(name),
        QStringLiteral("DELETE FROM wh_conn WHERE wh_name='%1'").arg(name),
        QStringLiteral("REPLACE INTO authorized_client(apply_id, mac_addr, computer_name, "
                       "computer_note, apply_date) "
                       "values(1, '%1', 'pc', 'note', NOW())")
            .arg(mac),
        QStringLiteral("DELETE FROM authorized_client WHERE mac_addr='%1'").arg(mac),
    };
    for (const QString& sql : ok) {
        SCOPED_TRACE(sql.toStdString());
        EXPECT_EQ(Run(sql), 0);
    }
}

TEST_F(Schema, ReplaceReplacesTheRowOfTheSameMacAddress) {
    const QString mac =
        QStringLiteral("AA-") + MasterServer::UniqueName(QStringLiteral("x")).right(8);
    // The old row has authorized set to 0, a value that can be told from NULL afterwards.
    MasterServer::AdminSql(
        QStringLiteral(
            "INSERT INTO authorized_client VALUES(1, '%1', 'old', 'old note', NOW(), 0);")
            .arg(mac));
    // REPLACE deletes the row with the same unique key and inserts a new one, so a column it does
    // not name gets its default and not its former value. Here authorized goes from 0 to NULL: a
    // new application discards the earlier decision.
    ASSERT_EQ(
        Run(QStringLiteral(
                "REPLACE INTO authorized_client(apply_id, mac_addr, computer_name, computer_note, "
                "apply_date) values(2, '%1', 'new', 'new note', NOW())")
                .arg(mac)),
        0);
    // A single line in the result also shows that the old row is gone. IFNULL turns the missing
    // value into text that can be compared.
    EXPECT_EQ(MasterServer::AdminSql(
                  QStringLiteral("SELECT apply_id, computer_name, IFNULL(authorized, 'NULL') FROM "
                                 "authorized_client WHERE mac_addr='%1';")
                      .arg(mac)),
              QStringLiteral("2\tnew\tNULL\n"));
    MasterServer::AdminSql(
        QStringLiteral("DELETE FROM authorized_client WHERE mac_addr='%1';").arg(mac));
}

TEST_F(Schema, TheProcessListShowsOnlyTheOwnConnectionsWithTheClientAddress) {
    QString host;
    // HOST has the form address:port, so the client's address is the part before the colon. The
    // test server is reached over the loopback address, hence 127.0.0.1.
    ASSERT_EQ(Run(QStringLiteral(
                      "SELECT HOST FROM information_schema.processlist where `ID`=connection_id()"),
                  &host),
              0);
    EXPECT_TRUE(host.startsWith(QStringLiteral("127.0.0.1:"))) << host.toStdString();
    QString others;
    // An account without the PROCESS right sees only its own threads, so connections of other
    // users must not be counted here.
    ASSERT_EQ(Run(QStringLiteral(
                      "SELECT COUNT(*) FROM information_schema.processlist WHERE USER<>'qvxadm'"),
                  &others),
              0);
    EXPECT_EQ(others, QStringLiteral("0"));
}

TEST_F(Schema, APartHoldsExactly65535Bytes) {
    const QString name = MasterServer::UniqueName(QStringLiteral("size"));
    // 65535 is 2^16 - 1, the most a BLOB holds; the second size is one byte more. The size also
    // serves as part number, so the check at the end shows which of the two was stored.
    for (int size : {65535, 65536}) {
        SCOPED_TRACE(size);
        Conn->StartTransaction();
        std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
        q->SetSQL(QStringLiteral(
            "INSERT INTO files_data(file_name, part_no, file_ver, data) VALUES(:f, :p, NULL, :d)"));
        q->ParamByName(QStringLiteral("f")).SetString(name);
        q->ParamByName(QStringLiteral("p")).SetInteger(size);
        // The data is bound as bytes, so its length is what the server measures, with no quoting
        // or conversion of text in between.
        q->ParamByName(QStringLiteral("d")).SetBytes(MysqlTest::Pattern(size));
        if (size == 65535) {
            EXPECT_NO_THROW(q->ExecSQL());
            q.reset();
            CommitConn(Conn.get());
        } else {
            EXPECT_THROW(q->ExecSQL(), EDatabaseError);  // strict mode: too long, not cut
            q.reset();
            // Ends the failed transaction so that Conn can be used again.
            Conn->Transaction()->Rollback();
        }
    }
    // One line with part 65535 and length 65535 proves both halves: the full part arrived uncut,
    // and nothing of the longer one was kept.
    EXPECT_EQ(
        MasterServer::AdminSql(
            QStringLiteral("SELECT part_no, LENGTH(data) FROM files_data WHERE file_name='%1';")
                .arg(name)),
        QStringLiteral("65535\t65535\n"));
    MasterServer::AdminSql(
        QStringLiteral("DELETE FROM files_data WHERE file_name='%1';").arg(name));
}

TEST_F(Schema, NullsInEveryColumnReadAsEmptyAndZero) {
    const QString mac =
        QStringLiteral("NL-") + MasterServer::UniqueName(QStringLiteral("x")).right(8);
    // Each insert names a single column, so the others take their defaults, which the loop below
    // expects to be NULL.
    MasterServer::AdminSql(QStringLiteral("INSERT INTO wh_conn(ord) VALUES(NULL);"
                                          "INSERT INTO authorized_client(mac_addr) VALUES('%1');")
                               .arg(mac));
    // The wh_conn row has no unique name to search for and is found by its two NULLs. The clean-up
    // uses the same condition, so another test must not keep a row with both columns NULL.
    const QString queries[] = {
        QStringLiteral("SELECT * FROM wh_conn WHERE ord IS NULL AND wh_name IS NULL"),
        QStringLiteral("SELECT * FROM authorized_client WHERE mac_addr='%1'").arg(mac)};
    for (const QString& sql : queries) {
        SCOPED_TRACE(sql.toStdString());
        Conn->StartTransaction();
        std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
        q->SetSQL(sql);
        q->Open();
        ASSERT_FALSE(q->IsEmpty());
        for (int i = 0; i < q->FieldCount(); ++i) {
            const TField& f = q->Fields(i);
            // mac_addr was given a value above, and id is left out of the check as well.
            if (f.FieldName() == QLatin1String("id") || f.FieldName() == QLatin1String("mac_addr"))
                continue;
            SCOPED_TRACE(f.FieldName().toStdString());
            // All three accessors are used on each column whatever its type: a NULL must read as
            // an empty string and as 0 without an exception, so that callers need not ask IsNull
            // first.
            EXPECT_TRUE(f.IsNull());
            EXPECT_EQ(f.AsString(), QString());
            EXPECT_EQ(f.AsLargeInt(), 0);
        }
        q.reset();
        CommitConn(Conn.get());
    }
    MasterServer::AdminSql(
        QStringLiteral("DELETE FROM wh_conn WHERE ord IS NULL AND wh_name IS NULL;"
                       "DELETE FROM authorized_client WHERE mac_addr='%1';")
            .arg(mac));
}

TEST_F(Schema, ChineseTextAndTheAddressPatternReachTheServerUnchanged) {
    const QString name = QStringLiteral("成品仓") + MasterServer::UniqueName(QString()).right(8);
    // The quotes are part of the text, as the pattern goes into the statement as a complete SQL
    // literal. Its backslashes and braces must reach the server as they stand.
    const QString pattern = QStringLiteral(
        "'^((25[0-5])|(2[0-4][0-9])|(1[0-9]{2})|([1-9]{0,1}[0-9]))\\.{3}((25[0-5])|(2[0-4][0-9])|("
        "1[0-9]{2})|"
        "([1-9]{0,1}[0-9]))\\0*$'");
    MasterServer::AdminSql(
        QStringLiteral("INSERT INTO wh_conn(ord, wh_name, srv_addr) VALUES(4000, '%1', '10.1.2.3'),"
                       "(4001, '%1', '1abc2'), (4002, '%1', 'wh.example.invalid');")
            .arg(name));
    // What the server makes of the pattern, asked without the layer.
    const QString expected = MasterServer::AdminSql(
        QStringLiteral(
            "SELECT wh_name, srv_addr REGEXP %1 FROM wh_conn WHERE wh_name='%2' ORDER BY ord;")
            .arg(pattern, name));
    Conn->StartTransaction();
    std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
    // The pattern is in the text while the name is bound, so the layer has to replace :n and leave
    // the quoted literal alone.
    q->SetSQL(QStringLiteral(
                  "SELECT *, srv_addr REGEXP %1 AS srv_addr_is_ip FROM wh_conn WHERE wh_name = :n "
                  "ORDER BY `ord`")
                  .arg(pattern));
    q->ParamByName(QStringLiteral("n")).SetString(name);
    q->Open();
    QString rows;
    // Builds the same layout as AdminSql, tab between values and newline after each row, so that
    // the two texts can be compared directly.
    for (; !q->Eof(); q->Next()) {
        rows += q->FieldByName(QStringLiteral("wh_name")).AsString() + QLatin1Char('\t') +
                q->FieldByName(QStringLiteral("srv_addr_is_ip")).AsString() + QLatin1Char('\n');
    }
    q.reset();
    CommitConn(Conn.get());
    EXPECT_EQ(rows, expected);
    // Two empty or equally garbled results would also be equal. These checks demand three rows,
    // the Chinese name intact in each, and both a match and a non-match among them.
    EXPECT_EQ(expected.count(QLatin1Char('\n')), 3);
    EXPECT_EQ(expected.count(name), 3);
    EXPECT_TRUE(expected.contains(QStringLiteral("\t1\n")) &&
                expected.contains(QStringLiteral("\t0\n")));
    MasterServer::AdminSql(QStringLiteral("DELETE FROM wh_conn WHERE wh_name='%1';").arg(name));
}

TEST_F(Schema, ARowLockedForUpdateMakesAnotherWaiterTimeOut) {
    const QString name = MasterServer::UniqueName(QStringLiteral("lock"));
    MasterServer::AdminSql(
        QStringLiteral("INSERT INTO wh_conn(ord, wh_name) VALUES(6000, '%1');").arg(name));
    Conn->StartTransaction();
    std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
    q->SetSQL(QStringLiteral("SELECT * FROM wh_conn WHERE wh_name=:n FOR UPDATE"));
    q->ParamByName(QStringLiteral("n")).SetString(name);
    q->Open();
    // Closing the query gives up only its result. The row lock belongs to the transaction and
    // lasts until CommitConn below.
    q->Close();

    // A transaction does not wait for its own locks, so the waiter needs a connection of its own.
    auto second = MysqlTest::NewMasterConnection();
    second->Open();
    second->StartTransaction();
    std::unique_ptr<TSQLQuery> w(NewQuery(second.get()));
    // Applies to this session only and shortens the wait to one second; the server's default is
    // 50.
    w->SetSQL(QStringLiteral("SET innodb_lock_wait_timeout=1"));
    w->ExecSQL();
    w->SetSQL(QStringLiteral("SELECT * FROM wh_conn WHERE wh_name=:n FOR UPDATE"));
    w->ParamByName(QStringLiteral("n")).SetString(name);
    try {
        w->Open();
        FAIL() << "the lock did not hold";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.ErrorCode(), 1205);  // lock wait timeout
    }
    // The waiter is ended first, then the commit on Conn releases the row. The DELETE has to come
    // last, since it would otherwise wait for that same lock.
    w.reset();
    second->Transaction()->Rollback();
    q.reset();
    CommitConn(Conn.get());
    MasterServer::AdminSql(QStringLiteral("DELETE FROM wh_conn WHERE wh_name='%1';").arg(name));
}

TEST(SchemaScript, NeedsThePasswordAndCanRunAgain) {
    REQUIRE_MASTER_SERVER();
    QFile file(TestEnv::SourceDir() + QStringLiteral("/db/schema.sql"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString script = QString::fromUtf8(file.readAll());
    EXPECT_FALSE(script.contains(MasterServer::Info().Password));

    // Without a password the script must stop, and its message must name the variable that has to
    // be set.
    QString output;
    EXPECT_FALSE(MasterServer::TryAdminSql(
        QStringLiteral("SET @qvxadm_password = NULL;\n") + script, output));
    EXPECT_TRUE(output.contains(QStringLiteral("@qvxadm_password"))) << output.toStdString();

    // A row stored before the second run shows that running the script on an existing database
    // keeps the data.
    const QString name = MasterServer::UniqueName(QStringLiteral("kept"));
    MasterServer::AdminSql(
        QStringLiteral("INSERT INTO files_data VALUES('%1', 0, 'v', 'x');").arg(name));
    // A user variable lives only as long as its session, so the assignment and the script are sent
    // in one call.
    MasterServer::AdminSql(
        QStringLiteral("SET @qvxadm_password = '%1';\n").arg(MasterServer::Info().Password) +
        script);
    EXPECT_EQ(
        MasterServer::AdminSql(
            QStringLiteral("SELECT COUNT(*) FROM files_data WHERE file_name='%1';").arg(name)),
        QStringLiteral("1\n"));
    // Seven tables and the USAGE line make eight, so the repeated run neither added nor lost a
    // grant.
    EXPECT_EQ(MasterServer::AdminSql(QStringLiteral("SHOW GRANTS FOR 'qvxadm'@'%';"))
                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                  .size(),
              8);
    // The helper procedure of the account set-up does not stay.
    EXPECT_EQ(
        MasterServer::AdminSql(QStringLiteral("SELECT COUNT(*) FROM information_schema.ROUTINES "
                                              "WHERE ROUTINE_SCHEMA='qvx_wh_info';")),
        QStringLiteral("0\n"));
    // The account must still be able to log in with the same password after the script has set it
    // up again.
    auto conn = MysqlTest::NewMasterConnection();
    EXPECT_NO_THROW(conn->Open());
    MasterServer::AdminSql(
        QStringLiteral("DELETE FROM files_data WHERE file_name='%1';").arg(name));
}

// The master may be MySQL as well as MariaDB, and only MariaDB runs here: the script must
// stay clear of the forms MySQL 5.7 and 8.0 do not know.
TEST(SchemaScript, UsesNoMariaDbOnlySyntax) {
    // Works on the text alone and needs no server, so it has no REQUIRE_MASTER_SERVER.
    QFile file(TestEnv::SourceDir() + QStringLiteral("/db/schema.sql"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QString script;
    // Comments may name anything.
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')))
        if (!line.trimmed().startsWith(QStringLiteral("--"))) script += line + QLatin1Char('\n');
    // The patterns join words with \s+, which also matches line breaks, so a statement spread over
    // lines is found. The lookahead spares views: "CREATE OR REPLACE VIEW" passes, also with
    // ALGORITHM or DEFINER before VIEW, while "CREATE OR REPLACE TABLE" is reported.
    struct {
        const char* form;
        const char* pattern;
    } cases[] = {
        {"anonymous block", R"(\bBEGIN\s+NOT\s+ATOMIC\b)"},
        {"EXECUTE IMMEDIATE", R"(\bEXECUTE\s+IMMEDIATE\b)"},
        {"CREATE OR REPLACE of anything but a view",
         R"(\bCREATE\s+OR\s+REPLACE\s+(?!(ALGORITHM\s*=\s*\w+\s+)?(DEFINER\s*=\s*\S+\s+)?VIEW\b))"},
        {"IF NOT EXISTS on routines", R"(\bCREATE\s+(PROCEDURE|FUNCTION)\s+IF\s+NOT\s+EXISTS\b)"},
        {"IF [NOT] EXISTS on columns and indexes",
         R"(\b(ADD|DROP|CHANGE|MODIFY)\s+(COLUMN\s+|INDEX\s+|KEY\s+)?IF\s+(NOT\s+)?EXISTS\b)"},
        {"IDENTIFIED VIA", R"(\bIDENTIFIED\s+VIA\b)"},
        {"PASSWORD() in an account statement", R"(\bUSING\s+PASSWORD\s*\()"},
        {"Aria tables", R"(\bENGINE\s*=\s*Aria\b)"},
        {"system-versioned tables", R"(\bWITH\s+SYSTEM\s+VERSIONING\b)"},
        {"RETURNING", R"(\bRETURNING\b)"},
        {"sequences", R"(\bCREATE\s+SEQUENCE\b)"},
        {"roles", R"(\bCREATE\s+ROLE\b.*\bWITH\s+ADMIN\b)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        const QRegularExpression re(QString::fromLatin1(c.pattern),
                                    QRegularExpression::CaseInsensitiveOption);
        // An invalid expression never matches, so a typing error in a pattern would otherwise look
        // like a pass.
        ASSERT_TRUE(re.isValid());
        const auto match = re.match(script);
        EXPECT_FALSE(match.hasMatch()) << match.captured(0).toStdString();
    }
}

}  // namespace
