// What the end-to-end tests share: a private home for the launcher processes they start,
// its log read back line by line, the processes of an executable, and xdotool for the real
// boxes and buttons on the X server.
#pragma once

#include "test_env.h"

#include <gtest/gtest.h>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRect>
#include <QThread>

#include <functional>
#include <string>
#include <vector>

#include <signal.h>

namespace E2e {

inline const QString CRLF = QStringLiteral("\r\n");

// One user's world: a private home whose data folder the launcher uses. `exeName` is the
// launcher's file name there (the log, the installed copy and the stored program are named
// after it).
class Home {
public:
    explicit Home(const QString& exeName = QStringLiteral("kestrova"))
        : root_(TestEnv::NewFolder(QStringLiteral("home"))), exeName_(exeName) {
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert(QStringLiteral("HOME"), root_);
        env_.insert(QStringLiteral("XDG_DATA_HOME"), root_ + QStringLiteral("/.local/share"));
        env_.insert(QStringLiteral("TMPDIR"), root_ + QStringLiteral("/tmp"));
        env_.remove(QStringLiteral("QT_QPA_PLATFORM"));
        QDir().mkpath(root_ + QStringLiteral("/tmp"));
    }
    QString root() const { return root_; }
    QString dataFolder() const {
        return root_ + QStringLiteral("/.local/share/Brovantic/Kestrova/");
    }
    QString installed() const { return dataFolder() + exeName_; }
    // Where a downloaded new version lies while it installs itself.
    QString temporaryCopy() const { return root_ + QStringLiteral("/tmp/") + exeName_; }
    QString logFile() const { return dataFolder() + exeName_ + QStringLiteral(".log"); }
    QStringList logLines() const {
        const QString text = QString::fromUtf8(TestEnv::ReadFile(logFile()));
        return text.isEmpty() ? QStringList() : text.split(CRLF);
    }
    std::string logText() const { return logLines().join(QLatin1Char('\n')).toStdString(); }
    // A copy of the built launcher (or of `source`) in `folder` below the home, or at the
    // installed place when `folder` is empty.
    QString placeCopy(const QString& folder, const QString& source = TestEnv::KestrovaExe()) const {
        const QString path = folder.isEmpty()
                                 ? installed()
                                 : root_ + QLatin1Char('/') + folder + QLatin1Char('/') + exeName_;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(source, path));
        return path;
    }
    QProcessEnvironment env() const { return env_; }
    // The installation's settings: the master server (the password stored protected, base64
    // here) and any further name=value lines.
    void setMaster(const QString& host, int port, const QString& password,
                   const QStringList& more = {}) const {
        QString text = QStringLiteral("MASTER_HOST=%1\r\nMASTER_PORT=%2\r\nMASTER_PASSWORD=%3")
                           .arg(host)
                           .arg(port)
                           .arg(QString::fromLatin1(password.toUtf8().toBase64()));
        for (const QString& line : more) text += CRLF + line;
        TestEnv::WriteFile(dataFolder() + QStringLiteral("Kestrova.cfg"), text.toUtf8());
    }
    // A master server nobody listens at: the connect fails at once.
    void setUnreachableMaster() const {
        setMaster(QStringLiteral("127.0.0.1"), 9, QStringLiteral("x"));
    }

private:
    QString root_;
    QString exeName_;
    QProcessEnvironment env_;
};

// The message after the tag, with the upgrade mark noted.
struct LogLine {
    bool upgrade;
    QDateTime time;
    QString message;
};

inline std::vector<LogLine> Parse(const QStringList& lines) {
    std::vector<LogLine> out;
    for (QString l : lines) {
        LogLine line;
        line.upgrade = l.startsWith(QLatin1Char('*'));
        if (line.upgrade) l.remove(0, 1);
        line.time = QDateTime::fromString(l.left(23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        const qsizetype tag = l.indexOf(QStringLiteral("] "));
        line.message = tag < 0 ? l : l.mid(tag + 2);
        out.push_back(line);
    }
    return out;
}

// The first line with that message at or after `from`, -1 when there is none.
inline int IndexOf(const std::vector<LogLine>& lines, bool upgrade, const QString& message,
                   int from = 0) {
    for (size_t i = size_t(std::max(0, from)); i < lines.size(); ++i)
        if (lines[i].upgrade == upgrade && lines[i].message == message) return int(i);
    return -1;
}

inline bool WaitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QThread::msleep(50);
    }
    return true;
}

// Processes whose executable is `path`.
inline QList<qint64> ProcessesOf(const QString& path) {
    QList<qint64> pids;
    const QStringList entries =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& e : entries) {
        bool ok = false;
        const qint64 pid = e.toLongLong(&ok);
        if (!ok) continue;
        if (QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)) == path) pids << pid;
    }
    return pids;
}

// What the processes of `path` are doing, for the message of a failed wait.
inline std::string Describe(const QString& path) {
    std::string out;
    for (qint64 pid : ProcessesOf(path)) {
        out += "process " + std::to_string(pid) + ":\n";
        QProcess gdb;
        gdb.start(QStringLiteral("gdb"),
                  {QStringLiteral("-batch"), QStringLiteral("-p"), QString::number(pid),
                   QStringLiteral("-ex"), QStringLiteral("thread apply all bt")});
        gdb.waitForFinished(30000);
        out += gdb.readAllStandardOutput().toStdString();
    }
    return out.empty() ? std::string("no such process\n") : out;
}

inline void TerminateAll(const QString& path) {
    for (qint64 pid : ProcessesOf(path)) ::kill(pid_t(pid), SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return ProcessesOf(path).isEmpty(); }, 15000))
        << "still running: " << path.toStdString();
}

inline QString Xdotool(const QStringList& args, int timeoutMs = 40000) {
    QProcess p;
    p.start(QStringLiteral("timeout"),
            QStringList{QString::number(timeoutMs / 1000), QStringLiteral("xdotool")} + args);
    p.waitForFinished(timeoutMs + 5000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The visible windows of process `pid` whose title matches the regular expression (both:
// xdotool's search takes any one of its conditions unless told otherwise).
inline QStringList WindowsOf(qint64 pid, const QString& titlePattern) {
    const QString found = Xdotool(
        {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
         QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--name"), titlePattern},
        10000);
    return found.isEmpty() ? QStringList() : found.split(QLatin1Char('\n'));
}

// A window's title as the X server holds it (_NET_WM_NAME, UTF-8).
inline QString WindowTitle(const QString& id) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_WM_NAME")});
    p.waitForFinished(10000);
    const QString out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    const qsizetype open = out.indexOf(QLatin1Char('"'));
    return open < 0 ? QString() : out.mid(open + 1, out.lastIndexOf(QLatin1Char('"')) - open - 1);
}

// Whether a window is still mapped: false only when the X server says it is gone or
// unmapped (a slow or failed query on a busy machine counts as still there).
inline bool StillShown(const QString& id) {
    QProcess p;
    p.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return true;
    }
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    if (p.exitCode() != 0) {
        const QString error = QString::fromUtf8(p.readAllStandardError());
        return !error.contains(QStringLiteral("No such window")) &&
               !error.contains(QStringLiteral("BadWindow"));
    }
    return out.contains(QStringLiteral("IsViewable"));
}

// Answers the next message box of process `pid` (title "Kestrova", a window not among
// `answered`) with `key`; the box's window id, empty when none came within `ms`.
inline QString AnswerBox(qint64 pid, QStringList& answered, const QString& key, int ms = 60000) {
    QString box;
    WaitFor(
        [&] {
            // The main window's legacy name may read "Kestrova" too: the UTF-8 title decides.
            for (const QString& id : WindowsOf(pid, QStringLiteral("^Kestrova$")))
                if (!answered.contains(id) && WindowTitle(id) == QStringLiteral("Kestrova"))
                    box = id;
            return !box.isEmpty();
        },
        ms);
    if (box.isEmpty()) return box;
    answered << box;
    // A box mapped a moment ago may not take keys yet: it gets a moment first, and the key
    // goes again only while it is still there long after (a next box comes only once this
    // one took its key, so the key cannot reach that one instead).
    QThread::msleep(500);
    for (int attempt = 0; attempt < 10 && StillShown(box); ++attempt) {
        // A real key event (XTEST) to the focused box: one sent to the window directly can
        // also close the box that comes up right after it.
        Xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), box}, 30000);
        Xdotool({QStringLiteral("key"), key}, 30000);
        WaitFor([&] { return !StillShown(box); }, 3000);
    }
    return box;
}

// The visible windows of any process whose title matches the regular expression.
inline QStringList VisibleWindows(const QString& titlePattern) {
    const QString found = Xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                   QStringLiteral("--name"), titlePattern},
                                  10000);
    return found.isEmpty() ? QStringList() : found.split(QLatin1Char('\n'));
}

// Raises a window above the others and clicks at x, y inside it (a real pointer event, so
// it reaches whatever the X server shows there).
inline void RaiseAndClick(const QString& window, const QStringList& at) {
    Xdotool({QStringLiteral("windowraise"), window});
    Xdotool(QStringList{QStringLiteral("mousemove"), QStringLiteral("--window"), window} + at +
            QStringList{QStringLiteral("click"), QStringLiteral("1")});
}

// A window's place and size on the screen as xwininfo reports them; empty when unknown.
inline QRect WindowGeometry(const QString& id) {
    QProcess p;
    p.start(QStringLiteral("xwininfo"), id == QStringLiteral("root")
                                            ? QStringList{QStringLiteral("-root")}
                                            : QStringList{QStringLiteral("-id"), id});
    if (!p.waitForFinished(30000) || p.exitCode() != 0) return {};
    QMap<QString, int> values;
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split(u'\n')) {
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon > 0)
            values.insert(line.left(colon).trimmed(), line.mid(colon + 1).trimmed().toInt());
    }
    return QRect(values.value(QStringLiteral("Absolute upper-left X")),
                 values.value(QStringLiteral("Absolute upper-left Y")),
                 values.value(QStringLiteral("Width")), values.value(QStringLiteral("Height")));
}
inline QRect ScreenGeometry() {
    return WindowGeometry(QStringLiteral("root"));
}

// The top-level windows from the top of the stack down, as xwininfo lists the root's
// children.
inline QStringList StackingOrder() {
    QProcess p;
    p.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-children")});
    if (!p.waitForFinished(30000)) return {};
    QStringList ids;
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split(u'\n')) {
        const QString item = line.trimmed();
        if (!item.startsWith(QStringLiteral("0x"))) continue;
        bool ok = false;
        const qulonglong id = item.section(QLatin1Char(' '), 0, 0).toULongLong(&ok, 16);
        if (ok) ids << QString::number(id);
    }
    return ids;
}

// The server the mariadb fixture started, from its server.env.
inline QMap<QString, QString> MasterServer() {
    QMap<QString, QString> values;
    const QString file = qEnvironmentVariable("KESTROVA_MASTER_SERVER");
    for (const QByteArray& line : TestEnv::ReadFile(file).split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq <= 0) continue;
        QString value = QString::fromUtf8(line.mid(eq + 1)).trimmed();
        if (value.size() >= 2 &&
            (value.startsWith(QLatin1Char('\'')) || value.startsWith(QLatin1Char('"'))))
            value = value.mid(1, value.size() - 2);
        values.insert(QString::fromUtf8(line.left(eq)).trimmed(), value);
    }
    return values;
}

}  // namespace E2e
