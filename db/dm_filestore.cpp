// The software file store: files in the table files_data, cut into parts of 65535 bytes
// with the version in part 0. One master transaction per operation (a download is one
// statement), the busy cursor while an upload or download runs.
#include "dm.h"

#include "app_error.h"
#include "app_format.h"
#include "app_globals.h"
#include "busy_cursor.h"

#include <QFile>
#include <QScopeGuard>

#include <memory>

namespace {

// A BLOB holds 65535 bytes: every part but the last is exactly this long.
constexpr qint64 kPartSize = 65535;

const QString kUploading = QStringLiteral("正在上传：%3d%%");
const QString kDownloading = QStringLiteral("正在下载：%3d%%");

void Progress(const TProgressEvent& onProgress, const QString& format, int percent) {
    if (onProgress) onProgress(format, percent);
}

[[noreturn]] void Incomplete(const QString& fileName) {
    throw EAppError(Format(QStringLiteral("下载的文件不完整：%s"), {fileName}));
}

}  // namespace

QString TfmDM::GetFileVersion(const QString& fileName) {
    QString version;
    InTransaction(MasterDB, [&](TSQLQuery& query) {
        query.SetSQL(QStringLiteral(
            "SELECT file_ver FROM files_data WHERE file_name=:file_name and part_no=0"));
        query.ParamByName(QStringLiteral("file_name")).SetString(fileName);
        query.Open();
        if (!query.IsEmpty()) version = query.Fields(0).AsString();
    });
    return version;
}

QString TfmDM::GetSelfVersion() {
    return GetFileVersion(ExeFileName());
}

void TfmDM::UploadFile(const QString& fileName, const QString& localPath, const QString& version,
                       const TProgressEvent& onProgress) {
    TBusyCursor busy;
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw EAppError(Format(QStringLiteral("无法打开文件：%s"), {localPath}));
    // The size when the upload starts: a file that shrinks meanwhile is an error below
    // instead of a shorter stored file.
    const qint64 size = file.size();
    QByteArray buffer(int(kPartSize), Qt::Uninitialized);

    // One transaction: after a failure the old stored file stays as it was.
    InTransaction(MasterDB, [&](TSQLQuery& query) {
        query.SetSQL(QStringLiteral("DELETE FROM files_data WHERE file_name=:file_name"));
        query.ParamByName(QStringLiteral("file_name")).SetString(fileName);
        query.ExecSQL();

        query.SetSQL(
            QStringLiteral("INSERT INTO files_data(file_name, part_no, file_ver, data) "
                           "VALUES(:file_name, :part_no, :file_ver, :data)"));
        query.ParamByName(QStringLiteral("file_name")).SetString(fileName);
        TParam& partNo = query.ParamByName(QStringLiteral("part_no"));
        TParam& fileVer = query.ParamByName(QStringLiteral("file_ver"));
        TParam& data = query.ParamByName(QStringLiteral("data"));

        int part = 0;
        Progress(onProgress, kUploading, 0);
        qint64 position = 0;
        while (position < size) {
            const qint64 n = file.read(buffer.data(), kPartSize);
            // A read that fails, or ends before the size the file had, ends the upload
            // (rolled back) instead of looping without progress.
            if (n <= 0) throw EAppError(Format(QStringLiteral("读取文件出错：%s"), {localPath}));
            position += n;
            Progress(onProgress, kUploading, int(double(position + 1) / double(size) * 100.0));
            partNo.SetInteger(part);
            if (part == 0) {
                fileVer.SetString(version);
            } else {
                fileVer.Clear();
            }
            data.SetBlobData(buffer.constData(), std::size_t(n));
            query.ExecSQL();
            ++part;
        }
    });
}

void TfmDM::DownloadFile(const QString& fileName, const QString& localPath, QString& version,
                         const TProgressEvent& onProgress) {
    version.clear();
    Progress(onProgress, kDownloading, 0);
    QFile file(localPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        throw EAppError(Format(QStringLiteral("无法创建文件：%s"), {localPath}));
    auto busy = std::make_unique<TBusyCursor>();

    // All parts in one statement, streamed row by row (forward-only: the client library
    // holds one row at a time, not the whole file), so a slow link costs one round trip per
    // file instead of one per part; sent with its value in one request, without a prepare of
    // its own, and as a transaction of its own (no start and commit around it: the one
    // statement reads one snapshot). The version and the stored size come with every row from
    // that snapshot; a file that is not stored gives no row at all.
    InOneStatement(MasterDB, [&](TSQLQuery& unitQuery) {
        TSQLQuery* const query = &unitQuery;
        // The file and the cursor end before the statement does, also on error.
        const auto closing = qScopeGuard([&] {
            file.close();
            busy.reset();
        });

        // The stored size is the last part's number times a full part plus the last part's
        // length: only the last part is read for it, not every part a second time. It
        // equals the sum of all lengths whenever the parts run 0, 1, 2, ... and every part
        // but the last is full (a BLOB holds no more), which the loop below requires of a
        // complete file anyway; the bytes written are compared with it after the loop.
        query->UniDirectional = true;
        query->ReadOnly = true;
        query->Direct = true;
        query->SetSQL(
            QStringLiteral("SELECT part_no, data, "
                           "(SELECT MAX(file_ver) FROM files_data WHERE file_name=:file_name), "
                           "(SELECT part_no * 65535 + COALESCE(LENGTH(data), 0) FROM files_data "
                           "WHERE file_name=:file_name ORDER BY part_no DESC LIMIT 1) "
                           "FROM files_data WHERE file_name=:file_name ORDER BY part_no"));
        query->ParamByName(QStringLiteral("file_name")).SetString(fileName);
        query->Open();
        std::int64_t total = 0;
        if (!query->Eof()) {
            version = query->Fields(2).AsString();
            total = query->Fields(3).AsLargeInt();
        }

        std::int64_t written = 0;
        bool previousShort = false;
        for (std::int64_t part = 0; !query->Eof(); ++part, query->Next()) {
            // The parts must run 0, 1, 2, ... : a gap ends the file there, and a part number
            // stored twice (a table without its key) would double bytes. Either is an
            // incomplete file, found before the row is written.
            if (query->Fields(0).AsLargeInt() != part) Incomplete(fileName);
            // Only the last part may be shorter than a full part; a short one followed by
            // another means bytes are missing in between.
            if (previousShort) Incomplete(fileName);
            const std::string_view bytes = query->Fields(1).Data();
            if (file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
                throw EAppError(Format(QStringLiteral("写入文件出错：%s"), {localPath}));
            written += std::int64_t(bytes.size());
            previousShort = qint64(bytes.size()) < kPartSize;
            // A stored total of 0 with a part present (empty or NULL data) counts as done.
            Progress(onProgress, kDownloading, total > 0 ? int(written * 100 / total) : 100);
        }
        // Read to its end: the result is finished before the commit.
        query->Close();
        if (written != total) Incomplete(fileName);
    });
}

void TfmDM::DeleteStoredFile(const QString& fileName) {
    InTransaction(MasterDB, [&](TSQLQuery& query) {
        query.SetSQL(QStringLiteral("DELETE FROM files_data WHERE file_name=:file_name"));
        query.ParamByName(QStringLiteral("file_name")).SetString(fileName);
        query.ExecSQL();
    });
}
