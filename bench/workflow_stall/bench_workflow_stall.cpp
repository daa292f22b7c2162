// The window thread's longest stall while a workflow runs through the main window, against
// the real master server: the window must never wait on work, so that it keeps repainting
// and the busy prompt keeps pulsing. Three workflows of 64 MiB each:
//   installation  the first entry of a warehouse (a click on its button): the package
//                 downloaded with its signature checked, unpacked, its controls registered,
//                 its common files copied; then the stand-in client TORMELI is started and
//                 the entry waits for its window;
//   self-update   TfmMain::StartUpgrade: the stored launcher (a shell script padded to
//                 64 MiB that runs a moment) downloaded, checked and started with --upgrade;
//   upload        the handler of "上传仓库软件": the package beside the program checked by
//                 unpacking it, then stored with its signature.
// A stall is the time the event loop of the window's thread did not turn, seen by a 1 ms
// timer on that thread (stall_meter.h), from the workflow's start (the click, the call) to
// its return. Message boxes are answered at once by MsgBox's test handler, so no box is ever
// open and nothing is left out of the measurement.
//
// Every run is a process of its own (this program with --case): the self-update ends its
// program, and each run starts from the same state (no installation, no earlier download,
// nothing newer stored than the package to upload). The runs of a round go in turn, and the
// medians of the rounds are printed; the last line is "workflow-stall: <the largest median>"
// in milliseconds (target: at most 50).
//
// Usage: bench_workflow_stall SERVER_ENV [ROUNDS] [--verbose] [--why[=MS]] (under an X
// server, in a private home). --verbose prints every stall of 10 ms or more with what the
// window showed before and after it; --why also explains those of MS (25) or more
// (stall_probe.h): the window thread's time on a processor, waiting for one and asleep, and
// its stacks meanwhile.
#include "app_cfg.h"
#include "app_error.h"
#include "app_globals.h"
#include "bench_master.h"
#include "bench_util.h"
#include "dm.h"
#include "file_signature.h"
#include "fm_prompt.h"
#include "main.h"
#include "master_server.h"
#include "msg_box.h"
#include "stall_meter.h"
#include "stall_probe.h"
#include "tds_test_server.h"
#include "wh_client.h"
#include "wh_db.h"
#include "wh_package.h"
#include "widget_hooks.h"
#include "win_utils.h"
#include "zip_fixture.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QToolButton>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kSize = 64 * kMiB;
const char* const kNames[] = {"总部仓库", "芦山仓库", "义乌仓库", "盛泽仓库"};
// The stored package the installation fetches, and the stored launcher: newer than the
// running build, as an upgrade finds it.
const QString kPackageVersion = QStringLiteral("2023-06-01 10:00:00");
const QString kLauncherVersion = QStringLiteral("2023-07-01 09:00:00");
const char* const kRunLine = "workflow-stall-run";
const char* const kNoteLine = "workflow-stall-note";
const char* const kWhyLine = "workflow-stall-why";
// Stalls from this long on are explained by --why without a figure.
constexpr double kWhyFromMs = 25;
// "--why" or "--why=MS": the figure, 0 for another argument.
double WhyFromMs(const char* arg) {
    if (std::strcmp(arg, "--why") == 0) return kWhyFromMs;
    if (std::strncmp(arg, "--why=", 6) == 0) return std::max(1.0, std::atof(arg + 6));
    return 0;
}

enum class TCase { Install, Update, Upload };
struct TCaseInfo {
    TCase Case;
    const char* Arg;
    const char* Label;
};
const TCaseInfo kCases[] = {{TCase::Install, "install", "installation 64 MiB"},
                            {TCase::Update, "update", "self-update 64 MiB"},
                            {TCase::Upload, "upload", "upload 64 MiB"}};

QString PackageName() {
    return QString::fromUtf8(WhPackageFileName);
}

// The folders below the private root: the program run for the installation and the
// self-update (nothing beside it), the one run for the upload (the package beside it), and
// the launcher to store.
QString InstallBin(const QString& root) {
    return root + QStringLiteral("/bin");
}
QString PublishBin(const QString& root) {
    return root + QStringLiteral("/publish");
}
QString LauncherFile(const QString& root) {
    return root + QStringLiteral("/launcher");
}

// ---- one run (a process of its own) ---------------------------------------------------------

QStringList g_boxes;

// Processes events until the condition holds; false when the time is up.
bool WaitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void SeedWarehouseRows(TSQLConnection* master, const std::string& host, int port) {
    InTransaction(master, [&](TSQLQuery& q) {
        q.SetSQL(QStringLiteral("DELETE FROM wh_conn"));
        q.ExecSQL();
        q.SetSQL(
            QStringLiteral("INSERT INTO wh_conn (ord, ctype, wh_name, srv_name, srv_addr, port, "
                           "lan_ip, lan_port, uid, pswd, db_name, update_date) VALUES (:ord, '', "
                           ":name, :name, :addr, :port, :addr, :port, 'wh', 'Pw_1', :db, "
                           "CURDATE())"));
        for (int i = 0; i < int(std::size(kNames)); ++i) {
            q.ParamByName(QStringLiteral("ord")).SetInteger(i + 1);
            q.ParamByName(QStringLiteral("name")).SetString(QString::fromUtf8(kNames[i]));
            q.ParamByName(QStringLiteral("addr")).SetString(QString::fromStdString(host));
            q.ParamByName(QStringLiteral("port")).SetInteger(port);
            q.ParamByName(QStringLiteral("db")).SetString(QStringLiteral("wh%1").arg(i + 1));
            q.ExecSQL();
        }
    });
}

const Signature::TSigningKey& BuildKey() {
    static const Signature::TSigningKey key = [] {
        QString error;
        Signature::TSigningKey read =
            Signature::TSigningKey::ReadFile(QStringLiteral(KESTROVA_SIGNING_KEY_FILE), error);
        if (!read.IsValid()) throw std::runtime_error(error.toStdString());
        return read;
    }();
    return key;
}

// Stores the file signed with the build folder's key unless that version is stored.
void Store(const QString& name, const QString& path, const QString& version) {
    if (fmDM()->GetFileVersion(name) == version &&
        fmDM()->GetFileVersion(Signature::SignatureFileName(name)) == version)
        return;
    fmDM()->UploadFile(name, path, version, nullptr, &BuildKey());
}

QString ClientReport(const QString& name) {
    return ClientFolder(AppDataFolder(), name) + QStringLiteral("/wh_client_report.json");
}

// No installation at all: no package, nothing unpacked or copied, no flags.
void ClearInstallation() {
    const QString data = QDir::fromNativeSeparators(AppDataFolder());
    QDir(data + QString::fromUtf8(WarehouseSoftwareFolderName)).removeRecursively();
    QFile::remove(data + PackageName());
    QFile::remove(data + PackageName() + QStringLiteral(".tmp"));
    for (const char* flag : {"软件已下载", "控件已注册", "字体已安装"})
        AppConfig().SetValue(QString::fromUtf8(flag), QString());
    for (const char* name : kNames)
        AppConfig().SetValue(InstalledFlagKey(QString::fromUtf8(name)), QString());
}

// What the window shows: its progress line and the busy prompt.
QString Showing(const TfmMain& window) {
    QStringList parts;
    if (window.lbProgress->isVisible()) parts << window.lbProgress->text();
    if (fmPrompt() && fmPrompt()->isVisible())
        parts << QStringLiteral("[") + fmPrompt()->Label1->text() + QStringLiteral("]");
    return parts.isEmpty() ? QStringLiteral("-") : parts.join(QLatin1Char(' '));
}

void Expect(bool condition, const QString& what) {
    if (!condition)
        throw std::runtime_error(
            (what + QStringLiteral("; boxes: ") + g_boxes.join(QLatin1Char('|'))).toStdString());
}

// Each long stall: the window thread's time on a processor, waiting for one and asleep, and
// its stacks meanwhile, the same ones counted together (innermost call first).
void PrintWhy(const TStallMeter& meter, const TStallProbe& probe, double fromMs) {
    for (const TStallMeter::TStall& stall : meter.StallsOfNote()) {
        if (stall.Ms < fromMs) continue;
        const double from = meter.StartMs() + stall.AtMs, to = from + stall.Ms;
        double run0 = 0, wait0 = 0, run1 = 0, wait1 = 0;
        probe.SchedAt(from, run0, wait0);
        probe.SchedAt(to, run1, wait1);
        const double run = run1 - run0, wait = wait1 - wait0;
        std::printf(
            "%s %.1f ms at %.0f ms (%s -> %s): on a processor %.1f ms, waiting for one "
            "%.1f ms, asleep %.1f ms\n",
            kWhyLine, stall.Ms, stall.AtMs, stall.Before.toUtf8().constData(),
            stall.After.toUtf8().constData(), run, wait, std::max(0.0, stall.Ms - run - wait));
        std::vector<std::pair<QString, int>> stacks;
        for (const TStallProbe::TSample& sample : probe.Within(from, to)) {
            QStringList names;
            // The first two frames are the signal handler's.
            for (size_t i = 2; i < sample.Frames.size() && names.size() < 18; ++i)
                names << TStallProbe::Name(sample.Frames[i]);
            const QString stack = names.join(QStringLiteral(" < "));
            auto it = std::find_if(stacks.begin(), stacks.end(),
                                   [&](const auto& each) { return each.first == stack; });
            if (it == stacks.end())
                stacks.emplace_back(stack, 1);
            else
                ++it->second;
        }
        for (const auto& [stack, count] : stacks)
            std::printf("%s   %d x %s\n", kWhyLine, count, stack.toUtf8().constData());
    }
}

int RunOne(TCase which, const QString& serverEnv, const QString& root, double whyFromMs) {
    const MasterServer::TInfo server = MasterServer::ReadInfo(serverEnv);
    if (!server.Error.isEmpty()) throw std::runtime_error(server.Error.toStdString());
    const QString name = QString::fromUtf8(kNames[0]);
    const QString title = ClientWindowTitle(name);

    const QString odbc = QDir::tempPath() + QStringLiteral("/workflow-stall-odbc");
    QDir().mkpath(odbc);
    kestrova::test::PrepareOdbcEnvironment(odbc.toStdString());
    kestrova::test::TdsTestServer tds("127.0.0.1");
    std::string seed = R"({"logins": {"wh": "Pw_1"}, "databases": {)";
    for (size_t i = 0; i < std::size(kNames); ++i)
        seed += (i ? "," : "") + std::string("\"wh") + std::to_string(i + 1) + "\": {}";
    seed += "}}";
    tds.Start(seed);

    ConnectDataModule(server.Host, server.Port, server.Password);
    SeedWarehouseRows(fmDM()->MasterDB, tds.Host(), tds.Port());
    ForceAppDataFolder();
    AppConfig().SetValue(QStringLiteral("FIXED_WH"), QString());

    const QString package = JoinPath(PublishBin(root), PackageName());
    const QString tempCopy = QString::fromStdString(win_utils::GetTempFolder()) + ExeFileName();
    switch (which) {
        case TCase::Install:
            Store(PackageName(), package, kPackageVersion);
            ClearInstallation();
            // The client ends by itself soon after its window showed: the next run's entry
            // must find none to raise.
            qputenv("KESTROVA_WH_CLIENT_QUIT_MS", "300");
            if (!WaitFor([&] { return win_utils::FindWindowByTitle(title.toStdString()) == 0; },
                         20000))
                throw std::runtime_error("an earlier client is still open");
            break;
        case TCase::Update:
            Store(ExeFileName(), LauncherFile(root), kLauncherVersion);
            // An upgrade that went through leaves no copy: the new version deletes it.
            QFile::remove(tempCopy);
            break;
        case TCase::Upload:
            // Nothing stored: the package beside the program is the newer one.
            fmDM()->DeleteStoredFile(PackageName());
            fmDM()->DeleteStoredFile(Signature::SignatureFileName(PackageName()));
            // The publishing key file the administrator chose before.
            AppConfig().SetValue(QStringLiteral("SIGNING_KEY_FILE"),
                                 QStringLiteral(KESTROVA_SIGNING_KEY_FILE));
            break;
    }
    AppConfig().Save();

    TfmMain window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) throw std::runtime_error("no main window");
    if (!WaitFor(
            [&] {
                return window.WarehouseList && window.WarehouseList->AllTestsDone() &&
                       window.WarehouseList->AllConnected() && window.sbtEnterWhDJY->isEnabled();
            },
            60000))
        throw std::runtime_error("the warehouse servers were not all reachable");
    // The start-up's offer of the stored newer launcher, declined.
    g_boxes.removeAll(QStringLiteral("发现新版本，现在升级吗？"));
    Expect(g_boxes.isEmpty(), QStringLiteral("a message box at the start"));

    TStallMeter meter([&window] { return Showing(window); },
                      whyFromMs > 0 ? std::min(10.0, whyFromMs) : 10.0);
    std::unique_ptr<TStallProbe> probe;
    if (whyFromMs > 0) {
        probe = std::make_unique<TStallProbe>();
        meter.OnTick = [&probe](double now) { probe->Turned(now); };
    }
    // The window settles: its repaints and the tests' notices.
    WaitFor(
        [&probe] {
            if (probe) probe->Turned(MonotonicMs());
            return false;
        },
        300);

    meter.Start();
    if (probe) probe->Turned(meter.StartMs());
    switch (which) {
        case TCase::Install:
            QTest::mouseClick(window.sbtEnterWhDJY, Qt::LeftButton);
            break;
        case TCase::Update:
            window.StartUpgrade();
            break;
        case TCase::Upload:
            try {
                window.sbtUploadWhSoftwareClick();
            } catch (...) {
                g_boxes << ErrorText(std::current_exception());
            }
            break;
    }
    meter.Stop();

    switch (which) {
        case TCase::Install:
            Expect(
                g_boxes ==
                    QStringList{QStringLiteral("这台电脑第一次进入【%1】，需要先安装").arg(name)},
                QStringLiteral("the entry did not go as expected"));
            Expect(AppConfig().GetValue(InstalledFlagKey(name)) == QStringLiteral("1"),
                   QStringLiteral("the warehouse was not installed"));
            Expect(QFileInfo::exists(ClientReport(name)),
                   QStringLiteral("the client did not start"));
            WaitFor([&] { return win_utils::FindWindowByTitle(title.toStdString()) == 0; }, 20000);
            break;
        case TCase::Update:
            Expect(g_boxes == QStringList{QStringLiteral("新版本下载完毕，现在开始升级")},
                   QStringLiteral("the upgrade did not go as expected"));
            Expect(TerminationRequested() && QFileInfo(tempCopy).size() == kSize,
                   QStringLiteral("the new version was not started"));
            break;
        case TCase::Upload:
            Expect(g_boxes == QStringList{QStringLiteral("确定要上传仓库软件吗？"),
                                          QStringLiteral("上传完毕")},
                   QStringLiteral("the upload did not go as expected"));
            Expect(fmDM()->GetFileVersion(PackageName()) == GetLocalFileVersion(package),
                   QStringLiteral("the package was not stored"));
            break;
    }

    const TStallMeter::TStall& longest = meter.Longest();
    std::printf("%s %.3f %.3f %.3f %ld\n", kRunLine, longest.Ms, meter.FirstTickMs(),
                meter.TotalMs(), meter.Ticks());
    for (const TStallMeter::TStall& stall : meter.StallsOfNote())
        std::printf("%s %.1f ms at %.0f ms: %s -> %s\n", kNoteLine, stall.Ms, stall.AtMs,
                    stall.Before.toUtf8().constData(), stall.After.toUtf8().constData());
    if (probe) {
        meter.OnTick = nullptr;
        PrintWhy(meter, *probe, whyFromMs);
    }
    std::fflush(stdout);
    return 0;
}

int RunMain(int argc, char** argv) {
    // A real X server for the window, the prompt and the client (the private home's default
    // is offscreen).
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    InstallWidgetHooks();
    CreatePrompt();
    MsgBox::SetTestHandler([](const MsgBox::TShown& shown, QString&) {
        g_boxes << shown.text;
        if (shown.text.startsWith(QStringLiteral("发现新版本"))) return MsgBox::Answer::No;
        if (shown.buttons == MsgBox::Buttons::YesNo) return MsgBox::Answer::Yes;
        return MsgBox::Answer::Ok;
    });
    const char* which = argv[2];
    int rc = 1;
    try {
        for (const TCaseInfo& info : kCases)
            if (std::strcmp(info.Arg, which) == 0)
                rc = RunOne(info.Case, QString::fromLocal8Bit(argv[3]),
                            QString::fromLocal8Bit(argv[4]), argc > 5 ? WhyFromMs(argv[5]) : 0);
    } catch (...) {
        std::fprintf(stderr, "bench_workflow_stall %s: %s\n", which,
                     ErrorText(std::current_exception()).toUtf8().constData());
        rc = 1;
    }
    DestroyDataModule();
    DestroyPrompt();
    return rc;
}

// ---- the rounds -----------------------------------------------------------------------------

struct TRun {
    double StallMs = 0;
    double FirstTickMs = 0;
    double TotalMs = 0;
    QStringList Notes;
};

TRun RunProcess(const QString& program, const char* which, const QString& serverEnv,
                const QString& root, double whyFromMs) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args = {QStringLiteral("--case"), QString::fromLatin1(which), serverEnv, root};
    if (whyFromMs > 0) args << QStringLiteral("--why=%1").arg(whyFromMs);
    process.start(program, args);
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        throw std::runtime_error(std::string("the run '") + which + "' failed");
    TRun run;
    bool measured = false;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        long ticks = 0;
        if (line.startsWith(kRunLine)) {
            measured = std::sscanf(line.constData() + std::strlen(kRunLine), "%lf %lf %lf %ld",
                                   &run.StallMs, &run.FirstTickMs, &run.TotalMs, &ticks) == 4;
        } else if (line.startsWith(kNoteLine)) {
            run.Notes << QString::fromUtf8(line.mid(int(std::strlen(kNoteLine)) + 1));
        } else if (line.startsWith(kWhyLine)) {
            run.Notes << QStringLiteral("why: ") +
                             QString::fromUtf8(line.mid(int(std::strlen(kWhyLine)) + 1));
        }
    }
    if (!measured) throw std::runtime_error(std::string("the run '") + which + "' said nothing");
    return run;
}

void CopyProgram(const QString& folder) {
    QDir().mkpath(folder);
    const QString self = QString::fromStdString(win_utils::ExecutablePath());
    const QString copy = folder + QLatin1Char('/') + QFileInfo(self).fileName();
    QFile::remove(copy);
    if (!QFile::copy(self, copy)) throw std::runtime_error("the program could not be copied");
}

// A shell script padded to the size: it runs a moment (the upgrade counts a program that
// still runs 200 ms after its start as started), then ends.
void WriteLauncher(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("the launcher could not be written");
    QByteArray bytes = QByteArrayLiteral("#!/bin/sh\nsleep 1\nexit 0\n# ");
    const qsizetype head = bytes.size();
    bytes.resize(kSize);
    // Printable bytes of a simple generator, one comment line: nothing a compressor could
    // shrink much, nothing a shell would ever read.
    std::uint32_t x = 2463534242u;
    for (qsizetype i = head; i < bytes.size() - 1; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char('!' + x % 94);
    }
    bytes[bytes.size() - 1] = '\n';
    if (file.write(bytes) != bytes.size()) throw std::runtime_error("the launcher was cut short");
}

int RunRounds(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int rounds = 5;
    bool verbose = false;
    double whyFromMs = 0;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--verbose") == 0) {
            verbose = true;
        } else if (WhyFromMs(argv[i]) > 0) {
            whyFromMs = WhyFromMs(argv[i]);
            verbose = true;
        } else {
            rounds = std::max(1, std::atoi(argv[i]));
        }
    }
    const QString serverEnv = QString::fromLocal8Bit(argv[1]);
    const QString root = QDir::tempPath() + QStringLiteral("/workflow-stall");
    try {
        QDir(root).removeRecursively();
        CopyProgram(InstallBin(root));
        CopyProgram(PublishBin(root));
        // The package: the stand-in client among the common files, the controls' batch file,
        // and incompressible padding to 64 MiB in all. Beside the program that uploads it,
        // and stored from there (with an older version) for the installation.
        zip_fixture::ClientPackage spec;
        spec.ClientFile = KESTROVA_WH_CLIENT;
        spec.ClientName = ClientExeFileName().toStdString();
        spec.PaddingBytes =
            std::size_t(kSize - QFileInfo(QStringLiteral(KESTROVA_WH_CLIENT)).size());
        const QString package = JoinPath(PublishBin(root), PackageName());
        zip_fixture::WriteClientPackage(QFile::encodeName(package).toStdString(), spec);
        WriteLauncher(LauncherFile(root));
        const QString program =
            QFileInfo(QString::fromStdString(win_utils::ExecutablePath())).fileName();

        Say(QStringLiteral("package %1 MiB, launcher %2 MiB; rounds: %3, each run a process of "
                           "its own")
                .arg(double(QFileInfo(package).size()) / kMiB, 0, 'f', 1)
                .arg(double(QFileInfo(LauncherFile(root)).size()) / kMiB, 0, 'f', 1)
                .arg(rounds));
        std::vector<double> stalls[std::size(kCases)], firsts[std::size(kCases)],
            totals[std::size(kCases)];
        for (int round = 0; round < rounds; ++round) {
            QStringList line;
            for (size_t c = 0; c < std::size(kCases); ++c) {
                const QString bin =
                    kCases[c].Case == TCase::Upload ? PublishBin(root) : InstallBin(root);
                const TRun run = RunProcess(bin + QLatin1Char('/') + program, kCases[c].Arg,
                                            serverEnv, root, whyFromMs);
                stalls[c].push_back(run.StallMs);
                firsts[c].push_back(run.FirstTickMs);
                totals[c].push_back(run.TotalMs);
                line << QStringLiteral("%1 %2 ms")
                            .arg(QString::fromLatin1(kCases[c].Arg))
                            .arg(run.StallMs, 0, 'f', 1);
                if (verbose)
                    for (const QString& note : run.Notes)
                        Say(QStringLiteral("  %1: %2")
                                .arg(QString::fromLatin1(kCases[c].Arg), note));
            }
            Say(QStringLiteral("round %1: %2").arg(round + 1).arg(line.join(QStringLiteral(", "))));
        }
        double largest = 0;
        for (size_t c = 0; c < std::size(kCases); ++c) {
            Say(QStringLiteral("  %1: worst %2 ms; first turn of the loop after %3 ms; the "
                               "workflow %4 s (medians)")
                    .arg(QString::fromLatin1(kCases[c].Label))
                    .arg(*std::max_element(stalls[c].begin(), stalls[c].end()), 0, 'f', 1)
                    .arg(Median(firsts[c]), 0, 'f', 1)
                    .arg(Median(totals[c]) / 1000.0, 0, 'f', 2));
        }
        for (size_t c = 0; c < std::size(kCases); ++c) {
            Say(QStringLiteral("%1: %2 ms")
                    .arg(QString::fromLatin1(kCases[c].Label))
                    .arg(Median(stalls[c]), 0, 'f', 1));
            largest = std::max(largest, Median(stalls[c]));
        }
        Say(QStringLiteral("workflow-stall: %1").arg(largest, 0, 'f', 1));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_workflow_stall: %s\n", e.what());
        return 1;
    }
    QDir(root).removeRecursively();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "--case") == 0) return RunMain(argc, argv);
    if (argc < 2 || std::strncmp(argv[1], "--", 2) == 0) {
        std::fprintf(stderr,
                     "usage: bench_workflow_stall SERVER_ENV [ROUNDS] [--verbose] [--why[=MS]]\n");
        return 2;
    }
    return RunRounds(argc, argv);
}
