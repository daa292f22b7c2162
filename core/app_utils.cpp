#include "app_utils.h"

#include "win_utils.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <chrono>
#include <thread>

void DelayWithMessages(int ms) {
    // Sleep in a nested event loop instead of spinning: events (timers, paints, posted
    // events) are handled as they arrive and the call returns once the time has passed.
    const std::uint64_t start = win_utils::TickCount64();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    for (;;) {
        const std::uint64_t elapsed = win_utils::TickCount64() - start;
        if (ms <= 0 || elapsed >= std::uint64_t(ms)) break;
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        const int rest = int(std::uint64_t(ms) - elapsed);
        timer.start(rest);
        if (loop.exec() < 0) {
            // The application is ending and its loops no longer run: events still move, and
            // the rest of the time passes without spinning.
            QCoreApplication::processEvents(QEventLoop::AllEvents, rest);
            std::this_thread::sleep_for(std::chrono::milliseconds(rest));
        }
    }
}

QString FileVersionText(const QString& path) {
    QFileInfo info(path);
    if (!info.exists() || !info.isFile()) return QString();
    QDateTime t = info.lastModified().toLocalTime();
    const QTime time = t.time();
    // Two-second resolution: the seconds value is always even.
    t.setTime(QTime(time.hour(), time.minute(), time.second() & ~1));
    return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

namespace {

constexpr int kInstanceMarks = 16;
// The lock this process holds and its index (-1: none).
std::intptr_t g_instanceLock = 0;
int g_instanceMark = -1;

std::string InstanceMarkPath(const QString& dataFolder, int index) {
    QString folder = dataFolder;
    if (!folder.isEmpty() && !folder.endsWith(QLatin1Char('/')) &&
        !folder.endsWith(QLatin1Char('\\')))
        folder += QLatin1Char(win_utils::PathSeparator());
    return (folder + QStringLiteral("kestrova.running.%1.lock").arg(index)).toStdString();
}

}  // namespace

void HoldInstanceMark(const QString& dataFolder) {
    if (g_instanceLock) return;
    for (int i = 0; i < kInstanceMarks; ++i) {
        const std::intptr_t lock = win_utils::AcquireFileLock(InstanceMarkPath(dataFolder, i), 0);
        if (lock) {
            g_instanceLock = lock;
            g_instanceMark = i;
            return;
        }
    }
}

bool AnotherInstanceRuns(const QString& dataFolder) {
    for (int i = 0; i < kInstanceMarks; ++i) {
        if (i == g_instanceMark) continue;
        const std::string path = InstanceMarkPath(dataFolder, i);
        if (!win_utils::FileExists(path)) continue;
        const std::intptr_t lock = win_utils::AcquireFileLock(path, 0);
        if (!lock) return true;
        win_utils::ReleaseFileLock(lock);
    }
    return false;
}
