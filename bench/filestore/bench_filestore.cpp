// Benchmarks of the software file store against a private MariaDB server
// (tests/support/mariadb/master-server), measured side by side in one run:
//   download  DownloadFile of a 64 MiB stored file / the mariadb client reading all its parts
//             in one statement (also printed: / the client's one query per part)
//   upload    UploadFile of a 64 MiB file / the mariadb client inserting the same parts
//   memory    peak memory of the 64 MiB download above the idle footprint, in MiB
//   verify    DownloadTrustedFile of a 64 MiB signed file / DownloadFile of it
//   wan       an 8 MiB download through a relay adding 20 ms per round trip / (the size at the
//             measured loopback throughput + one round trip); also printed: the same file
//             downloaded with its signature checked, through the relay
// Usage: bench_filestore MODE SERVER_ENV [RUNS]. The last line printed is "filestore-MODE: x".
#include "app_cfg.h"
#include "bench_master.h"
#include "bench_util.h"
#include "dm.h"
#include "file_signature.h"
#include "master_server.h"
#include "tcp_relay.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Size in bytes of one stored part, used to work out how many parts a file has and to build the
// client's INSERT statements. 64 MiB is 67108864 bytes: 1024 full parts cover 67107840, and the
// remaining 1024 bytes make part 1025. The checks in Download hold only while UploadFile splits a
// file into the same number of parts.
constexpr qint64 kPart = 65535;
constexpr qint64 kMiB = 1024 * 1024;

using TServer = MasterServer::TInfo;

// Turns the error text of ReadInfo into an exception, so that main's handler prints it and the
// process ends with 1 before any benchmark starts.
TServer ReadServer(const QString& envFile) {
    TServer s = MasterServer::ReadInfo(envFile);
    if (!s.Error.isEmpty()) throw std::runtime_error(s.Error.toStdString());
    return s;
}

QString Folder() {
    // The initialiser runs once per process, at the first call. The path is the same for each
    // process with the same temporary folder, and the modes share the name source.bin in it, so
    // each mode writes its source again before using it.
    static const QString folder = [] {
        const QString f = QDir::tempPath() + QStringLiteral("/bench-filestore");
        QDir().mkpath(f);
        return f;
    }();
    return folder;
}

// A file of pseudo-random bytes (incompressible, like a package).
QString MakeFile(const QString& name, qint64 size) {
    const QString path = Folder() + QLatin1Char('/') + name;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write test file");
    // Seeded with the size, so the same size gives the same bytes in each run and figures from
    // different runs compare equal content.
    std::mt19937_64 random(size);
    // 8192 words of 8 bytes: the file grows in blocks of 64 KiB, so its size never has to fit in
    // memory.
    std::vector<std::uint64_t> block(8192);
    for (qint64 done = 0; done < size;) {
        for (auto& w : block) w = random();
        // The last block is cut to what is left. 64 MiB is exactly 1024 blocks, so nothing is cut
        // there; a size of 100000 would write 65536 and then 34464 bytes.
        const qint64 n = std::min<qint64>(size - done, qint64(block.size() * 8));
        f.write(reinterpret_cast<const char*>(block.data()), n);
        done += n;
    }
    return path;
}

// Wall time of the work, waits for the server and for child processes included. An exception from
// the work passes through, so a failed run adds no figure.
double TimeSeconds(const std::function<void()>& work) {
    QElapsedTimer t;
    t.start();
    work();
    return double(t.nsecsElapsed()) / 1e9;
}

// The mariadb command-line client as qvxadm over TCP, reading SQL from a file.
void RunClient(const TServer& server, const QString& input, const QString& output,
               const QStringList& extra) {
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The client reads its password from this variable, which keeps it out of the argument list.
    env.insert(QStringLiteral("MYSQL_PWD"), server.Password);
    client.setProcessEnvironment(env);
    client.setStandardInputFile(input);
    if (output.isEmpty()) {
        // Without an output file the output is discarded rather than left in a pipe that QProcess
        // would have to collect during the measurement.
        client.setStandardOutputFile(QProcess::nullDevice());
    } else {
        client.setStandardOutputFile(output, QIODevice::Truncate);
    }
    // The client accepts --no-defaults only as its first option; it keeps the machine's option
    // files from changing the measurement. The explicit TCP protocol matters for the host name
    // localhost, for which the client would otherwise choose the Unix socket.
    QStringList args{QStringLiteral("--no-defaults"),
                     QStringLiteral("--protocol=tcp"),
                     QStringLiteral("-h"),
                     server.Host,
                     QStringLiteral("-P"),
                     QString::number(server.Port),
                     QStringLiteral("-u"),
                     QStringLiteral("qvxadm"),
                     QStringLiteral("--default-character-set=utf8")};
    // Options come first, then the database name as the one positional argument.
    args << extra << QStringLiteral("qvx_wh_info");
    client.start(QStringLiteral("mariadb"), args);
    // -1 waits without a time limit, since a run may be slow. The wait also returns false when the
    // program could not be started, so a client that is not installed ends in this exception too.
    if (!client.waitForFinished(-1) || client.exitCode() != 0)
        throw std::runtime_error("mariadb client failed: " +
                                 client.readAllStandardError().toStdString());
}

// A fresh QFileInfo for each call, so no size from an earlier run is reused. A missing file gives
// 0, which the size checks of the callers reject as well.
qint64 FileSize(const QString& path) {
    return QFileInfo(path).size();
}

// A quoted SQL string literal of bytes, escaped as the client library escapes them.
void AppendEscaped(QByteArray& out, const char* data, qint64 size) {
    // Appends to what the buffer already holds, so the caller can build the statement around the
    // literal. A byte becomes one or two characters: the three bytes A, NUL and ' come out as
    // 'A\0\'' with the quotes around them.
    out.append('\'');
    for (qint64 i = 0; i < size; ++i) {
        const char c = data[i];
        switch (c) {
            case '\0':
                // Two characters, a backslash and the digit zero; a real NUL would end the C
                // string and append nothing.
                out.append("\\0");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\'':
                out.append("\\'");
                break;
            case '"':
                out.append("\\\"");
                break;
            case '\x1a':
                out.append("\\Z");
                break;
            default:
                out.append(c);
        }
    }
    out.append('\'');
}

// ---- the benchmarks -------------------------------------------------------------------

double Download(const TServer& server, int runs) {
    // The source is written and uploaded before the first timing, so the runs measure reading
    // alone. Each round times DownloadFile and then both client variants, so a change in the
    // machine's load during the benchmark falls on all three.
    const qint64 size = 64 * kMiB;
    const QString name = QStringLiteral("bench-download.bin");
    const QString source = MakeFile(QStringLiteral("source.bin"), size);
    ConnectDataModule(server.Host, server.Port, server.Password);
    fmDM()->UploadFile(name, source, QStringLiteral("2023-06-07 16:24:53"), nullptr);
    // Rounded up, so a short last part counts: 67108864 bytes give 1025. The number sets the
    // queries in the script and the expected size of the client's output.
    const qint64 parts = (size + kPart - 1) / kPart;
    const QString script = Folder() + QStringLiteral("/download.sql");
    {
        QFile f(script);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        // Parts are numbered from 0, so the last query asks for part 1024.
        for (qint64 p = 0; p < parts; ++p)
            f.write(
                QStringLiteral("SELECT data FROM files_data WHERE file_name='%1' and part_no=%2;\n")
                    .arg(name)
                    .arg(p)
                    .toUtf8());
    }
    // The best the client does: all parts in one statement, streamed (--quick).
    const QString whole = Folder() + QStringLiteral("/download-whole.sql");
    {
        QFile f(whole);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(
            QStringLiteral("SELECT data FROM files_data WHERE file_name='%1' ORDER BY part_no;\n")
                .arg(name)
                .toUtf8());
    }
    const QString ours = Folder() + QStringLiteral("/ours.bin");
    const QString theirs = Folder() + QStringLiteral("/client.out");
    // Raw batch output without column names: the bytes of each row unescaped, followed by one
    // newline. The size checks below depend on exactly this format.
    const QStringList clientArgs{QStringLiteral("--raw"), QStringLiteral("-N"),
                                 QStringLiteral("-B")};
    std::vector<double> a, b, c;
    for (int i = 0; i < runs; ++i) {
        QString version;
        a.push_back(TimeSeconds([&] { fmDM()->DownloadFile(name, ours, version, nullptr); }));
        if (FileSize(ours) != size)
            throw std::runtime_error("a download came out with the wrong size");
        b.push_back(TimeSeconds([&] { RunClient(server, script, theirs, clientArgs); }));
        // One newline per row comes on top of the data: 67108864 + 1025 = 67109889 bytes. A
        // missing part or an escaped byte would change the sum.
        if (FileSize(theirs) != size + parts)
            throw std::runtime_error("a download came out with the wrong size");
        // With --quick the client writes rows as they arrive; without it, it would first hold the
        // whole 64 MiB result in memory.
        c.push_back(TimeSeconds([&] {
            RunClient(server, whole, theirs, clientArgs + QStringList{QStringLiteral("--quick")});
        }));
        if (FileSize(theirs) != size + parts)
            throw std::runtime_error("a download came out with the wrong size");
    }
    // Has to come before DestroyDataModule, as the deletion goes through the data module.
    fmDM()->DeleteStoredFile(name);
    DestroyDataModule();
    const double ta = Median(a), tb = Median(b), tc = Median(c);
    Say(QStringLiteral("DownloadFile 64 MiB: %1 s (%2 MiB/s); mariadb client, same %3 single-part "
                       "queries: %4 s "
                       "(%5 MiB/s); mariadb client, one statement over all parts: %6 s (%7 MiB/s); "
                       "medians of %8")
            .arg(ta, 0, 'f', 3)
            .arg(64 / ta, 0, 'f', 1)
            .arg(parts)
            .arg(tb, 0, 'f', 3)
            .arg(64 / tb, 0, 'f', 1)
            .arg(tc, 0, 'f', 3)
            .arg(64 / tc, 0, 'f', 1)
            .arg(runs));
    Say(QStringLiteral("against the client's %1 single-part queries: %2")
            .arg(parts)
            .arg(ta / tb, 0, 'f', 2));
    Say(QStringLiteral("against the client's one statement: %1").arg(ta / tc, 0, 'f', 2));
    // The figure is the ratio to the single statement; the ratio to the per-part queries is only
    // printed. Below 1 means that DownloadFile was faster.
    return ta / tc;
}

// Both sides store the same bytes in parts of kPart. The client's script is generated before the
// timing, so escaping is not measured, while the client's time does include its start, its login
// and parsing the script. UploadFile runs on the data module connected before the loop.
double Upload(const TServer& server, int runs) {
    const qint64 size = 64 * kMiB;
    const QString source = MakeFile(QStringLiteral("source.bin"), size);
    // Two names, so that neither side replaces or deletes the other's rows.
    const QString ours = QStringLiteral("bench-upload.bin");
    const QString theirs = QStringLiteral("bench-upload-client.bin");
    // The same parts as INSERT statements for the client, in one transaction.
    const QString script = Folder() + QStringLiteral("/upload.sql");
    {
        QFile in(source), out(script);
        in.open(QIODevice::ReadOnly);
        out.open(QIODevice::WriteOnly | QIODevice::Truncate);
        // The DELETE lets the same script run once per round: the rows of the round before go away
        // in the transaction that inserts the new ones.
        out.write(
            QStringLiteral("START TRANSACTION;\nDELETE FROM files_data WHERE file_name='%1';\n")
                .arg(theirs)
                .toUtf8());
        QByteArray line;
        for (qint64 part = 0; !in.atEnd(); ++part) {
            const QByteArray data = in.read(kPart);
            // Only part 0 carries the version; the other parts get NULL. The text is converted to
            // UTF-8 before the data is added, because the data is arbitrary bytes that would not
            // survive a pass through QString.
            line = QStringLiteral(
                       "INSERT INTO files_data(file_name, part_no, file_ver, data) VALUES('%1', "
                       "%2, %3, ")
                       .arg(theirs)
                       .arg(part)
                       .arg(part == 0 ? QStringLiteral("'2023-06-07 16:24:53'")
                                      : QStringLiteral("NULL"))
                       .toUtf8();
            AppendEscaped(line, data.constData(), data.size());
            line.append(");\n");
            out.write(line);
        }
        out.write("COMMIT;\n");
    }
    ConnectDataModule(server.Host, server.Port, server.Password);
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
        a.push_back(TimeSeconds([&] {
            fmDM()->UploadFile(ours, source, QStringLiteral("2023-06-07 16:24:53"), nullptr);
        }));
        // Binary mode stops the client from translating line ends and from treating a NUL as the
        // end of a query in its input.
        b.push_back(TimeSeconds(
            [&] { RunClient(server, script, QString(), {QStringLiteral("--binary-mode")}); }));
    }
    // Reads the last round's upload back once, outside the timing, and compares its size with the
    // source.
    QString version;
    fmDM()->DownloadFile(ours, Folder() + QStringLiteral("/check.bin"), version, nullptr);
    if (FileSize(Folder() + QStringLiteral("/check.bin")) != size)
        throw std::runtime_error("the upload came out wrong");
    fmDM()->DeleteStoredFile(ours);
    fmDM()->DeleteStoredFile(theirs);
    DestroyDataModule();
    const double ta = Median(a), tb = Median(b);
    Say(QStringLiteral(
            "UploadFile 64 MiB: %1 s; mariadb client inserting the same parts: %2 s; medians of %3")
            .arg(ta, 0, 'f', 3)
            .arg(tb, 0, 'f', 3)
            .arg(runs));
    // Ratio of the medians: 0.8 would mean that UploadFile needs four fifths of the client's time.
    return ta / tb;
}

// The number of one line of the process status, -1 when no line starts with the key. The key must
// include the colon: for "VmRSS:" the rest of the line is blanks, the number and "kB", and the
// first word after trimming is the number.
qint64 StatusKiB(const char* key) {
    QFile f(QStringLiteral("/proc/self/status"));
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qsizetype(std::strlen(key))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// One download in a fresh process: the peak above the footprint it had, connected and idle,
// right before. Prints "peak-above-idle-kib: N".
int MemoryProbe(const TServer& server, const QString& name) {
    // Connected before the idle reading, so the memory of the connection counts as idle footprint
    // and not as part of the download.
    ConnectDataModule(server.Host, server.Port, server.Password);
    const QString target = Folder() + QStringLiteral("/memory.bin");
    QFile::remove(target);
    // Start the high-water mark afresh at the idle footprint.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 to this file makes Linux set the peak resident size (VmHWM) back to the current
    // one. Without it, a higher peak during start-up or login could hide that of the download.
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        throw std::runtime_error("cannot reset the peak memory (/proc/self/clear_refs)");
    // QFile buffers the write; closing passes it to the kernel. The reset must be done before the
    // idle size is read and the download starts.
    clear.close();
    const qint64 idle = StatusKiB("VmRSS:");
    QString version;
    fmDM()->DownloadFile(name, target, version, nullptr);
    // Read straight after the download, so the checks and the clean-up below cannot raise the
    // peak.
    const qint64 peak = StatusKiB("VmHWM:");
    if (FileSize(target) != 64 * kMiB) throw std::runtime_error("the download came out wrong");
    QFile::remove(target);
    DestroyDataModule();
    Say(QStringLiteral("idle %1 MiB, peak %2 MiB")
            .arg(double(idle) / 1024, 0, 'f', 1)
            .arg(double(peak) / 1024, 0, 'f', 1));
    // Memory reads this line from the process's output by its exact prefix and expects it last, so
    // nothing may be printed after it.
    Say(QStringLiteral("peak-above-idle-kib: %1").arg(peak - idle));
    return 0;
}

// Uploads the file once, then starts this same program in the mode memory-probe for each run, one
// after the other, and takes the figures from the last line each prints. The result is a median in
// MiB, not a ratio as in the other modes.
double Memory(const TServer& server, const QString& envFile, int runs) {
    const qint64 size = 64 * kMiB;
    const QString name = QStringLiteral("bench-memory.bin");
    const QString source = MakeFile(QStringLiteral("source.bin"), size);
    ConnectDataModule(server.Host, server.Port, server.Password);
    fmDM()->UploadFile(name, source, QStringLiteral("2023-06-07 16:24:53"), nullptr);
    // The probes read only the stored copy.
    QFile::remove(source);
    std::vector<double> peaks;
    for (int i = 0; i < runs; ++i) {
        // Each download in a process of its own, which has moved no large file before.
        QProcess probe;
        probe.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("memory-probe"), envFile, name});
        if (!probe.waitForFinished(-1) || probe.exitCode() != 0)
            throw std::runtime_error("the memory probe failed: " +
                                     probe.readAllStandardError().toStdString());
        // Trimmed first, since the newline at the end would otherwise make the last element empty.
        const QList<QByteArray> lines = probe.readAllStandardOutput().trimmed().split('\n');
        const QByteArray last = lines.last();
        if (!last.startsWith("peak-above-idle-kib: "))
            throw std::runtime_error("the memory probe said nothing");
        // 21 is the length of the prefix checked above. "peak-above-idle-kib: 2048" gives 2048
        // KiB, that is 2.00 MiB.
        const double mib = last.mid(21).toDouble() / 1024.0;
        peaks.push_back(mib);
        Say(QStringLiteral("run %1: %2, %3 MiB above idle")
                .arg(i + 1)
                .arg(QString::fromUtf8(lines.first()))
                .arg(mib, 0, 'f', 2));
    }
    fmDM()->DeleteStoredFile(name);
    DestroyDataModule();
    return Median(peaks);
}

// Times the plain and the verified download of the same stored file in turn, over the same
// connection, so that the ratio shows what the verification adds.
double Verify(const TServer& server, int runs) {
    const qint64 size = 64 * kMiB;
    const QString name = QStringLiteral("bench-verify.bin");
    const QString source = MakeFile(QStringLiteral("source.bin"), size);
    const QString target = Folder() + QStringLiteral("/verified.bin");
    ConnectDataModule(server.Host, server.Port, server.Password);
    // A new key pair for each benchmark run. The public half must be set as trusted in this data
    // module and the same key passed to UploadFile, or the trusted download has no signature it
    // can accept.
    const Signature::TSigningKey key = Signature::TSigningKey::Generate();
    fmDM()->SetTrustedPublicKey(key.PublicKey());
    fmDM()->UploadFile(name, source, QStringLiteral("2023-06-07 16:24:53"), nullptr, &key);
    std::vector<double> plain, verified;
    for (int i = 0; i < runs; ++i) {
        QString version;
        plain.push_back(TimeSeconds([&] { fmDM()->DownloadFile(name, target, version, nullptr); }));
        verified.push_back(
            TimeSeconds([&] { fmDM()->DownloadTrustedFile(name, target, version, nullptr); }));
        if (FileSize(target) != size)
            throw std::runtime_error("a verified download came out with the wrong size");
    }
    fmDM()->DeleteStoredFile(name);
    // The signature is stored under a name of its own, so deleting the file's name alone would
    // leave it on the server.
    fmDM()->DeleteStoredFile(Signature::SignatureFileName(name));
    DestroyDataModule();
    const double t0 = Median(plain), t1 = Median(verified);
    Say(QStringLiteral("64 MiB: download %1 s, download with the signature checked %2 s")
            .arg(t0, 0, 'f', 3)
            .arg(t1, 0, 'f', 3));
    // 1.00 would mean that checking the signature costs nothing measurable; 1.05 is 5 % more time.
    return t1 / t0;
}

// Measures the file on loopback first, then connects the data module again through the relay and
// measures there. The loopback time stands for the pure transfer, so what exceeds it through the
// relay comes mainly from waiting for round trips.
double Wan(const TServer& server, int runs) {
    const qint64 size = 8 * kMiB;
    const int delayMs = 10;  // each way: 20 ms per round trip
    const QString name = QStringLiteral("bench-wan.bin");
    const QString source = MakeFile(QStringLiteral("source.bin"), size);
    const QString target = Folder() + QStringLiteral("/wan.bin");
    ConnectDataModule(server.Host, server.Port, server.Password);
    const Signature::TSigningKey key = Signature::TSigningKey::Generate();
    // Uploaded over the direct connection, so neither the time nor the round trips of the upload
    // touch the relay.
    fmDM()->UploadFile(name, source, QStringLiteral("2023-06-07 16:24:53"), nullptr, &key);
    std::vector<double> direct;
    for (int i = 0; i < runs; ++i) {
        QString version;
        direct.push_back(
            TimeSeconds([&] { fmDM()->DownloadFile(name, target, version, nullptr); }));
    }
    // The direct connection is closed here; the downloads below must go through the relay's port.
    DestroyDataModule();

    TTcpRelay relay(server.Port, delayMs);
    if (relay.Port() == 0) throw std::runtime_error("the relay could not listen");
    // Only the port changes. The relay gets just the server's port, so the server's host must be
    // the machine this benchmark runs on.
    ConnectDataModule(server.Host, relay.Port(), server.Password);
    // Set on the data module connected through the relay, the one that makes the trusted
    // downloads.
    fmDM()->SetTrustedPublicKey(key.PublicKey());
    std::vector<double> far, farSigned;
    // The round trips the relay saw each download begin (client requests after an answer).
    std::vector<double> trips, tripsSigned;
    for (int i = 0; i < runs; ++i) {
        QString version;
        // The relay's counter keeps running, so each download's share is the difference before and
        // after it.
        long before = relay.RoundTrips();
        far.push_back(TimeSeconds([&] { fmDM()->DownloadFile(name, target, version, nullptr); }));
        trips.push_back(double(relay.RoundTrips() - before));
        if (FileSize(target) != size)
            throw std::runtime_error("the download through the relay came out wrong");
        before = relay.RoundTrips();
        farSigned.push_back(
            TimeSeconds([&] { fmDM()->DownloadTrustedFile(name, target, version, nullptr); }));
        tripsSigned.push_back(double(relay.RoundTrips() - before));
        if (FileSize(target) != size)
            throw std::runtime_error("the signed download through the relay came out wrong");
    }
    fmDM()->DeleteStoredFile(name);
    fmDM()->DeleteStoredFile(Signature::SignatureFileName(name));
    // Disconnects while the relay still runs; the relay is a local object and ends only when the
    // function returns.
    DestroyDataModule();

    // Milliseconds both ways, in seconds: 2 * 10 / 1000.0 = 0.02.
    const double t0 = Median(direct), t1 = Median(far), rtt = 2 * delayMs / 1000.0;
    const double throughput = double(size) / t0;
    // Size over throughput is t0 again, so the ideal is t0 plus one round trip. With t0 = 0.05 s
    // it is 0.07 s, and a download of 0.14 s through the relay gives the figure 2.00.
    const double ideal = double(size) / throughput + rtt;
    // 8 MiB make 129 parts (128 full ones and 128 bytes). One query each would cost 129 * 0.02 =
    // 2.58 s in round trips alone, printed for comparison.
    const qint64 parts = (size + kPart - 1) / kPart;
    Say(QStringLiteral(
            "8 MiB on loopback: %1 s (%2 MiB/s); through the relay (+%3 ms per round trip): %4 s; "
            "size / throughput + one round trip: %5 s; %6 parts, one query each: %7 s of round "
            "trips alone")
            .arg(t0, 0, 'f', 3)
            .arg(8 / t0, 0, 'f', 1)
            .arg(2 * delayMs)
            .arg(t1, 0, 'f', 3)
            .arg(ideal, 0, 'f', 3)
            .arg(parts)
            .arg(double(parts) * rtt, 0, 'f', 2));
    const double t2 = Median(farSigned);
    // The extra time expressed in round trips: 0.06 s more is 3.0. It is an estimate that includes
    // the time for the check itself; the relay's own count follows in the next output.
    Say(QStringLiteral("through the relay with the signature checked: %1 s, %2 round trips above "
                       "the download alone")
            .arg(t2, 0, 'f', 3)
            .arg((t2 - t1) / rtt, 0, 'f', 1));
    Say(QStringLiteral("round trips counted by the relay: %1 per download, %2 per download with "
                       "the signature checked")
            .arg(Median(trips))
            .arg(Median(tripsSigned)));
    return t1 / ideal;
}

}  // namespace

// Exit codes: 0 after a finished benchmark or probe, 1 when an exception ended it, 2 for a missing
// argument or an unknown mode. RUNS is optional and its default depends on the mode.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(
            stderr, "usage: bench_filestore download|upload|memory|wan|verify SERVER_ENV [RUNS]\n");
        return 2;
    }
    // Must exist before the benchmarks run: Memory asks it for the path of this program to start
    // the probes.
    QGuiApplication app(argc, argv);
    const QString mode = QString::fromLocal8Bit(argv[1]);
    try {
        const TServer server = ReadServer(QString::fromLocal8Bit(argv[2]));
        double figure = 0;
        if (mode == QLatin1String("download")) {
            figure = Download(server, argc > 3 ? std::atoi(argv[3]) : 5);
        } else if (mode == QLatin1String("upload")) {
            figure = Upload(server, argc > 3 ? std::atoi(argv[3]) : 5);
        } else if (mode == QLatin1String("memory")) {
            figure =
                Memory(server, QString::fromLocal8Bit(argv[2]), argc > 3 ? std::atoi(argv[3]) : 5);
        } else if (mode == QLatin1String("memory-probe") && argc > 3) {
            // Here the third argument is the stored file's name, not a number of runs. Returns
            // directly, so that the probe's own figure stays the last line of its output; without
            // a name the mode is reported as unknown.
            return MemoryProbe(server, QString::fromLocal8Bit(argv[3]));
        } else if (mode == QLatin1String("verify")) {
            figure = Verify(server, argc > 3 ? std::atoi(argv[3]) : 7);
        } else if (mode == QLatin1String("wan")) {
            figure = Wan(server, argc > 3 ? std::atoi(argv[3]) : 3);
        } else {
            std::fprintf(stderr, "unknown benchmark %s\n", argv[1]);
            return 2;
        }
        // The case's name: "verify" stands alone, the others are "filestore-<mode>".
        const QString label =
            mode == QLatin1String("verify") ? mode : QStringLiteral("filestore-") + mode;
        Say(QStringLiteral("%1: %2").arg(label).arg(figure, 0, 'f', 2));
    } catch (const std::exception& e) {
        // On standard error, where Memory picks up the message of a failed probe and puts it into
        // its own exception.
        std::fprintf(stderr, "bench_filestore: %s\n", e.what());
        return 1;
    }
    return 0;
}
