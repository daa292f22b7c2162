// The software file store: files in the table files_data, cut into parts of 65535 bytes
// with the version in part 0. One master transaction per operation (a download is one
// statement, also with its signature), the busy cursor while an upload or download runs.
// The signature operations of the administrator (CheckStoredFile, SignStoredFile) keep no
// file and touch no cursor: they report through their callback only. SignStoredFile reads the
// file inside the transaction that stores its signature, with the file's rows locked.
#include "dm.h"

#include "app_error.h"
#include "app_format.h"
#include "app_globals.h"
#include "app_logger.h"
#include "busy_cursor.h"

#include <QFile>
#include <QScopeGuard>

#include <memory>
#include <mutex>

namespace {

// A BLOB holds 65535 bytes: every part but the last is exactly this long.
constexpr qint64 kPartSize = 65535;

const QString kUploading = QStringLiteral("正在上传：%3d%%");
const QString kDownloading = QStringLiteral("正在下载：%3d%%");
const QString kChecking = QStringLiteral("正在检查签名：%3d%%");
const QString kSigning = QStringLiteral("正在签名：%3d%%");

void Progress(const TProgressEvent& onProgress, const QString& format, int percent) {
    if (onProgress) onProgress(format, percent);
}

// The percent of a read: a stored total of 0 with a part present (empty or NULL data)
// counts as done.
int ReadPercent(std::int64_t done, std::int64_t total) {
    return total > 0 ? int(done * 100 / total) : 100;
}

[[noreturn]] void Incomplete(const QString& fileName) {
    throw EAppError(Format(QStringLiteral("下载的文件不完整：%s"), {fileName}));
}

// A file's signature file as it was stored when the file's parts were read.
struct TStoredSignatureFile {
    std::int64_t Parts = 0;  // rows stored under "<name>.sig"
    QString Version;
    QByteArray Text;  // its part 0
};

using TPartSink = std::function<void(std::string_view part)>;
using TPartProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// The stored file's parts in order, each passed to `sink`, as one streamed statement on
// `query`, in the caller's unit of work. With `signature`, the file's signature file comes
// with part 0 of the same statement. False when the file is not stored (no row at all).
bool ReadStoredPartsIn(TSQLQuery& query, const QString& fileName, QString& version,
                       const TPartSink& sink, const TPartProgress& onPart,
                       TStoredSignatureFile* signature) {
    version.clear();
    bool stored = false;
    // All parts in one statement, streamed row by row (forward-only: the client library
    // holds one row at a time, not the whole file), so a slow link costs one round trip per
    // file instead of one per part; sent with its value in one request, without a prepare of
    // its own. The one statement reads one snapshot: the version and the stored size come with
    // every row from it, the signature file with part 0, so a file and its signature are never
    // read from both sides of an upload. A file that is not stored gives no row at all.
    query.UniDirectional = true;
    query.ReadOnly = true;
    query.Direct = true;
    // The stored size is the last part's number times a full part plus the last part's
    // length: only the last part is read for it, not every part a second time. It
    // equals the sum of all lengths whenever the parts run 0, 1, 2, ... and every part
    // but the last is full (a BLOB holds no more), which the loop below requires of a
    // complete file anyway; the bytes passed on are compared with it after the loop.
    QString sql = QStringLiteral(
        "SELECT part_no, data, "
        "(SELECT MAX(file_ver) FROM files_data WHERE file_name=:file_name), "
        "(SELECT part_no * 65535 + COALESCE(LENGTH(data), 0) FROM files_data "
        "WHERE file_name=:file_name ORDER BY part_no DESC LIMIT 1)");
    // The signature's rows are looked up by their key once, for part 0 only: the file's
    // own rows are read exactly as without it.
    if (signature)
        sql += QStringLiteral(
            ", IF(part_no=0, (SELECT data FROM files_data "
            "WHERE file_name=:sig_name AND part_no=0), NULL), "
            "IF(part_no=0, (SELECT MAX(file_ver) FROM files_data WHERE file_name=:sig_name), "
            "NULL), "
            "IF(part_no=0, (SELECT COUNT(*) FROM files_data WHERE file_name=:sig_name), NULL)");
    sql += QStringLiteral(" FROM files_data WHERE file_name=:file_name ORDER BY part_no");
    query.SetSQL(sql);
    query.ParamByName(QStringLiteral("file_name")).SetString(fileName);
    if (signature)
        query.ParamByName(QStringLiteral("sig_name"))
            .SetString(Signature::SignatureFileName(fileName));
    query.Open();
    std::int64_t total = 0;
    if (!query.Eof()) {
        stored = true;
        version = query.Fields(2).AsString();
        total = query.Fields(3).AsLargeInt();
    }

    std::int64_t written = 0;
    bool previousShort = false;
    for (std::int64_t part = 0; !query.Eof(); ++part, query.Next()) {
        // The parts must run 0, 1, 2, ... : a gap ends the file there, and a part number
        // stored twice (a table without its key) would double bytes. Either is an
        // incomplete file, found before the row is passed on.
        if (query.Fields(0).AsLargeInt() != part) Incomplete(fileName);
        // Only the last part may be shorter than a full part; a short one followed by
        // another means bytes are missing in between.
        if (previousShort) Incomplete(fileName);
        if (signature && part == 0) {
            signature->Text = query.Fields(4).AsBytes();
            signature->Version = query.Fields(5).AsString();
            signature->Parts = query.Fields(6).AsLargeInt();
        }
        const std::string_view bytes = query.Fields(1).Data();
        sink(bytes);
        written += std::int64_t(bytes.size());
        previousShort = qint64(bytes.size()) < kPartSize;
        if (onPart) onPart(written, total);
    }
    // Read to its end: the result is finished before the statement is.
    query.Close();
    if (written != total) Incomplete(fileName);
    return stored;
}

// ReadStoredPartsIn as a transaction of its own (no start and commit around it: the one
// statement reads one snapshot).
bool ReadStoredParts(TSQLConnection* connection, const QString& fileName, QString& version,
                     const TPartSink& sink, const TPartProgress& onPart,
                     TStoredSignatureFile* signature = nullptr) {
    bool stored = false;
    InOneStatement(connection, [&](TSQLQuery& query) {
        stored = ReadStoredPartsIn(query, fileName, version, sink, onPart, signature);
    });
    return stored;
}

// Writes the stored file to localPath (see DownloadFile); false when it is not stored.
bool DownloadParts(TSQLConnection* connection, const QString& fileName, const QString& localPath,
                   QString& version, const TProgressEvent& onProgress,
                   const std::function<void(std::string_view bytes)>& onBytes,
                   TStoredSignatureFile* signature) {
    version.clear();
    Progress(onProgress, kDownloading, 0);
    QFile file(localPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        throw EAppError(Format(QStringLiteral("无法创建文件：%s"), {localPath}));
    auto busy = std::make_unique<TBusyCursor>();
    // The file and the cursor end before the statement does, also on error.
    const auto closing = qScopeGuard([&] {
        file.close();
        busy.reset();
    });
    return ReadStoredParts(
        connection, fileName, version,
        [&](std::string_view bytes) {
            if (file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
                throw EAppError(Format(QStringLiteral("写入文件出错：%s"), {localPath}));
            if (onBytes) onBytes(bytes);
        },
        [&](std::int64_t written, std::int64_t total) {
            Progress(onProgress, kDownloading, ReadPercent(written, total));
        },
        signature);
}

// What the stored signature file says of a stored file read with it.
TStoredSignature JudgeSignature(const QString& fileName, const QString& version,
                                const QByteArray& contentHash,
                                const TStoredSignatureFile& signature,
                                const QByteArray& publicKey) {
    // A signature is a few lines in one part: more parts are no signature.
    const Signature::TCheck check =
        signature.Parts > 1
            ? Signature::TCheck::Malformed
            : Signature::CheckSignature(fileName, version, contentHash, signature.Text, publicKey);
    switch (check) {
        case Signature::TCheck::Valid:
            return TStoredSignature::Valid;
        case Signature::TCheck::Missing:
            return TStoredSignature::Unsigned;
        case Signature::TCheck::OtherKey:
            return TStoredSignature::OtherKey;
        case Signature::TCheck::Malformed:
        case Signature::TCheck::Invalid:
            break;
    }
    // Stored again without a signature since it was signed (an older launcher's upload
    // leaves the old signature file in place), or changed after signing.
    return signature.Version != version ? TStoredSignature::OtherVersion
                                        : TStoredSignature::Invalid;
}

// Replaces every part of a stored file by the parts `nextPart` gives (0 bytes: no more), with
// the version in part 0, inside the caller's transaction.
void StoreParts(TSQLQuery& query, const QString& name, const QString& version,
                const std::function<qint64(QByteArray&)>& nextPart) {
    query.SetSQL(QStringLiteral("DELETE FROM files_data WHERE file_name=:file_name"));
    query.ParamByName(QStringLiteral("file_name")).SetString(name);
    query.ExecSQL();

    query.SetSQL(
        QStringLiteral("INSERT INTO files_data(file_name, part_no, file_ver, data) "
                       "VALUES(:file_name, :part_no, :file_ver, :data)"));
    query.ParamByName(QStringLiteral("file_name")).SetString(name);
    TParam& partNo = query.ParamByName(QStringLiteral("part_no"));
    TParam& fileVer = query.ParamByName(QStringLiteral("file_ver"));
    TParam& data = query.ParamByName(QStringLiteral("data"));
    QByteArray part;
    for (int number = 0;; ++number) {
        const qint64 n = nextPart(part);
        if (n == 0) break;
        partNo.SetInteger(number);
        if (number == 0) {
            fileVer.SetString(version);
        } else {
            fileVer.Clear();
        }
        data.SetBlobData(part.constData(), std::size_t(n));
        query.ExecSQL();
    }
}

// Stores the signature file of `fileName` (one part) under the file's version.
void StoreSignatureFile(TSQLQuery& query, const QString& fileName, const QString& version,
                        const QByteArray& text) {
    bool sent = false;
    StoreParts(query, Signature::SignatureFileName(fileName), version,
               [&](QByteArray& part) -> qint64 {
                   if (sent) return 0;
                   sent = true;
                   part = text;
                   return text.size();
               });
}

}  // namespace

QString TfmDM::GetFileVersion(const QString& fileName) {
    QString version;
    // Only a read: on a master cluster, a node lost meanwhile leaves it to another node.
    RunReadAgain(MasterDB, [&] {
        version.clear();
        InTransaction(MasterDB, [&](TSQLQuery& query) {
            query.SetSQL(QStringLiteral(
                "SELECT file_ver FROM files_data WHERE file_name=:file_name and part_no=0"));
            query.ParamByName(QStringLiteral("file_name")).SetString(fileName);
            query.Open();
            if (!query.IsEmpty()) version = query.Fields(0).AsString();
        });
    });
    return version;
}

QString TfmDM::GetSelfVersion() {
    return GetFileVersion(ExeFileName());
}

void TfmDM::UploadFile(const QString& fileName, const QString& localPath, const QString& version,
                       const TProgressEvent& onProgress, const Signature::TSigningKey* signingKey) {
    TBusyCursor busy;
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw EAppError(Format(QStringLiteral("无法打开文件：%s"), {localPath}));
    // The size when the upload starts: a file that shrinks meanwhile is an error below
    // instead of a shorter stored file.
    const qint64 size = file.size();
    QByteArray buffer(int(kPartSize), Qt::Uninitialized);
    // What is signed is what was stored: the bytes as they were read for the parts.
    std::unique_ptr<Signature::TContentHash> hash;
    if (signingKey) hash = std::make_unique<Signature::TContentHash>();

    // One transaction: after a failure the old stored file stays as it was, and the file
    // and its signature are only ever stored together. Run again, from the file's start,
    // when another launcher's commit (on a cluster, at any node) got in its way: a second run
    // stores the same rows, so also a commit whose answer was lost may run again.
    TRetryPolicy policy;
    policy.AfterLostConnection = true;
    RunTransactionAgain(
        MasterDB,
        [&] {
            if (!file.seek(0))
                throw EAppError(Format(QStringLiteral("读取文件出错：%s"), {localPath}));
            if (signingKey) hash = std::make_unique<Signature::TContentHash>();
            InTransaction(MasterDB, [&](TSQLQuery& query) {
                Progress(onProgress, kUploading, 0);
                qint64 position = 0;
                StoreParts(query, fileName, version, [&](QByteArray& part) -> qint64 {
                    if (position >= size) return 0;
                    const qint64 n = file.read(buffer.data(), kPartSize);
                    // A read that fails, or ends before the size the file had, ends the upload
                    // (rolled back) instead of looping without progress.
                    if (n <= 0)
                        throw EAppError(Format(QStringLiteral("读取文件出错：%s"), {localPath}));
                    position += n;
                    if (hash) hash->Add(buffer.constData(), std::size_t(n));
                    Progress(onProgress, kUploading,
                             int(double(position + 1) / double(size) * 100.0));
                    part = QByteArray::fromRawData(buffer.constData(), qsizetype(n));
                    return n;
                });

                if (signingKey)
                    StoreSignatureFile(
                        query, fileName, version,
                        Signature::SignatureFileText(signingKey->Sign(Signature::SignedMessage(
                                                         fileName, version, hash->Final())),
                                                     signingKey->PublicKey()));
            });
        },
        policy);
}

void TfmDM::DownloadFile(const QString& fileName, const QString& localPath, QString& version,
                         const TProgressEvent& onProgress,
                         const std::function<void(std::string_view bytes)>& onBytes) {
    DownloadParts(MasterDB, fileName, localPath, version, onProgress, onBytes, nullptr);
}

void TfmDM::SetTrustedPublicKey(const QByteArray& publicKey) {
    TrustedPublicKey = publicKey;
}

void TfmDM::DownloadTrustedFile(const QString& fileName, const QString& localPath, QString& version,
                                const TProgressEvent& onProgress) {
    if (TrustedPublicKey.isEmpty()) {
        static std::once_flag said;
        std::call_once(said, [] {
            Logger().Info(QStringLiteral("本程序没有内置发布者公钥，下载的文件不做签名验证"));
        });
        DownloadFile(fileName, localPath, version, onProgress);
        return;
    }
    try {
        // Hashed as the parts come; the signature file comes in the same statement.
        Signature::TContentHash hash;
        TStoredSignatureFile signature;
        const bool stored = DownloadParts(
            MasterDB, fileName, localPath, version, onProgress,
            [&hash](std::string_view bytes) { hash.Add(bytes.data(), bytes.size()); }, &signature);
        const QByteArray contentHash = hash.Final();
        if (!stored) return;
        switch (JudgeSignature(fileName, version, contentHash, signature, TrustedPublicKey)) {
            case TStoredSignature::Valid:
                Logger().Info(QStringLiteral("文件签名验证通过：%s %s"), {fileName, version});
                return;
            case TStoredSignature::Unsigned:
                // What a site meets after it switches to signed downloads: the files it
                // stored before were never signed. The administrator signs them.
                throw EAppError(
                    Format(QStringLiteral("服务器上的文件没有签名，不能使用：%s\n"
                                          "请联系管理员在管理员模式下为服务器上的文件签名。"),
                           {fileName}));
            case TStoredSignature::OtherKey:
                throw EAppError(Format(
                    QStringLiteral("服务器上的文件不是用本程序信任的密钥签名的，不能使用：%s"),
                    {fileName}));
            case TStoredSignature::NotStored:
            case TStoredSignature::OtherVersion:
            case TStoredSignature::Invalid:
                break;
        }
        throw EAppError(
            Format(QStringLiteral("服务器上的文件签名不正确，不能使用：%s"), {fileName}));
    } catch (...) {
        QFile::remove(localPath);
        throw;
    }
}

TStoredFileCheck TfmDM::CheckStoredFile(const QString& fileName, const QByteArray& publicKey,
                                        const TProgressEvent& onProgress) {
    if (publicKey.isEmpty())
        throw EAppError(QStringLiteral("本程序没有内置发布者公钥，不能检查签名"));
    Progress(onProgress, kChecking, 0);
    int percent = 0;
    Signature::TContentHash hash;
    TStoredSignatureFile signature;
    TStoredFileCheck result;
    const bool stored = ReadStoredParts(
        MasterDB, fileName, result.Version,
        [&hash](std::string_view bytes) { hash.Add(bytes.data(), bytes.size()); },
        [&](std::int64_t done, std::int64_t total) {
            percent = ReadPercent(done, total);
            Progress(onProgress, kChecking, percent);
        },
        &signature);
    const QByteArray contentHash = hash.Final();
    if (stored) {
        result.State = JudgeSignature(fileName, result.Version, contentHash, signature, publicKey);
        result.Hash = contentHash;
    }
    if (percent < 100) Progress(onProgress, kChecking, 100);
    return result;
}

void TfmDM::SignStoredFile(const QString& fileName, const QString& version,
                           const QByteArray& contentHash, const Signature::TSigningKey& key,
                           const TProgressEvent& onProgress) {
    if (!key.IsValid()) throw EAppError(QStringLiteral("没有签名密钥，不能签名"));
    if (contentHash.size() != qsizetype(Signature::HashBytes))
        throw EAppError(QStringLiteral("没有本机文件的散列值，不能签名"));
    Progress(onProgress, kSigning, 0);
    int percent = 0;
    // Run again after a conflict with another commit: each run checks the stored file anew,
    // and a second run stores the same signature (Ed25519 signs deterministically).
    TRetryPolicy policy;
    policy.AfterLostConnection = true;
    RunTransactionAgain(
        MasterDB,
        [&] {
            InTransaction(MasterDB, [&](TSQLQuery& query) {
                // The file's rows locked first: until the signature is stored, an upload that would
                // replace or delete the file waits (and, with the gaps the server's default
                // isolation locks too, nobody adds a part). What the read below sees is therefore
                // what is stored when the signature is.
                query.SetSQL(QStringLiteral(
                    "SELECT COUNT(*) FROM files_data WHERE file_name=:file_name FOR UPDATE"));
                query.ParamByName(QStringLiteral("file_name")).SetString(fileName);
                query.Open();
                query.Close();
                // Read and hashed as it is stored now, in the same transaction (a query of its own:
                // the read sets the query up for streaming).
                Signature::TContentHash hash;
                QString now;
                const std::unique_ptr<TSQLQuery> read(NewQuery(MasterDB));
                const bool stored = ReadStoredPartsIn(
                    *read, fileName, now,
                    [&hash](std::string_view bytes) { hash.Add(bytes.data(), bytes.size()); },
                    [&](std::int64_t done, std::int64_t total) {
                        percent = ReadPercent(done, total);
                        Progress(onProgress, kSigning, percent);
                    },
                    nullptr);
                // Only the administrator's own copy is signed, in the version chosen: whatever else
                // is stored under the name was not published from here.
                if (!stored)
                    throw EAppError(Format(QStringLiteral("服务器上已经没有这个文件，没有签名：%s"),
                                           {fileName}));
                if (now != version)
                    throw EAppError(Format(
                        QStringLiteral("服务器上的文件已经换成了另一个版本（%s），没有签名：%s"),
                        {now, fileName}));
                if (hash.Final() != contentHash)
                    throw EAppError(
                        Format(QStringLiteral("服务器上的文件与本机的文件不同，没有签名：%s"),
                               {fileName}));
                StoreSignatureFile(
                    query, fileName, version,
                    Signature::SignatureFileText(
                        key.Sign(Signature::SignedMessage(fileName, version, contentHash)),
                        key.PublicKey()));
            });
        },
        policy);
    Logger().Info(QStringLiteral("已为服务器上的文件签名：%s %s"), {fileName, version});
    if (percent < 100) Progress(onProgress, kSigning, 100);
}

void TfmDM::DeleteStoredFile(const QString& fileName) {
    InTransaction(MasterDB, [&](TSQLQuery& query) {
        query.SetSQL(QStringLiteral("DELETE FROM files_data WHERE file_name=:file_name"));
        query.ParamByName(QStringLiteral("file_name")).SetString(fileName);
        query.ExecSQL();
    });
}
