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

#include <cstring>
#include <memory>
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
    QSet<QString> madeFolders;
    std::vector<char> buffer(64 * 1024);
    for (std::size_t position = 0; position < entries.size(); ++position) {
        const TEntry& entry = entries[position];
        if (!entry.Directory) {
            QString relative = entry.Name;
            relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
            const QString target = root + relative;
            const QString folder = QFileInfo(target).path();
            if (!madeFolders.contains(folder)) {
                if (!QDir().mkpath(folder))
                    throw EAppError(Format(QStringLiteral("无法创建文件夹[%s]"),
                                           {QDir::toNativeSeparators(folder)}));
                madeFolders.insert(folder);
            }
            const auto failed = [&](const QString& reason) {
                return EAppError(Format(QStringLiteral("解压缩文件[%s]失败：%s"),
                                        {QDir::toNativeSeparators(target), reason}));
            };
            // The entry goes to a file beside its target first; nothing half-written ever
            // carries a real name.
            QTemporaryFile out(folder + QStringLiteral("/.~") + QFileInfo(target).fileName() +
                               QStringLiteral(".XXXXXX"));
            out.setAutoRemove(false);
            if (!out.open()) throw failed(out.errorString());
            temps.Items.emplace_back(out.fileName(), target);
            zip_file_t* in = zip_fopen_index(archive.get(), entry.Index, 0);
            if (!in) throw failed(QString::fromUtf8(zip_strerror(archive.get())));
            QString readError;
            for (;;) {
                // libzip checks the entry's size and CRC when the data ends: a damaged entry
                // fails here.
                const zip_int64_t n = zip_fread(in, buffer.data(), buffer.size());
                if (n < 0) {
                    readError = QString::fromUtf8(zip_file_strerror(in));
                    break;
                }
                if (n == 0) break;
                if (out.write(buffer.data(), n) != n) {
                    readError = out.errorString();
                    break;
                }
            }
            const int closeError = zip_fclose(in);
            if (readError.isEmpty() && closeError != 0) readError = ZipErrorText(closeError);
            if (readError.isEmpty() && !out.flush()) readError = out.errorString();
            out.close();
            if (!readError.isEmpty()) throw failed(readError);
            QFileDevice::Permissions permissions = QFileDevice::ReadOwner |
                                                   QFileDevice::WriteOwner |
                                                   QFileDevice::ReadGroup | QFileDevice::ReadOther;
            if (entry.Executable)
                permissions |=
                    QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
            QFile::setPermissions(out.fileName(), permissions);
        }
        if (onProgress)
            onProgress(QStringLiteral("正在解压缩：%d%%"),
                       int((std::int64_t(position) + 1) * 100 / std::int64_t(entries.size())));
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
