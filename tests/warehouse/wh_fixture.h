// Shared set-up of the warehouse tests: the master server's wh_conn seeded from rows, a
// master connection as the launcher opens it, the TDS test servers and a recorder of
// status callbacks.
#pragma once

#include "msg_box.h"
#include "mysql_test_util.h"
#include "tds_test_server.h"
#include "wh_db.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace WhTest {

// One row of wh_conn. Empty texts and negative numbers are written as NULL when Null is set.
struct TRow {
    int ord = 0;
    QString ctype;
    QString wh_name;
    QString srv_name;
    QString srv_addr;
    long long port = 0;
    QString lan_ip;
    long long lan_port = 0;
    QString uid;
    QString pswd;
    QString db_name;
};

// A MySQL string literal for the admin channel (quotes and backslashes escaped).
QString Literal(const QString& text);
// Replaces every row of wh_conn by these rows.
void SeedWhConn(const std::vector<TRow>& rows);
// A row pointing at a TDS test server with login "wh"/"Pw_1" and database "wh1".
TRow RowFor(const kestrova::test::TdsTestServer& server, int ord, const QString& name);
// The station number the launcher puts into the application name.
void SetStation(const QString& station);

// Status callbacks as they arrive, with the thread each ran on.
struct TStatusLog {
    std::vector<TWhDB*> Senders;
    std::vector<QString> Names;
    bool AllOnMainThread = true;

    TWhStatusEvent Handler() {
        return [this](TWhDB* sender) {
            Senders.push_back(sender);
            Names.push_back(sender->wh_name);
            if (QThread::currentThread() != QCoreApplication::instance()->thread())
                AllOnMainThread = false;
        };
    }
    int CountFor(const QString& name) const;
};

// While it lives, every message box and input query is recorded instead of shown. Boxes
// with only OK are answered OK; questions take the scripted replies in order, and without
// a reply left the answer is No or Cancel.
class TDialogs {
public:
    struct TReply {
        MsgBox::Answer Answer;
        QString Value;  // for input queries
    };

    TDialogs();
    ~TDialogs();
    TDialogs(const TDialogs&) = delete;
    TDialogs& operator=(const TDialogs&) = delete;

    std::vector<TReply> Replies;
    std::vector<MsgBox::TShown> Shown;
    // Called for each box as it is shown (before it is answered).
    std::function<void(const MsgBox::TShown&)> OnShown;

    // The texts shown, "<input>" for an input query.
    QStringList Texts() const;
};

// A test's helper thread (a watcher beside the code under test). It is joined when it goes
// out of scope, also when the test's own code throws or an ASSERT returns early, and an
// exception of its own is caught and reported as a failure of the test: neither may end the
// whole program (a joinable std::thread destroyed, or an exception leaving a thread, calls
// std::terminate).
class TTestThread {
public:
    explicit TTestThread(std::function<void()> body);
    ~TTestThread();
    TTestThread(const TTestThread&) = delete;
    TTestThread& operator=(const TTestThread&) = delete;
    // Waits for the thread and reports its exception, once.
    void Join();

private:
    std::string FError;  // before the thread, which may write it at once
    std::thread FThread;
};

// Processes events for a while, so that queued notices would arrive.
void ProcessEventsFor(int ms);

// A test against the master server: an open master connection in Master.
class TMasterTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<TMySQL56Connection> Master;
};

// The logins the TDS server accepted or refused (the "login_log" of its state).
int LoginCount(const kestrova::test::TdsTestServer& server);

}  // namespace WhTest
