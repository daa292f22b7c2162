// bench_unzip WORK_DIR [RUNS]: UnpackWhPackage against "unzip -o -q" on one generated
// package, alternating, each run into a fresh folder; prints the medians and, last,
// "unzip: <ours / unzip>". Before it, the peak memory of one unpacking in a fresh process
// above that process's idle footprint.
// bench_unzip memory-probe ZIP FOLDER: one unpacking; prints "peak-above-idle-kib: N".
#include "bench_util.h"
#include "wh_package.h"
#include "zip_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Text that deflate compresses about as well as program files and documents: words of a
// small vocabulary in a pseudo-random order, with numbers.
std::string Content(std::uint64_t& seed, std::size_t size) {
    // The index below is taken modulo 16, so the table has to keep exactly 16 entries.
    static const char* const words[] = {"仓库",  "库存", "条码",     "入库",    "出库", "warehouse",
                                        "stock", "item", "0x7f3a",   "TORMELI", "报表", "=",
                                        "\r\n",  "  ",   "UA_Setup", "成品"};
    std::string out;
    // The loop stops at the first word that reaches the size. The last pass starts at most one
    // byte short and adds at most 9 bytes of word and 5 digits, so 16 spare bytes avoid a
    // reallocation.
    out.reserve(size + 16);
    while (out.size() < size) {
        // The 64-bit product wraps around, which this generator relies on. The caller's seed moves
        // on, so each entry gets different text. The picks use shifted bits because the lowest
        // bits of such a generator repeat after a few steps.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        out += words[(seed >> 33) % 16];
        if ((seed >> 20) % 7 == 0) out += std::to_string((seed >> 40) % 100000);
    }
    // The cut may split a multi-byte character, which does no harm: only the exact byte count
    // matters.
    out.resize(size);
    return out;
}

// The seed is fixed and runs on through sizes and contents alike, so every call builds the same
// entries; a change to one entry's size changes all entries after it.
QString MakePackage(const QString& dir) {
    std::vector<zip_fixture::Entry> entries;
    std::uint64_t seed = 42;
    const int count = 2000;
    for (int i = 0; i < count; ++i) {
        zip_fixture::Entry e;
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const bool large = i % 50 == 25;  // 40 files of 0.5 to 4 MiB
        // Large: 512 KiB plus less than 3584 KiB, so below 4 MiB. Small: 1 KiB plus less than 63
        // KiB, so below 64 KiB.
        const std::size_t size =
            large ? 512 * 1024 + (seed >> 33) % (3584 * 1024) : 1024 + (seed >> 33) % (63 * 1024);
        // Each of the 40 folders gets 50 files. The large ones (i = 25, 75, 125, 175, 225...) fall
        // only into folders 25, 35, 5 and 15.
        e.Name = zip_fixture::Gbk("仓库软件/公共文件/目录" + std::to_string(i % 40) + "/文件" +
                                  std::to_string(i) + ".dat");
        e.Data = Content(seed, size);
        entries.push_back(std::move(e));
    }
    const QString path = dir + QStringLiteral("/package.zip");
    zip_fixture::Write(QFile::encodeName(path).toStdString(), entries);
    return path;
}

// The key includes its colon. From "VmRSS:   5120 kB" the rest is trimmed and its first field
// gives 5120; -1 means no file or no such line.
qint64 StatusKiB(const char* key) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qsizetype(std::strlen(key))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

int MemoryProbe(const QString& zip, const QString& folder) {
    // On Linux, writing 5 here resets VmHWM to the present resident size; without it, a peak from
    // the program's start could hide the one of the unpacking.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        throw std::runtime_error("cannot reset the peak memory (/proc/self/clear_refs)");
    // Closing flushes QFile's buffer, so the reset reaches the kernel before the idle figure is
    // read.
    clear.close();
    const qint64 idle = StatusKiB("VmRSS:");
    UnpackWhPackage(zip, folder, nullptr);
    const qint64 peak = StatusKiB("VmHWM:");
    Say(QStringLiteral("peak-above-idle-kib: %1").arg(peak - idle));
    return 0;
}

double TimeOurs(const QString& zip, const QString& folder) {
    QElapsedTimer t;
    t.start();
    UnpackWhPackage(zip, folder, nullptr);
    return double(t.nsecsElapsed()) / 1e6;
}

double TimeUnzip(const QString& zip, const QString& folder) {
    // Made before the clock starts; the time does include starting the unzip process.
    QDir().mkpath(folder);
    QElapsedTimer t;
    t.start();
    QProcess unzip;
    // With -o unzip never stops to ask about overwriting, which would block the endless wait
    // below.
    unzip.start(QStringLiteral("unzip"),
                {QStringLiteral("-o"), QStringLiteral("-q"), zip, QStringLiteral("-d"), folder});
    if (!unzip.waitForFinished(-1) || unzip.exitCode() != 0)
        throw std::runtime_error("unzip failed: " + unzip.readAllStandardError().toStdString());
    return double(t.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    try {
        if (argc > 3 && std::strcmp(argv[1], "memory-probe") == 0)
            return MemoryProbe(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
        if (argc < 2) {
            std::fprintf(stderr, "usage: bench_unzip WORK_DIR [RUNS]\n");
            return 2;
        }
        const QString work = QString::fromLocal8Bit(argv[1]);
        const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
        const QString zip = MakePackage(work);
        Say(QStringLiteral("package: 2000 entries, %1 MiB")
                .arg(double(QFile(zip).size()) / (1024 * 1024), 0, 'f', 1));

        // Memory first, in a process that has unpacked nothing before.
        QProcess probe;
        probe.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("memory-probe"), zip, work + QStringLiteral("/memory")});
        if (!probe.waitForFinished(-1) || probe.exitCode() != 0)
            throw std::runtime_error("the memory probe failed: " +
                                     probe.readAllStandardError().toStdString());
        // Trimming first drops the final newline, which would otherwise leave an empty last line.
        const QByteArray last = probe.readAllStandardOutput().trimmed().split('\n').last();
        // 21 is the length of "peak-above-idle-kib: " as MemoryProbe prints it, so both must
        // change together. A figure of 5120 becomes 5.0 MiB.
        const double peakMiB = last.mid(21).toDouble() / 1024.0;
        QDir(work + QStringLiteral("/memory")).removeRecursively();

        // A warm-up of each, then alternating runs.
        std::vector<double> ours;
        std::vector<double> theirs;
        // Pass -1 is the warm-up: 7 runs make 8 passes, of which 7 are counted.
        for (int i = -1; i < runs; ++i) {
            const QString a = work + QStringLiteral("/ours");
            const QString b = work + QStringLiteral("/unzip");
            const double o = TimeOurs(zip, a);
            const double u = TimeUnzip(zip, b);
            // Removed outside both timings, and in the warm-up too, so the next pass finds neither
            // folder.
            QDir(a).removeRecursively();
            QDir(b).removeRecursively();
            if (i < 0) continue;
            ours.push_back(o);
            theirs.push_back(u);
            Say(QStringLiteral("run %1: UnpackWhPackage %2 ms, unzip %3 ms")
                    .arg(i + 1)
                    .arg(o, 0, 'f', 1)
                    .arg(u, 0, 'f', 1));
        }
        const double mo = Median(ours);
        const double mu = Median(theirs);
        Say(QStringLiteral("median: UnpackWhPackage %1 ms, unzip %2 ms")
                .arg(mo, 0, 'f', 1)
                .arg(mu, 0, 'f', 1));
        Say(QStringLiteral("peak memory above idle: %1 MiB (target: at most 16)")
                .arg(peakMiB, 0, 'f', 2));
        // The ratio of the two medians: 300 ms against 400 ms gives 0.75, and below 1
        // UnpackWhPackage is the faster.
        Say(QStringLiteral("unzip: %1").arg(mo / mu, 0, 'f', 2));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_unzip: %s\n", e.what());
        return 1;
    }
}
