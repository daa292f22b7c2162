/*
 * Keeps the process-wide options and termination flag, and builds the folder and executable paths.
 * ParseAppOptions only returns a value; AppOptions gives the defaults until SetAppOptions stores
 * one. The data folder and executable path are worked out on first use and kept for the rest of
 * the process.
 */
#include "app_globals.h"

#include "win_utils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {
TAppOptions& Options() {
    static TAppOptions options;
    return options;
}

// Goes from false to true once and is never cleared.
bool g_terminationRequested = false;
}  // namespace

bool TerminationRequested() {
    return g_terminationRequested;
}

void RequestTermination() {
    g_terminationRequested = true;
    // exit() rather than quit(): it also ends the loops of open dialogs and message boxes, and
    // works before the main loop has started.
    QCoreApplication::exit(0);
}

TAppOptions ParseAppOptions(const QStringList& args) {
    TAppOptions o;
    for (const QString& arg : args) {
        // Arguments without the two leading dashes, and unknown names, are skipped without an
        // error.
        if (!arg.startsWith(QLatin1String("--"))) continue;
        const qsizetype eq = arg.indexOf(QLatin1Char('='));
        // For "--delete=x" the first equals sign is at 8, so the name is the 6 characters from
        // position 2.
        const QString name = eq < 0 ? arg.mid(2) : arg.mid(2, eq - 2);
        const QString value = eq < 0 ? QString() : arg.mid(eq + 1);
        if (name == QLatin1String("upgrade")) {
            o.Upgrade = true;
        } else if (name == QLatin1String("delete")) {
            // The option with its value is "--delete=<path>"; a bare "--delete" names no
            // file and counts as an empty value.
            o.HasDelete = true;
            o.DeletePath = value;
        } else if (name == QLatin1String("parent")) {
            bool ok = false;
            const uint id = value.toUInt(&ok);
            o.Parent = ok ? std::uint32_t(id) : 0;
        } else if (name == QLatin1String("adm")) {
            o.Adm = true;
        }
    }
    return o;
}

const TAppOptions& AppOptions() {
    return Options();
}
void SetAppOptions(const TAppOptions& options) {
    Options() = options;
}

QString JoinPath(const QString& folder, const QString& name) {
    const QChar sep = QLatin1Char(win_utils::PathSeparator());
    QString f = QDir::toNativeSeparators(folder);
    // An empty folder gets no separator, so the name stays relative instead of pointing at the
    // root.
    if (!f.isEmpty() && !f.endsWith(sep)) f += sep;
    QString n = QDir::toNativeSeparators(name);
    while (n.startsWith(sep)) n.remove(0, 1);
    return f + n;
}

QString AppDataFolder() {
    static const QString folder = [] {
        const QString base = QString::fromStdString(win_utils::GetLocalAppDataFolder());
        const QChar sep = QLatin1Char(win_utils::PathSeparator());
        return JoinPath(JoinPath(base, QString::fromLatin1(VendorName)),
                        QString::fromLatin1(AppTitle)) +
               sep;
    }();
    return folder;
}

bool ForceAppDataFolder() {
    // mkpath also succeeds when the folder is already there.
    return QDir().mkpath(AppDataFolder());
}

QString ExeFullPath() {
    static const QString path =
        QDir::toNativeSeparators(QString::fromStdString(win_utils::ExecutablePath()));
    return path;
}

QString ExeFileName() {
    // QFileInfo splits on forward slashes, so the native path is converted first.
    return QFileInfo(QDir::fromNativeSeparators(ExeFullPath())).fileName();
}
