// The installation steps after the unpacking: the control registration, the fonts and the
// common files of every client folder.
#include "app_error.h"
#include "app_format.h"
#include "wh_client.h"
#include "wh_package.h"
#include "win_utils.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Gives the UTF-8 text with native separators that the win_utils calls here are handed; paths
// otherwise stay in Qt's '/' form.
std::string Native(const QString& path) {
    return QDir::toNativeSeparators(path).toStdString();
}

// The result ends with '/', so callers append a folder name directly. On Windows "D:\data" and
// "D:/data/" both become "D:/data/" before the folder name is added.
QString SoftwareFolder(const QString& dataFolder) {
    QString root = QDir::fromNativeSeparators(dataFolder);
    if (!root.endsWith(QLatin1Char('/'))) root += QLatin1Char('/');
    return root + QString::fromUtf8(WarehouseSoftwareFolderName) + QLatin1Char('/');
}

// Depth first: a folder's own files in name order, then each subfolder in name order. Every path
// starts with `folder` as passed in, which CopyWhProgramFiles relies on to cut out the relative
// part.
void ListInto(const QString& folder, QStringList& files) {
    const QDir dir(folder);
    // Without Hidden and System, entryList would leave such files and folders out silently.
    const QDir::Filters filters = QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    for (const QString& name : dir.entryList(QDir::Files | filters, QDir::Name))
        files.append(dir.filePath(name));
    // Links to folders are not followed, so one pointing back up the tree cannot make the
    // recursion endless.
    for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoSymLinks | filters, QDir::Name))
        ListInto(dir.filePath(name), files);
}

// Call it right after the failed operation, before another system call can replace the error code.
QString LastSystemErrorText() {
    const long code = win_utils::LastSystemErrorCode();
    return QString::fromStdString(win_utils::SystemErrorText(code));
}

}  // namespace

// A missing or empty folder gives an empty list, not an error.
QStringList ListFilesRecursive(const QString& folder) {
    QStringList files;
    ListInto(folder, files);
    return files;
}

// ---- controls ------------------------------------------------------------------------

QString WhControlsBatchPath(const QString& dataFolder) {
    return QDir::toNativeSeparators(SoftwareFolder(dataFolder) +
                                    QString::fromUtf8(ControlsFolderName) +
                                    QStringLiteral("/_regAll.bat"));
}

// Returns only when the elevated run succeeded; every other outcome throws EAppError.
void RunControlRegistration(const QString& batchPath) {
    std::string program;
    std::string parameters;
    win_utils::BatchFileCommand(Native(batchPath), program, parameters);
    if (program.empty()) throw EAppError(QStringLiteral("注册控件失败"));
    // In the batch file's own folder: an elevated command interpreter would start in the
    // system folder, where the batch's relative names find nothing.
    switch (win_utils::RunElevatedIn(program, parameters,
                                     Native(QFileInfo(batchPath).absolutePath()))) {
        case win_utils::ElevatedRun::Succeeded:
            return;
        // A refused elevation gets its own message because the user can put it right by approving
        // the prompt.
        case win_utils::ElevatedRun::Declined:
            throw EAppError(QStringLiteral(
                "需要管理员批准才能注册控件：请在弹出的“用户帐户控制”窗口中选择“是”，"
                "或请管理员在这台电脑上运行本软件完成安装"));
        case win_utils::ElevatedRun::Failed:
            break;
    }
    throw EAppError(
        QStringLiteral("注册控件失败：注册控件的批处理文件没有成功运行，"
                       "请以管理员身份运行本软件后重新安装"));
}

// ---- fonts ---------------------------------------------------------------------------

bool IsFontFile(const QString& extension) {
    // The extension must include its dot: ".TTF" matches, "ttf" does not.
    return extension.compare(QLatin1String(".ttf"), Qt::CaseInsensitive) == 0 ||
           extension.compare(QLatin1String(".ttc"), Qt::CaseInsensitive) == 0 ||
           extension.compare(QLatin1String(".otf"), Qt::CaseInsensitive) == 0;
}

void WriteFontRegistry() {
    static const char* const values[][2] = {
        {"微软雅黑 & Microsoft Yahei UI (TrueType)", "msyh.ttc"},
        {"微软雅黑 Bold & Microsoft Yahei UI Bold (TrueType)", "msyhbd.ttc"},
        {"微软雅黑 Light & Microsoft YaHei UI Light (TrueType)", "msyhl.ttc"},
    };
    try {
        for (const auto& value : values) {
            // A key that cannot be opened is passed over, for this value and the next ones.
            if (!win_utils::WriteFontRegistryValue(value[0], value[1])) return;
        }
    } catch (const win_utils::SystemError& e) {
        // Callers then meet the same exception type as for the other installation failures.
        throw EAppError(QString::fromUtf8(e.what()));
    }
}

// Acts only on Windows major version 5 (2000, XP, Server 2003). `afterEachFont` also runs for
// fonts that were already present, but not for skipped files that are no fonts.
void InstallWhFonts(const QString& dataFolder, const std::function<void()>& afterEachFont) {
    // Later systems carry these fonts themselves.
    if (win_utils::OsMajorVersion() != 5) return;
    const QString source = SoftwareFolder(dataFolder) + QString::fromUtf8(FontsFolderName);
    const QString fonts = QString::fromStdString(win_utils::SystemFontsFolder());
    for (const QString& file : ListFilesRecursive(source)) {
        const QFileInfo info(file);
        // suffix() returns the text after the last dot without the dot, so "msyh.ttc" gives "ttc"
        // and the dot is put back for IsFontFile.
        const QString suffix = info.suffix();
        if (suffix.isEmpty() || !IsFontFile(QLatin1Char('.') + suffix)) continue;
        // Subfolders of the source are dropped here. The name is appended directly, so the fonts
        // folder has to end with a separator.
        const std::string target = Native(fonts + info.fileName());
        // A font file already in place is neither overwritten nor added again.
        if (!win_utils::FileExists(target)) {
            if (!win_utils::CopyFileWithWait(Native(file), target, win_utils::kHeldFileWaitMs))
                throw EAppError(Format(QStringLiteral("复制字体文件[%s]失败"), {info.fileName()}));
            if (win_utils::AddSystemFont(target) == 0)
                throw EAppError(Format(QStringLiteral("安装字体文件[%s]失败"), {info.fileName()}));
        }
        win_utils::BroadcastFontChange();
        if (afterEachFont) afterEachFont();
    }
    // Reached only when no font failed, since a failure above throws first.
    WriteFontRegistry();
}

// ---- common files --------------------------------------------------------------------

bool CopyWhProgramFiles(const QString& dataFolder, const QString& whName,
                        const TProgressEvent& onProgress) {
    const QString target =
        QDir::fromNativeSeparators(ClientFolder(dataFolder, whName)) + QLatin1Char('/');
    // The closing '/' matters for the cut below: with source "D:/d/s/c/" (9 characters),
    // "D:/d/s/c/bin/a.dll" leaves "bin/a.dll", which is then appended to the target.
    const QString source =
        SoftwareFolder(dataFolder) + QString::fromUtf8(CommonFilesFolderName) + QLatin1Char('/');
    // Listed in full before copying, so the total for the percentage is known.
    const QStringList files = ListFilesRecursive(source);
    const QString progress = QStringLiteral("正在复制文件：%.d%%");
    if (onProgress) onProgress(progress, 0);
    const std::int64_t n = files.size();
    // With no files the loop is skipped, so the division by `n` never sees zero. A failure stops
    // at that file, and those already copied stay.
    for (std::int64_t i = 0; i < n; ++i) {
        const QString& file = files.at(qsizetype(i));
        const QString to = QDir::toNativeSeparators(target + file.mid(source.size()));
        // Each file is replaced whole (a copy beside it takes its place), and a file still
        // held (a virus scanner, a client that is ending) is waited for.
        if (!win_utils::CopyFileWithWait(Native(file), to.toStdString(),
                                         win_utils::kHeldFileWaitMs))
            throw EAppError(
                Format(QStringLiteral("复制程序文件[%s]出错：%s"), {to, LastSystemErrorText()}));
        // Counts finished files, rounded down: three files report 33, 66 and 100.
        if (onProgress) onProgress(progress, int((i + 1) * 100 / n));
    }
    // Failures leave by exception, so false is never returned.
    return true;
}
