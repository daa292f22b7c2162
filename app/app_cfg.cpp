/*
 * Keeps settings as an ordered list of text lines, looked up as name=value, read whole on
 * construction and written back whole. A change replaces or appends one line and sets Modified,
 * which Save and the destructor go by. One process-wide instance is created on first use and lasts
 * until DestroyAppConfig.
 */
#include "app_cfg.h"

#include "app_globals.h"
#include "app_logger.h"

#include <QFile>
#include <QFileInfo>

namespace {

TAppConfig*& Instance() {
    static TAppConfig* config = nullptr;
    return config;
}

}  // namespace

QString TAppConfig::DefaultFileName() {
    return AppDataFolder() + QString::fromLatin1(AppTitle) + QStringLiteral(".cfg");
}

TAppConfig::TAppConfig() : TAppConfig(DefaultFileName(), false) {}

TAppConfig::TAppConfig(const QString& fileName, bool autoSave) : AutoSave(autoSave), FileName(fileName) {
    Load();
}

TAppConfig::~TAppConfig() {
    if (Modified) Save();
}

// A missing file is not a failure: the list stays empty and LoadFailed stays false, so a later
// Save may create it.
void TAppConfig::Load() {
    Lines.clear();
    Modified = false;
    LoadFailed = false;
    LoadError.clear();
    QFileInfo info(FileName);
    if (!info.exists()) return;
    QFile file(FileName);
    if (info.isDir() || !file.open(QIODevice::ReadOnly)) {
        // Keep going with empty settings, and never replace a file we could not read.
        LoadFailed = true;
        LoadError = info.isDir() ? QStringLiteral("是一个文件夹") : file.errorString();
        Logger().Error(QStringLiteral("读取设置文件失败：%s，%s"), {FileName, LoadError});
        return;
    }
    QByteArray bytes = file.readAll();
    if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
    // Lines end with CR LF, LF or CR, as a text list reads them.
    qsizetype pos = 0;
    const qsizetype n = bytes.size();
    // For example "a=1\r\n\r\nb" gives "a=1", an empty line and "b", while the line end closing
    // "a=1\r\n" adds no empty line.
    while (pos < n) {
        qsizetype end = pos;
        while (end < n && bytes[end] != '\r' && bytes[end] != '\n') ++end;
        TLine line;
        line.Raw = bytes.mid(pos, end - pos);
        line.Text = QString::fromUtf8(line.Raw);
        Lines.push_back(std::move(line));
        if (end < n && bytes[end] == '\r' && end + 1 < n && bytes[end + 1] == '\n') ++end;
        pos = end + 1;
    }
}

bool TAppConfig::Save() {
    if (!Modified) return true;
    if (LoadFailed) {
        Logger().Error(QStringLiteral("设置文件无法读取，未保存更改：%s"), {FileName});
        return false;
    }
    QByteArray bytes;
    for (size_t i = 0; i < Lines.size(); ++i) {
        if (i) bytes += "\r\n";
        // Unchanged lines go back as the bytes that were read, so bytes that are not valid UTF-8
        // survive the round trip through Text.
        bytes += Lines[i].Changed ? Lines[i].Text.toUtf8() : Lines[i].Raw;
    }
    QFile file(FileName);
    const bool existed = file.exists();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() ||
        !file.flush()) {
        Logger().Error(QStringLiteral("保存设置文件失败：%s，%s"), {FileName, file.errorString()});
        // Modified stays set, so a later Save, at the latest the destructor's, tries again.
        return false;
    }
    // The settings hold the protected master password: readable by the owner only.
    if (!existed) file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.close();
    Modified = false;
    return true;
}

// The first matching line wins, ignoring case but not spaces around the name; lines without '='
// are skipped.
int TAppConfig::IndexOfName(const QString& name) const {
    for (size_t i = 0; i < Lines.size(); ++i) {
        const QString& text = Lines[i].Text;
        const qsizetype eq = text.indexOf(QLatin1Char('='));
        if (eq >= 0 && QStringView(text).left(eq).compare(name, Qt::CaseInsensitive) == 0)
            return int(i);
    }
    return -1;
}

QString TAppConfig::GetValue(const QString& name) const {
    const int i = IndexOfName(name);
    if (i < 0) return QString();
    const QString& text = Lines[size_t(i)].Text;
    // Cuts at the first '=', so "a=b=c" yields "b=c"; an empty value looks the same as a missing
    // name.
    return text.mid(text.indexOf(QLatin1Char('=')) + 1);
}

void TAppConfig::SetValue(const QString& name, const QString& value) {
    const int i = IndexOfName(name);
    TLine line;
    line.Text = name + QLatin1Char('=') + value;
    line.Changed = true;
    if (i < 0) {
        Lines.push_back(std::move(line));
    } else {
        Lines[size_t(i)] = std::move(line);
    }
    Modified = true;
    if (AutoSave) Save();
}

TAppConfig& AppConfig() {
    if (!Instance()) Instance() = new TAppConfig();
    return *Instance();
}

void CreateAppConfig() {
    if (!Instance()) Instance() = new TAppConfig();
}

// Deleting the instance runs its destructor, which writes pending changes; a later AppConfig()
// would load the file afresh.
void DestroyAppConfig() {
    delete Instance();
    Instance() = nullptr;
}
