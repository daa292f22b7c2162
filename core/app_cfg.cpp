#include "app_cfg.h"

#include "app_globals.h"
#include "app_logger.h"
#include "win_utils.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

namespace {

std::unique_ptr<TAppConfig>& Instance() {
    return ProcessInstance<TAppConfig>();
}

}  // namespace

QString TAppConfig::DefaultFileName() {
    return AppDataFolder() + QString::fromLatin1(AppTitle) + QStringLiteral(".cfg");
}

TAppConfig::TAppConfig() : TAppConfig(DefaultFileName(), false) {}

TAppConfig::TAppConfig(const QString& fileName, bool autoSave)
    : AutoSave(autoSave), FileName(fileName) {
    Load();
}

TAppConfig::~TAppConfig() {
    if (Modified) Save();
}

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
        bytes += Lines[i].Changed ? Lines[i].Text.toUtf8() : Lines[i].Raw;
    }
    // The settings go to a new file beside the old one, which then takes its place in one
    // step: a crash or a full disk leaves the old settings whole. The file that holds the
    // protected master password is readable by its owner only, whatever it was before;
    // otherwise an existing file keeps its permissions and a new one is owner-only.
    const QFileInfo old(FileName);
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const bool holdsSecret = IndexOfName(QStringLiteral("MASTER_PASSWORD")) >= 0;
    QTemporaryFile file(FileName + QStringLiteral(".XXXXXX"));
    const auto fail = [this](const QString& reason) {
        Logger().Error(QStringLiteral("保存设置文件失败：%s，%s"), {FileName, reason});
        return false;
    };
    if (!file.open()) return fail(file.errorString());
    if (!file.setPermissions(old.exists() && !holdsSecret ? old.permissions() : ownerOnly) ||
        file.write(bytes) != bytes.size() || !file.flush())
        return fail(file.errorString());
    file.close();
    const std::string temp = file.fileName().toStdString();
    if (!win_utils::FlushFileToDisk(temp)) return fail(QStringLiteral("无法写入磁盘"));
    // From here the seam owns the new file: it becomes the settings file or is removed.
    file.setAutoRemove(false);
    if (!win_utils::ReplaceFileWithWait(temp, FileName.toStdString(), 0))
        return fail(QStringLiteral("无法替换原文件"));
    Modified = false;
    return true;
}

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
    if (!Instance()) Instance() = std::make_unique<TAppConfig>();
    return *Instance();
}

void CreateAppConfig() {
    if (!Instance()) Instance() = std::make_unique<TAppConfig>();
}

void DestroyAppConfig() {
    Instance().reset();
}
