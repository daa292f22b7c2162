// The package itself: entry names, unpacking with libzip, versions and fetching.
#include "wh_package.h"

#include "app_error.h"
#include "app_format.h"
#include "app_globals.h"
#include "win_utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryFile>

#include <zip.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const char* const kUnsafeName = "软件包中的文件名不安全：%s";

bool IsSeparator(QChar c) {
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

// The names Windows gives to devices in every folder; "COM¹" and the like count too.
bool IsDeviceName(const QString& part) {
    QString base = part.section(QLatin1Char('.'), 0, 0);
    while (base.endsWith(QLatin1Char(' '))) base.chop(1);
    base = base.toUpper();
    static const QStringList plain = {QStringLiteral("CON"),    QStringLiteral("PRN"),
                                      QStringLiteral("AUX"),    QStringLiteral("NUL"),
                                      QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (plain.contains(base)) return true;
    if (base.size() == 4 &&
        (base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT")))) {
        const QChar n = base.at(3);
        return (n >= QLatin1Char('1') && n <= QLatin1Char('9')) || n == QChar(0x00B9) ||
               n == QChar(0x00B2) || n == QChar(0x00B3);
    }
    return false;
}

QString ZipErrorText(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

// A path as the file system takes it from libzip (UTF-8 on Windows, the locale elsewhere).
QByteArray ArchivePath(const QString& path) {
#ifdef Q_OS_WIN
    return QDir::toNativeSeparators(path).toUtf8();
#else
    return QFile::encodeName(path);
#endif
}

std::string Native(const QString& path) {
    return QDir::toNativeSeparators(path).toStdString();
}

// One file entry to extract: its index, its name as text and the permissions it gets.
struct TEntry {
    zip_uint64_t Index = 0;
    QString Name;
    bool Directory = false;
    bool Executable = false;
};

constexpr zip_uint32_t kUnixTypeMask = 0170000;
constexpr zip_uint32_t kUnixSymlink = 0120000;

// Removes the temporary files of an unpacking that did not complete.
class TTempFiles {
public:
    ~TTempFiles() {
        for (const auto& item : Items)
            if (!item.first.isEmpty()) QFile::remove(item.first);
    }
    std::vector<std::pair<QString, QString>> Items;  // temporary file, target
};

// Writes the unpacked entries to their files on a thread of its own, so that the file system
// takes one block while the next is read and inflated. The inflating side takes an empty block
// from a small pool, fills it and passes it on; the writer gives it back once written, so the
// memory stays a few blocks whatever the entries' sizes. Every file is written beside its
// target first (see TTempFiles). The first error stops the writing; what follows is dropped.
class TEntryWriter {
public:
    static constexpr std::size_t kBlockSize = 256 * 1024;
    static constexpr int kBlocks = 8;

    struct TBlock {
        std::vector<char> Bytes = std::vector<char>(kBlockSize);
        std::size_t Size = 0;
    };

    explicit TEntryWriter(TTempFiles& temps) : Temps(temps) {
        Pool.resize(kBlocks);
        for (TBlock& block : Pool) Free.push_back(&block);
        Thread = std::thread([this] { Run(); });
    }
    ~TEntryWriter() { Finish(); }
    TEntryWriter(const TEntryWriter&) = delete;
    TEntryWriter& operator=(const TEntryWriter&) = delete;

    // A new file at `target`, in `folder` (made when missing), executable or not.
    void Begin(const QString& target, const QString& folder, bool executable) {
        TTask task;
        task.Kind = TTask::TKind::Begin;
        task.Target = target;
        task.Folder = folder;
        task.Executable = executable;
        Push(std::move(task));
    }
    // An empty block to fill: waits while the writer holds all of them.
    TBlock* Take() {
        std::unique_lock<std::mutex> guard(Lock);
        Returned.wait(guard, [this] { return !Free.empty(); });
        TBlock* block = Free.back();
        Free.pop_back();
        return block;
    }
    // The block's Size bytes are the next bytes of the current file.
    void Put(TBlock* block) {
        TTask task;
        task.Kind = TTask::TKind::Data;
        task.Block = block;
        Push(std::move(task));
    }
    // Gives an unused block back.
    void Return(TBlock* block) {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Free.push_back(block);
        }
        Returned.notify_one();
    }
    // The current file is complete: flushed, closed and given its permissions.
    void End() {
        TTask task;
        task.Kind = TTask::TKind::End;
        Push(std::move(task));
    }
    bool Failed() const {
        std::lock_guard<std::mutex> guard(Lock);
        return Error != nullptr;
    }
    // Waits until everything passed on is written (or dropped after an error), ends the
    // thread and raises the first error.
    void Finish() {
        if (Thread.joinable()) {
            TTask task;
            task.Kind = TTask::TKind::Stop;
            Push(std::move(task));
            Thread.join();
        }
    }
    void RaiseError() const {
        if (Error) std::rethrow_exception(Error);
    }

private:
    struct TTask {
        enum class TKind { Begin, Data, End, Stop } Kind = TKind::Stop;
        QString Target;
        QString Folder;
        bool Executable = false;
        TBlock* Block = nullptr;
    };

    void Push(TTask task) {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Tasks.push_back(std::move(task));
        }
        Queued.notify_one();
    }

    void Run() {
        for (;;) {
            TTask task;
            {
                std::unique_lock<std::mutex> guard(Lock);
                Queued.wait(guard, [this] { return !Tasks.empty(); });
                task = std::move(Tasks.front());
                Tasks.pop_front();
            }
            if (task.Kind == TTask::TKind::Stop) {
                File.reset();
                return;
            }
            bool failed = false;
            {
                std::lock_guard<std::mutex> guard(Lock);
                failed = Error != nullptr;
            }
            if (!failed) {
                try {
                    Do(task);
                } catch (...) {
                    File.reset();
                    std::lock_guard<std::mutex> guard(Lock);
                    Error = std::current_exception();
                }
            }
            if (task.Block) Return(task.Block);
        }
    }

    EAppError Fail(const QString& reason) const {
        return EAppError(Format(QStringLiteral("解压缩文件[%s]失败：%s"),
                                {QDir::toNativeSeparators(Target), reason}));
    }

    void Do(const TTask& task) {
        switch (task.Kind) {
            case TTask::TKind::Begin: {
                Target = task.Target;
                Executable = task.Executable;
                if (!MadeFolders.contains(task.Folder)) {
                    if (!QDir().mkpath(task.Folder))
                        throw EAppError(Format(QStringLiteral("无法创建文件夹[%s]"),
                                               {QDir::toNativeSeparators(task.Folder)}));
                    MadeFolders.insert(task.Folder);
                }
                // Nothing half-written ever carries a real name.
                File = std::make_unique<QTemporaryFile>(task.Folder + QStringLiteral("/.~") +
                                                        QFileInfo(Target).fileName() +
                                                        QStringLiteral(".XXXXXX"));
                File->setAutoRemove(false);
                if (!File->open()) throw Fail(File->errorString());
                Temps.Items.emplace_back(File->fileName(), Target);
                break;
            }
            case TTask::TKind::Data: {
                const qint64 n = qint64(task.Block->Size);
                if (File->write(task.Block->Bytes.data(), n) != n) throw Fail(File->errorString());
                break;
            }
            case TTask::TKind::End: {
                if (!File->flush()) throw Fail(File->errorString());
                const QString name = File->fileName();
                File->close();
                File.reset();
                QFileDevice::Permissions permissions =
                    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                    QFileDevice::ReadOther;
                if (Executable)
                    permissions |=
                        QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
                QFile::setPermissions(name, permissions);
                break;
            }
            case TTask::TKind::Stop:
                break;
        }
    }

    TTempFiles& Temps;
    std::vector<TBlock> Pool;
    mutable std::mutex Lock;
    std::condition_variable Queued;
    std::condition_variable Returned;
    std::deque<TTask> Tasks;
    std::vector<TBlock*> Free;
    std::exception_ptr Error;
    std::thread Thread;
    // The writer thread's own.
    QSet<QString> MadeFolders;
    std::unique_ptr<QTemporaryFile> File;
    QString Target;
    bool Executable = false;
};

}  // namespace

// ---- names --------------------------------------------------------------------------

bool IsSafePathComponent(const QString& part) {
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return false;
    for (const QChar c : part) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F) return false;
        if (QStringView(u"/\\:*?\"<>|").contains(c)) return false;
    }
    if (part.endsWith(QLatin1Char('.')) || part.endsWith(QLatin1Char(' '))) return false;
    return !IsDeviceName(part);
}

bool IsSafePackageEntryName(const QString& name) {
    if (name.isEmpty() || IsSeparator(name.front())) return false;
    QStringList parts;
    QString part;
    for (const QChar c : name) {
        if (IsSeparator(c)) {
            parts.append(part);
            part.clear();
        } else {
            part += c;
        }
    }
    // A folder entry ends with a separator: its last part is empty and stays out.
    if (!part.isEmpty() || parts.isEmpty()) parts.append(part);
    for (const QString& p : parts)
        if (!IsSafePathComponent(p)) return false;
    return parts.front() == QString::fromUtf8(WarehouseSoftwareFolderName) &&
           (parts.size() > 1 || IsSeparator(name.back()));
}

QString DecodeEntryName(const QByteArray& raw, bool utf8) {
    if (utf8) return QString::fromUtf8(raw);
    for (const char c : raw)
        if (static_cast<unsigned char>(c) >= 0x80)
            return QString::fromStdString(win_utils::GbkToUtf8(raw.toStdString()));
    return QString::fromLatin1(raw);
}

// ---- unpacking ------------------------------------------------------------------------

void UnpackWhPackage(const QString& zipPath, const QString& dataFolder,
                     const TProgressEvent& onProgress) {
    if (onProgress) onProgress(QStringLiteral("正在解压缩：%.d%%"), 0);
    int openError = 0;
    ZipArchive archive(zip_open(ArchivePath(zipPath).constData(), ZIP_RDONLY, &openError));
    if (!archive)
        throw EAppError(Format(QStringLiteral("无法打开软件包[%s]：%s"),
                               {QDir::toNativeSeparators(zipPath), ZipErrorText(openError)}));
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);

    // The whole directory first: one unsafe entry refuses the package before anything is
    // written.
    std::vector<TEntry> entries;
    entries.reserve(std::size_t(count > 0 ? count : 0));
    for (zip_int64_t i = 0; i < count; ++i) {
        TEntry entry;
        entry.Index = zip_uint64_t(i);
        const char* raw = zip_get_name(archive.get(), entry.Index, ZIP_FL_ENC_RAW);
        const char* strict = zip_get_name(archive.get(), entry.Index, ZIP_FL_ENC_STRICT);
        if (!raw || !strict)
            throw EAppError(Format(QStringLiteral("软件包[%s]已损坏：%s"),
                                   {QDir::toNativeSeparators(zipPath),
                                    QString::fromUtf8(zip_strerror(archive.get()))}));
        // libzip converts a name without the UTF-8 flag from CP437 when asked to follow the
        // format strictly, which changes every byte of 128 or more; a name that comes back
        // unchanged is ASCII or marked as UTF-8.
        const bool utf8 = std::strcmp(raw, strict) == 0;
        entry.Name = DecodeEntryName(QByteArray(raw), utf8);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive.get(), entry.Index, 0, &system, &attributes) !=
            0)
            attributes = 0;
        const zip_uint32_t mode = system == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
        if (!IsSafePackageEntryName(entry.Name) || (mode & kUnixTypeMask) == kUnixSymlink)
            throw EAppError(Format(QString::fromUtf8(kUnsafeName), {entry.Name}));
        entry.Directory = IsSeparator(entry.Name.back());
        entry.Executable = (mode & 0111) != 0;
        entries.push_back(std::move(entry));
    }

    QString root = QDir::fromNativeSeparators(dataFolder);
    if (!root.endsWith(QLatin1Char('/'))) root += QLatin1Char('/');
    TTempFiles temps;
    {
        // Ends (and waits for) its thread before `temps` can remove what it wrote.
        TEntryWriter writer(temps);
        for (std::size_t position = 0; position < entries.size(); ++position) {
            const TEntry& entry = entries[position];
            if (!entry.Directory) {
                if (writer.Failed()) break;
                QString relative = entry.Name;
                relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
                const QString target = root + relative;
                writer.Begin(target, QFileInfo(target).path(), entry.Executable);
                QString readError;
                zip_file_t* in = zip_fopen_index(archive.get(), entry.Index, 0);
                if (!in) {
                    readError = QString::fromUtf8(zip_strerror(archive.get()));
                } else {
                    for (;;) {
                        // libzip checks the entry's size and CRC when the data ends: a damaged
                        // entry fails here.
                        TEntryWriter::TBlock* block = writer.Take();
                        const zip_int64_t n =
                            zip_fread(in, block->Bytes.data(), block->Bytes.size());
                        if (n <= 0) {
                            writer.Return(block);
                            if (n < 0) readError = QString::fromUtf8(zip_file_strerror(in));
                            break;
                        }
                        block->Size = std::size_t(n);
                        writer.Put(block);
                    }
                    const int closeError = zip_fclose(in);
                    if (readError.isEmpty() && closeError != 0)
                        readError = ZipErrorText(closeError);
                }
                if (!readError.isEmpty()) {
                    // A file that failed to be written before is the first error.
                    writer.Finish();
                    writer.RaiseError();
                    throw EAppError(Format(QStringLiteral("解压缩文件[%s]失败：%s"),
                                           {QDir::toNativeSeparators(target), readError}));
                }
                writer.End();
            }
            if (onProgress)
                onProgress(QStringLiteral("正在解压缩：%d%%"),
                           int((std::int64_t(position) + 1) * 100 / std::int64_t(entries.size())));
        }
        writer.Finish();
        writer.RaiseError();
    }

    // Every entry came out whole: now the files take their names, in directory order (a
    // name packed twice ends with its last copy).
    for (auto& item : temps.Items) {
        if (!win_utils::ReplaceFileWithWait(Native(item.first), Native(item.second),
                                            win_utils::kHeldFileWaitMs)) {
            const long code = win_utils::LastSystemErrorCode();
            throw EAppError(Format(QStringLiteral("解压缩文件[%s]失败：%s"),
                                   {QDir::toNativeSeparators(item.second),
                                    QString::fromStdString(win_utils::SystemErrorText(code))}));
        }
        item.first.clear();
    }
}

// ---- versions and fetching -----------------------------------------------------------

QDateTime VersionToFileDate(const QString& version) {
    const QDateTime time = QDateTime::fromString(version, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!time.isValid())
        throw EAppError(Format(QStringLiteral("版本[%s]不是有效的日期和时间"), {version}));
    return time;
}

void SetFileVersion(const QString& path, const QString& version) {
    const QDateTime time = VersionToFileDate(version);
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) ||
        !file.setFileTime(time, QFileDevice::FileModificationTime))
        throw EAppError(Format(QStringLiteral("无法设置文件[%s]的时间：%s"),
                               {QDir::toNativeSeparators(path), file.errorString()}));
}

TPackagePlan PlanWhPackage(const QString& exeVersion, const QString& localVersion,
                           const QString& storedVersion) {
    TPackagePlan plan;
    // Versions compare as texts, byte by byte; "" (no file) is the oldest.
    const auto older = [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); };
    const bool localExists = !localVersion.isEmpty();
    plan.DeleteLocal =
        localExists && (older(localVersion, exeVersion) || older(localVersion, storedVersion));
    if (localExists && !plan.DeleteLocal)
        plan.Source = TPackageSource::LocalCopy;
    else if (!older(exeVersion, storedVersion))
        plan.Source = TPackageSource::ExecutableCopy;
    else
        plan.Source = TPackageSource::Download;
    return plan;
}

TPackageStore MasterPackageStore() {
    TPackageStore store;
    store.StoredVersion = [] {
        return fmDM()->GetFileVersion(QString::fromUtf8(WhPackageFileName));
    };
    store.Download = [](const QString& localPath, const TProgressEvent& onProgress) {
        QString version;
        fmDM()->DownloadTrustedFile(QString::fromUtf8(WhPackageFileName), localPath, version,
                                    onProgress);
        return version;
    };
    return store;
}

QString FetchWhPackage(const QString& exeFolder, const QString& dataFolder,
                       const TPackageStore& store, const TProgressEvent& onProgress) {
    const QString name = QString::fromUtf8(WhPackageFileName);
    const QString exeCopy = JoinPath(exeFolder, name);
    const QString exeVersion = GetLocalFileVersion(exeCopy);
    QDir().mkpath(dataFolder);
    const QString local = JoinPath(dataFolder, name);
    const QString localVersion = GetLocalFileVersion(local);
    const QString storedVersion = store.StoredVersion ? store.StoredVersion() : QString();

    const TPackagePlan plan = PlanWhPackage(exeVersion, localVersion, storedVersion);
    if (plan.DeleteLocal) QFile::remove(local);
    switch (plan.Source) {
        case TPackageSource::LocalCopy:
            break;
        case TPackageSource::ExecutableCopy:
            // A failed copy shows when the package cannot be opened.
            if (win_utils::CopyFileWithWait(Native(exeCopy), Native(local),
                                            win_utils::kHeldFileWaitMs)) {
                QFile copy(local);
                if (copy.open(QIODevice::ReadWrite))
                    copy.setFileTime(QDateTime::currentDateTime(),
                                     QFileDevice::FileModificationTime);
            }
            break;
        case TPackageSource::Download: {
            // The package takes its name only when whole and dated: a broken download or a
            // stored version that is no time leaves no local copy and no ".tmp" behind.
            const QString temp = local + QStringLiteral(".tmp");
            try {
                const QString version = store.Download(temp, onProgress);
                SetFileVersion(temp, version);
            } catch (...) {
                QFile::remove(temp);
                throw;
            }
            if (!win_utils::ReplaceFileWithWait(Native(temp), Native(local),
                                                win_utils::kHeldFileWaitMs)) {
                const long code = win_utils::LastSystemErrorCode();
                throw EAppError(Format(QStringLiteral("无法保存软件包[%s]：%s"),
                                       {QDir::toNativeSeparators(local),
                                        QString::fromStdString(win_utils::SystemErrorText(code))}));
            }
            break;
        }
    }
    return local;
}
