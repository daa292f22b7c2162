#include "app_cfg.h"

#include "app_globals.h"
#include "app_logger.h"
#include "win_utils.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace {

std::unique_ptr<TAppConfig>& Instance() {
    return ProcessInstance<TAppConfig>();
}

// Reading and writing the file take only moments; a launcher that holds the lock longer has
// stopped, and then the work goes on without it rather than losing this launcher's settings.
constexpr std::uint32_t kLockWaitMs = 5000;
// A virus scanner or an indexer that opened the settings file keeps Windows from replacing
// it for a moment.
constexpr std::uint32_t kReplaceWaitMs = win_utils::kHeldFileWaitMs;

// The lock between the launchers for one read or one read-and-write of the settings file.
class TSettingsLock {
public:
    explicit TSettingsLock(const QString& fileName)
        : FLock(win_utils::AcquireFileLock(TAppConfig::LockFileName(fileName).toStdString(),
                                           kLockWaitMs)) {}
    ~TSettingsLock() { win_utils::ReleaseFileLock(FLock); }
    TSettingsLock(const TSettingsLock&) = delete;
    TSettingsLock& operator=(const TSettingsLock&) = delete;
    bool Held() const { return FLock != 0; }

private:
    std::intptr_t FLock;
};

}  // namespace

QString TAppConfig::DefaultFileName() {
    return AppDataFolder() + QString::fromLatin1(AppTitle) + QStringLiteral(".cfg");
}

QString TAppConfig::LockFileName(const QString& fileName) {
    return fileName + QStringLiteral(".lock");
}

TAppConfig::TAppConfig() : TAppConfig(DefaultFileName(), false) {}

TAppConfig::TAppConfig(const QString& fileName, bool autoSave)
    : AutoSave(autoSave), FileName(fileName) {
    Load();
}

TAppConfig::~TAppConfig() {
    if (Modified) Save();
}

TAppConfig::TReadResult TAppConfig::ReadFile(std::vector<TLine>& lines, QString& error) const {
    lines.clear();
    error.clear();
    QFileInfo info(FileName);
    if (!info.exists()) return TReadResult::Missing;
    QFile file(FileName);
    if (info.isDir() || !file.open(QIODevice::ReadOnly)) {
        error = info.isDir() ? QStringLiteral("是一个文件夹") : file.errorString();
        return TReadResult::Failed;
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        error = file.errorString();
        return TReadResult::Failed;
    }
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
        lines.push_back(std::move(line));
        if (end < n && bytes[end] == '\r' && end + 1 < n && bytes[end + 1] == '\n') ++end;
        pos = end + 1;
    }
    return TReadResult::Read;
}

void TAppConfig::Load() {
    Lines.clear();
    Changes.clear();
    Modified = false;
    LoadError.clear();
    // A file that is not there is not waited for (and no lock file made for it).
    if (!QFileInfo::exists(FileName)) return;
    TSettingsLock lock(FileName);
    ++FReads;
    if (ReadFile(Lines, LoadError) == TReadResult::Failed) {
        // Keep going with empty settings, and never replace a file we could not read.
        Logger().Error(QStringLiteral("读取设置文件失败：%s，%s"), {FileName, LoadError});
    }
}

bool TAppConfig::Reload() {
    std::vector<TLine> fresh;
    QString error;
    TReadResult result;
    {
        TSettingsLock lock(FileName);
        result = ReadFile(fresh, error);
    }
    if (result == TReadResult::Failed) {
        LoadError = error;
        Logger().Error(QStringLiteral("读取设置文件失败：%s，%s"), {FileName, error});
        return false;
    }
    RebaseChanges(fresh);
    ApplyChanges(fresh);
    Lines = std::move(fresh);
    LoadError.clear();
    return true;
}

bool TAppConfig::Save() {
    if (!Modified) return true;
    const auto fail = [this](const QString& reason) {
        Logger().Error(QStringLiteral("保存设置文件失败：%s，%s"), {FileName, reason});
        return false;
    };
    TSettingsLock lock(FileName);
    if (!lock.Held())
        Logger().Error(QStringLiteral("设置文件锁定失败，不加锁保存：%s"), {FileName});

    // What the file holds now, with another launcher's saves, and this copy's own changes
    // on top: the last saver's value counts for a name both changed.
    std::vector<TLine> merged;
    QString error;
    if (ReadFile(merged, error) == TReadResult::Failed) {
        LoadError = error;
        Logger().Error(QStringLiteral("设置文件无法读取，未保存更改：%s"), {FileName});
        return false;
    }
    RebaseChanges(merged);
    ApplyChanges(merged);
    QByteArray bytes;
    for (size_t i = 0; i < merged.size(); ++i) {
        if (i) bytes += "\r\n";
        bytes += merged[i].Changed ? merged[i].Text.toUtf8() : merged[i].Raw;
    }
    // The settings go to a new file beside the old one, which then takes its place in one
    // step: a crash or a full disk leaves the old settings whole. The file that holds the
    // protected master password is readable by its owner only, whatever it was before;
    // otherwise an existing file keeps its permissions and a new one is owner-only.
    const QFileInfo old(FileName);
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const bool holdsSecret = IndexOfName(merged, QStringLiteral("MASTER_PASSWORD")) >= 0;
    std::string temp;
    {
        // A QTemporaryFile keeps its handle open after close() until it is destroyed, and
        // Windows moves no file that is open without shared delete: the block ends it first.
        QTemporaryFile file(FileName + QStringLiteral(".XXXXXX"));
        if (!file.open()) return fail(file.errorString());
        if (!file.setPermissions(old.exists() && !holdsSecret ? old.permissions() : ownerOnly) ||
            file.write(bytes) != bytes.size() || !file.flush())
            return fail(file.errorString());
        file.setAutoRemove(false);
        temp = file.fileName().toStdString();
    }
    if (!win_utils::FlushFileToDisk(temp)) {
        QFile::remove(QString::fromStdString(temp));
        return fail(QStringLiteral("无法写入磁盘"));
    }
    // From here the seam owns the new file: it becomes the settings file or is removed.
    if (!win_utils::ReplaceFileWithWait(temp, FileName.toStdString(), kReplaceWaitMs))
        return fail(QStringLiteral("无法替换原文件"));
    for (TLine& line : merged) {
        if (line.Changed) line.Raw = line.Text.toUtf8();
        line.Changed = false;
    }
    Lines = std::move(merged);
    Changes.clear();
    Modified = false;
    LoadError.clear();
    return true;
}

int TAppConfig::IndexOfName(const std::vector<TLine>& lines, const QString& name) {
    for (size_t i = 0; i < lines.size(); ++i) {
        const QString& text = lines[i].Text;
        const qsizetype eq = text.indexOf(QLatin1Char('='));
        if (eq >= 0 && QStringView(text).left(eq).compare(name, Qt::CaseInsensitive) == 0)
            return int(i);
    }
    return -1;
}

// The first line with the name becomes name=value, or such a line is appended.
void TAppConfig::Apply(std::vector<TLine>& lines, const QString& name, const QString& value) {
    const int i = IndexOfName(lines, name);
    TLine line;
    line.Text = name + QLatin1Char('=') + value;
    line.Changed = true;
    if (i < 0) {
        lines.push_back(std::move(line));
    } else {
        lines[size_t(i)] = std::move(line);
    }
}

void TAppConfig::ApplyChanges(std::vector<TLine>& lines) const {
    for (const TChange& change : Changes) Apply(lines, change.Name, change.Value);
}

void TAppConfig::RebaseChanges(const std::vector<TLine>& fresh) {
    const auto valueIn = [&fresh](const QString& name, bool& present) {
        const int i = IndexOfName(fresh, name);
        present = i >= 0;
        if (!present) return QString();
        const QString& text = fresh[size_t(i)].Text;
        return text.mid(text.indexOf(QLatin1Char('=')) + 1);
    };
    std::vector<TChange> kept;
    for (TChange& change : Changes) {
        bool present = false;
        const QString now = valueIn(change.Name, present);
        const bool savedByAnother = present != change.HadBase || now != change.Base;
        // Another launcher saved the name after this copy's last read; this copy set it
        // before that read: the other's value is the later one.
        if (savedByAnother && change.Read < FReads) continue;
        change.Base = now;
        change.HadBase = present;
        kept.push_back(std::move(change));
    }
    Changes = std::move(kept);
    ++FReads;
}

QString TAppConfig::GetValue(const QString& name) const {
    const int i = IndexOfName(Lines, name);
    if (i < 0) return QString();
    const QString& text = Lines[size_t(i)].Text;
    return text.mid(text.indexOf(QLatin1Char('=')) + 1);
}

void TAppConfig::SetValue(const QString& name, const QString& value) {
    // One change per name (names compare without regard to case), in the order of the first
    // change, so names new to the file are appended in the order this copy added them.
    auto it = std::find_if(Changes.begin(), Changes.end(), [&name](const TChange& change) {
        return change.Name.compare(name, Qt::CaseInsensitive) == 0;
    });
    if (it == Changes.end()) {
        // Without a change of its own, the lines hold the name as the file did at the last
        // read.
        TChange change{name, value, GetValue(name), IndexOfName(Lines, name) >= 0, FReads};
        Changes.push_back(std::move(change));
    } else {
        it->Name = name;
        it->Value = value;
        it->Read = FReads;
    }
    Apply(Lines, name, value);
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
