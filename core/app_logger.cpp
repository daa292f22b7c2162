#include "app_logger.h"

#include "app_globals.h"
#include "win_utils.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <thread>

namespace {

const QString kCrlf = QStringLiteral("\r\n");

// A file longer than this many bytes is read from its tail only: a UTF-16 code unit takes
// at most three UTF-8 bytes, so the tail still holds more than the cap, and trimming it
// gives the same text as trimming the whole file.
constexpr qint64 kTailBytes = qint64(TAppLogger::MaxLength + 2) * 3;
// How long a save waits for a log that another program holds (see Save).
constexpr std::uint32_t kLogReplaceWaitMs = 3000;

QString DecodeUtf8(QByteArray bytes, bool fromTail) {
    qsizetype skip = 0;
    if (fromTail) {
        // Start at a character boundary.
        while (skip < 3 && skip < bytes.size() && (uchar(bytes[skip]) & 0xC0) == 0x80) ++skip;
    } else if (bytes.startsWith("\xEF\xBB\xBF")) {
        skip = 3;
    }
    return QString::fromUtf8(bytes.constData() + skip, bytes.size() - skip);
}

}  // namespace

TAppLogger::TAppLogger(const QString& fileName, int retryDelayMs) : FileName(fileName) {
    for (int attempt = 0; attempt < 10 && !Loaded; ++attempt) {
        Load();
        if (!Loaded && retryDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(retryDelayMs));
    }
}

TAppLogger::~TAppLogger() {
    std::lock_guard<std::mutex> guard(Lock);
    if (!Saved) Save();
}

QString TAppLogger::LogFileName() {
    ForceAppDataFolder();
    const QString base = QFileInfo(QDir::fromNativeSeparators(ExeFullPath())).completeBaseName();
    return AppDataFolder() + base + QStringLiteral(".log");
}

bool TAppLogger::ReadFileText(QString& text) const {
    QFile file(FileName);
    if (QFileInfo(FileName).isDir() || !file.open(QIODevice::ReadOnly)) return false;
    const qint64 size = file.size();
    const bool fromTail = size > kTailBytes;
    if (fromTail && !file.seek(size - kTailBytes)) return false;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return false;
    text = DecodeUtf8(bytes, fromTail);
    return true;
}

void TAppLogger::Load() {
    if (Loaded) return;
    if (FileName.isEmpty()) FileName = LogFileName();
    if (!QFileInfo::exists(FileName)) {
        Loaded = true;
        return;
    }
    QString text;
    if (!ReadFileText(text)) return;  // held by someone else: try later
    SetContent(text);
    RememberWrite();
    Loaded = true;
}

bool TAppLogger::ChangedOnDisk() const {
    // WrittenSize -1: there was no file; one that appeared since was made by someone else.
    const QFileInfo info(FileName);
    return info.exists() &&
           (info.size() != WrittenSize || info.lastModified().toMSecsSinceEpoch() != WrittenTime);
}

void TAppLogger::SetContent(const QString& text) {
    Content = text;
    Bytes = Content.toUtf8();
}

void TAppLogger::RememberWrite() {
    const QFileInfo info(FileName);
    WrittenSize = info.exists() ? info.size() : -1;
    WrittenTime = info.exists() ? info.lastModified().toMSecsSinceEpoch() : 0;
}

void TAppLogger::Save() {
    if (Saved) return;
    // The text goes to a new file beside the log, which then takes the log's place in one
    // step: a write that fails part-way (a full disk) leaves the log as it was, and the next
    // line writes it whole again. The log's own permissions carry over.
    const QFileInfo old(FileName);
    QString temp;
    {
        // A QTemporaryFile keeps its handle open after close() until it is destroyed, and
        // Windows moves no file that is open without shared delete: the block ends it first.
        QTemporaryFile file(FileName + QStringLiteral(".XXXXXX"));
        if (!file.open()) return;
        file.setPermissions(old.exists() ? old.permissions()
                                         : QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ReadGroup | QFileDevice::ReadOther);
        if (file.write(Bytes) != Bytes.size() || !file.flush()) return;
        // On failure the seam removes the new file; on success it is the log.
        file.setAutoRemove(false);
        temp = file.fileName();
    }
    // A log held a moment (a virus scanner, another copy reading it) is waited for; held for
    // longer, the lines stay unsaved and the next line writes them whole again, so a log held
    // for good does not stall every line for the full wait of the program's other files.
    if (!win_utils::ReplaceFileWithWait(temp.toStdString(), FileName.toStdString(),
                                        kLogReplaceWaitMs))
        return;
    RememberWrite();
    Saved = true;
    Unsaved.clear();
}

qsizetype TAppLogger::TrimCount(const QString& text) {
    // The first line start at which the rest fits; without one, keep the last units.
    qsizetype from = 0;
    while (text.size() - from > MaxLength) {
        const qsizetype br = text.indexOf(kCrlf, from);
        if (br < 0) return text.size() - MaxLength;
        from = br + 2;
    }
    return from;
}

void TAppLogger::Trim(QString& text) {
    text.remove(0, TrimCount(text));
}

void TAppLogger::AddLine(const QString& line) {
    const QString marked = AppOptions().Upgrade ? QStringLiteral("*") + line : line;
    std::lock_guard<std::mutex> guard(Lock);
    if (FileName.isEmpty()) FileName = LogFileName();
    // Both processes of an upgrade write this file: read, append and write under a lock
    // between processes so neither overwrites the other's line. A lock that cannot be had in
    // time (or a folder where none can be made) does not stop the line.
    const std::intptr_t fileLock =
        win_utils::AcquireFileLock((FileName + QStringLiteral(".lock")).toStdString(), 2000);
    struct Release {
        std::intptr_t lock;
        ~Release() { win_utils::ReleaseFileLock(lock); }
    } release{fileLock};
    if (!Loaded) Load();
    if (!Pending.isEmpty()) Pending += kCrlf;
    Pending += marked;
    if (!Loaded) return;
    if (ChangedOnDisk()) {
        QString fresh;
        if (ReadFileText(fresh)) {
            // Another copy wrote meanwhile. Its text is the file now; our lines that never
            // reached the file follow it, so none is lost.
            SetContent(fresh);
            if (!Unsaved.isEmpty()) Pending = Unsaved + kCrlf + Pending;
            Unsaved.clear();
        }
    }
    Unsaved = Unsaved.isEmpty() ? Pending : Unsaved + kCrlf + Pending;
    Trim(Unsaved);
    const QString addition = Content.isEmpty() ? Pending : kCrlf + Pending;
    Pending.clear();
    Content += addition;
    Bytes += addition.toUtf8();
    const qsizetype cut = TrimCount(Content);
    if (cut > 0) {
        if (Content.at(cut - 1).isHighSurrogate()) {
            // The cut splits a character: encode the rest anew.
            SetContent(Content.mid(cut));
        } else {
            Bytes.remove(0, QStringView(Content).left(cut).toUtf8().size());
            Content.remove(0, cut);
        }
    }
    Saved = false;
    Save();
}

static QString Stamp() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

void TAppLogger::Info(const QString& text) {
    AddLine(Stamp() + QStringLiteral(" [INFO] ") + text);
}
void TAppLogger::Error(const QString& text) {
    AddLine(Stamp() + QStringLiteral(" [ERROR] ") + text);
}

QString TAppLogger::fileName() const {
    std::lock_guard<std::mutex> guard(Lock);
    return FileName;
}
bool TAppLogger::loaded() const {
    std::lock_guard<std::mutex> guard(Lock);
    return Loaded;
}
QString TAppLogger::content() const {
    std::lock_guard<std::mutex> guard(Lock);
    return Content;
}
QString TAppLogger::pending() const {
    std::lock_guard<std::mutex> guard(Lock);
    return Pending;
}

namespace {
std::mutex& InstanceLock() {
    static std::mutex m;
    return m;
}
std::unique_ptr<TAppLogger>& Instance() {
    return ProcessInstance<TAppLogger>();
}
}  // namespace

TAppLogger& Logger() {
    std::lock_guard<std::mutex> guard(InstanceLock());
    if (!Instance()) Instance() = std::make_unique<TAppLogger>();
    return *Instance();
}

void ShutdownLogger() {
    TAppLogger* logger;
    {
        std::lock_guard<std::mutex> guard(InstanceLock());
        logger = Instance().get();
    }
    if (!logger) return;
    logger->Info(QStringLiteral("<<<程序结束运行 %s"), {ExeFullPath()});
    std::unique_ptr<TAppLogger> owned;
    {
        std::lock_guard<std::mutex> guard(InstanceLock());
        owned = std::move(Instance());
    }
    // Saved and freed outside the lock, as before anyone could ask for a new one.
    owned.reset();
}
