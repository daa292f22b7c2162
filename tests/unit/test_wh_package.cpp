// The warehouse client package: entry names, unpacking real archives built with libzip,
// the choice of the package's source and the version times.
#include "app_error.h"
#include "test_env.h"
#include "wh_package.h"
#include "zip_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using zip_fixture::Entry;

namespace {

// The top folder with its slash. An entry has to lie below it to be accepted, so the good entries
// in these tests are built from it.
const std::string kTop = "仓库软件/";

// Builds an entry whose name is stored as UTF-8 unless told otherwise. A name already turned into
// GBK bytes must be passed with Raw, so that the archive keeps those bytes as they are.
Entry File(const std::string& name, const std::string& data = "data",
           Entry::Encoding encoding = Entry::Encoding::Utf8) {
    Entry e;
    e.Name = name;
    e.Data = data;
    e.NameEncoding = encoding;
    return e;
}

QString Q(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// Every file below a folder, relative, sorted; hidden files too.
QStringList FilesBelow(const QString& folder) {
    QStringList files;
    // Hidden and system files must be asked for by flag, or a leftover temporary file could go
    // unseen. Folders are not listed, so an empty result does not rule out an empty folder.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) files.append(QDir(folder).relativeFilePath(it.next()));
    // Directory order depends on the file system; sorting makes the lists comparable. Latin
    // letters come before Chinese ones and capitals before small letters, which is the order the
    // expected lists use.
    files.sort();
    return files;
}

// What one unpacking did: its progress calls in order, including those made before a failure, and
// the message of the error, empty on success.
struct TUnpackRun {
    std::vector<std::pair<QString, int>> Progress;
    QString Error;
};

// Catches EAppError only, so a test can look at the message and the folder after a failed run;
// anything else fails the test directly.
TUnpackRun Unpack(const QString& zip, const QString& dataFolder) {
    TUnpackRun run;
    try {
        UnpackWhPackage(zip, dataFolder, [&](const QString& format, int percent) {
            run.Progress.emplace_back(format, percent);
        });
    } catch (const EAppError& e) {
        run.Error = e.message();
    }
    return run;
}

QString MakeZip(const std::vector<Entry>& entries) {
    const QString path = TestEnv::NewFolder(QStringLiteral("zip")) + QStringLiteral("/p.zip");
    // The path goes through the encoding Qt uses for file names, because the fixture takes bytes
    // and not a QString.
    zip_fixture::Write(QFile::encodeName(path).toStdString(), entries);
    return path;
}

}  // namespace

// ---- entry names ---------------------------------------------------------------------

struct NameRow {
    const char* label;
    const char* name;
    bool safe;
};

// Gives the table its own suite, so each row runs and is reported as a separate test named after
// its label.
class EntryNameTest : public ::testing::TestWithParam<NameRow> {};

TEST_P(EntryNameTest, IsSafePackageEntryName) {
    EXPECT_EQ(IsSafePackageEntryName(QString::fromUtf8(GetParam().name)), GetParam().safe);
}

// Both slashes separate parts, and each part is checked by itself: "NUL" is refused as a folder
// too, and ".." is found behind a backslash. A device name counts with an extension, in small
// letters and with a blank before the dot, as in "PRN .txt". COM0 and CONSOLE.txt are ordinary
// names. The bare "仓库软件" is refused because, without a separator, it would be a file in the place
// of the top folder.
INSTANTIATE_TEST_SUITE_P(
    Rows, EntryNameTest,
    ::testing::Values(
        NameRow{"PlainFile", "仓库软件/公共文件/TORMELI.exe", true},
        NameRow{"BackslashSeparators", "仓库软件\\ocx_dll_5\\_regAll.bat", true},
        NameRow{"TopFolderEntry", "仓库软件/", true},
        NameRow{"SubfolderEntry", "仓库软件/Fonts/", true},
        NameRow{"DotInsideName", "仓库软件/a.b.c", true},
        NameRow{"DeviceLikeButLonger", "仓库软件/CONSOLE.txt", true},
        NameRow{"Com0IsNoDevice", "仓库软件/COM0", true}, NameRow{"Empty", "", false},
        NameRow{"AbsoluteSlash", "/仓库软件/a", false},
        NameRow{"AbsoluteBackslash", "\\仓库软件\\a", false},
        NameRow{"UncPrefix", "\\\\server\\share\\仓库软件\\a", false},
        NameRow{"DriveLetter", "C:\\仓库软件\\a", false},
        NameRow{"DriveRelative", "C:仓库软件/a", false},
        NameRow{"ColonInName", "仓库软件/a:stream", false},
        NameRow{"ControlCharacter", "仓库软件/a\tb", false},
        NameRow{"LineBreak", "仓库软件/a\nb", false}, NameRow{"DotPart", "仓库软件/./a", false},
        NameRow{"DotDotPart", "仓库软件/../Kestrova.cfg", false},
        NameRow{"DotDotBackslash", "仓库软件\\..\\..\\x", false},
        NameRow{"DotDotAtEnd", "仓库软件/公共文件/..", false},
        NameRow{"EmptyPart", "仓库软件//a", false}, NameRow{"DeviceCon", "仓库软件/CON", false},
        NameRow{"DeviceLowerCase", "仓库软件/nul", false},
        NameRow{"DeviceWithExtension", "仓库软件/aux.txt", false},
        NameRow{"DeviceWithBlankBeforeDot", "仓库软件/PRN .txt", false},
        NameRow{"DeviceCom9", "仓库软件/com9.log", false},
        NameRow{"DeviceLpt1", "仓库软件/x/LPT1", false},
        NameRow{"DeviceAsFolder", "仓库软件/NUL/a", false},
        NameRow{"TrailingDot", "仓库软件/a.", false},
        NameRow{"TrailingBlank", "仓库软件/a ", false},
        NameRow{"TrailingDotFolder", "仓库软件/dir./a", false},
        NameRow{"Wildcard", "仓库软件/a*b", false}, NameRow{"Quote", "仓库软件/a\"b", false},
        NameRow{"Pipe", "仓库软件/a|b", false}, NameRow{"OutsideTopFolder", "Kestrova.cfg", false},
        NameRow{"OtherTopFolder", "dblib/mysql/Win64/libmysql.dll", false},
        NameRow{"TopFolderAsFile", "仓库软件", false},
        NameRow{"TopFolderOtherCase", "仓库软件x/a", false}),
    [](const ::testing::TestParamInfo<NameRow>& row) { return std::string(row.param.label); });

// The second argument tells whether the archive marks the name as UTF-8. Without the mark the
// bytes are read as GBK, the usual case for archives packed on a Chinese Windows. Plain ASCII has
// the same bytes in both, so such names need no mark.
TEST(DecodeEntryName, GbkWithoutFlagUtf8WithIt) {
    const std::string utf8 = "仓库软件/公共文件/说明.txt";
    EXPECT_EQ(DecodeEntryName(QByteArray::fromStdString(zip_fixture::Gbk(utf8)), false), Q(utf8));
    EXPECT_EQ(DecodeEntryName(QByteArray::fromStdString(utf8), true), Q(utf8));
    EXPECT_EQ(DecodeEntryName(QByteArray("plain/ascii.txt"), false),
              QStringLiteral("plain/ascii.txt"));
}

// ---- unpacking -----------------------------------------------------------------------

TEST(UnpackWhPackage, NamesInGbkAndUtf8BothSeparatorsAndProgress) {
    // The four entries mix the name encodings and separators a real package may have: GBK with
    // slashes, UTF-8 with the mark, GBK with backslashes, and a folder entry. On disk the
    // backslashes must have become folders.
    const QString zip = MakeZip({
        File(zip_fixture::Gbk(kTop + "公共文件/TORMELI.exe"), "exe", Entry::Encoding::Raw),
        File(kTop + "Fonts/说明.txt", "utf8 name", Entry::Encoding::Utf8),
        File(zip_fixture::Gbk("仓库软件\\ocx_dll_5\\_regAll.bat"), "bat", Entry::Encoding::Raw),
        File(kTop + "ascii/", ""),
    });
    const QString data = TestEnv::NewFolder(QStringLiteral("data"));
    const TUnpackRun run = Unpack(zip, data);
    ASSERT_EQ(run.Error, QString());
    EXPECT_EQ(FilesBelow(data),
              QStringList({Q("仓库软件/Fonts/说明.txt"), Q("仓库软件/ocx_dll_5/_regAll.bat"),
                           Q("仓库软件/公共文件/TORMELI.exe")}));
    EXPECT_EQ(TestEnv::ReadFile(data + Q("/仓库软件/公共文件/TORMELI.exe")), QByteArray("exe"));
    EXPECT_EQ(TestEnv::ReadFile(data + Q("/仓库软件/Fonts/说明.txt")), QByteArray("utf8 name"));
    // The folder entry creates nothing.
    EXPECT_FALSE(QFileInfo::exists(data + Q("/仓库软件/ascii")));
    // The call before the first entry uses a format of its own, the later ones another. The folder
    // entry counts as a step although it creates nothing: four entries give steps of 25.
    const std::vector<std::pair<QString, int>> expected = {{Q("正在解压缩：%.d%%"), 0},
                                                           {Q("正在解压缩：%d%%"), 25},
                                                           {Q("正在解压缩：%d%%"), 50},
                                                           {Q("正在解压缩：%d%%"), 75},
                                                           {Q("正在解压缩：%d%%"), 100}};
    EXPECT_EQ(run.Progress, expected);
}

TEST(UnpackWhPackage, ProgressIsTruncatedPerEntry) {
    // With three entries the shares are 33.3 and 66.7; they are cut, not rounded, so 66 and not 67
    // is expected.
    const QString zip = MakeZip({File(kTop + "a"), File(kTop + "b"), File(kTop + "c")});
    const TUnpackRun run = Unpack(zip, TestEnv::NewFolder(QStringLiteral("data")));
    ASSERT_EQ(run.Error, QString());
    std::vector<int> percents;
    for (const auto& p : run.Progress) percents.push_back(p.second);
    EXPECT_EQ(percents, (std::vector<int>{0, 33, 66, 100}));
}

TEST(UnpackWhPackage, ReplacesFilesOfTheSameNameAndKeepsOthers) {
    const QString data = TestEnv::NewFolder(QStringLiteral("data"));
    TestEnv::WriteFile(data + Q("/仓库软件/公共文件/TORMELI.exe"), "old");
    TestEnv::WriteFile(data + Q("/仓库软件/总部仓库/WH.WJ"), "[Setup]");
    TestEnv::WriteFile(data + QStringLiteral("/Kestrova.cfg"), "x=1");
    // The package names just one file, so the client's WH.WJ and the launcher's settings file must
    // come through untouched.
    const TUnpackRun run = Unpack(MakeZip({File(kTop + "公共文件/TORMELI.exe", "new")}), data);
    ASSERT_EQ(run.Error, QString());
    EXPECT_EQ(TestEnv::ReadFile(data + Q("/仓库软件/公共文件/TORMELI.exe")), QByteArray("new"));
    EXPECT_EQ(TestEnv::ReadFile(data + Q("/仓库软件/总部仓库/WH.WJ")), QByteArray("[Setup]"));
    EXPECT_EQ(FilesBelow(data),
              QStringList({QStringLiteral("Kestrova.cfg"), Q("仓库软件/公共文件/TORMELI.exe"),
                           Q("仓库软件/总部仓库/WH.WJ")}));
}

TEST(UnpackWhPackage, UnixExecutableBitIsKept) {
    Entry exe = File(kTop + "公共文件/TORMELI", "#!/bin/sh\n");
    // A Unix mode in octal: the leading 0100 marks a regular file and 755 gives execute rights;
    // the 644 below gives none.
    exe.UnixMode = 0100755;
    Entry plain = File(kTop + "公共文件/readme.txt", "text");
    plain.UnixMode = 0100644;
    const QString data = TestEnv::NewFolder(QStringLiteral("data"));
    // dos.txt is added without a mode being set. It must come out not executable, so a missing
    // mode does not grant the right.
    ASSERT_EQ(Unpack(MakeZip({exe, plain, File(kTop + "公共文件/dos.txt")}), data).Error,
              QString());
    EXPECT_TRUE(QFileInfo(data + Q("/仓库软件/公共文件/TORMELI")).isExecutable());
    EXPECT_FALSE(QFileInfo(data + Q("/仓库软件/公共文件/readme.txt")).isExecutable());
    EXPECT_FALSE(QFileInfo(data + Q("/仓库软件/公共文件/dos.txt")).isExecutable());
}

// A package with one bad entry among good ones is refused whole: nothing is written,
// not even the entries before it, and the message names the entry.
TEST(UnpackWhPackage, UnsafeEntryRefusesTheWholePackage) {
    struct Row {
        const char* label;
        Entry bad;
        // The name as the message shows it, decoded and readable, even if the archive holds it in
        // GBK.
        QString shown;
    };
    // The name of this entry is harmless; it is refused for its mode alone, whose leading 0120
    // marks a symbolic link. The data of such an entry is the link's target, and a later entry
    // could be written through it.
    Entry link = File(kTop + "公共文件/link", "/etc/passwd");
    link.UnixMode = 0120777;
    // Stored as GBK bytes without the UTF-8 mark, so the name has to be decoded first and the
    // decoded form checked.
    Entry gbkEscape = File(zip_fixture::Gbk("仓库软件/../说明.txt"), "x", Entry::Encoding::Raw);
    const Row rows[] = {
        {"dot-dot", File(kTop + "../Kestrova.cfg"), Q("仓库软件/../Kestrova.cfg")},
        {"outside", File("dblib/mysql/Win64/libmysql.dll"), Q("dblib/mysql/Win64/libmysql.dll")},
        {"absolute", File("/tmp/仓库软件/a"), Q("/tmp/仓库软件/a")},
        {"device", File(kTop + "NUL.txt"), Q("仓库软件/NUL.txt")},
        {"symbolic link", link, Q("仓库软件/公共文件/link")},
        {"GBK name with dot-dot", gbkEscape, Q("仓库软件/../说明.txt")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const QString data = TestEnv::NewFolder(QStringLiteral("data"));
        // The bad entry stands in the middle. Since first.txt must not appear, the entries have to
        // be checked in a pass of their own before any is written.
        const TUnpackRun run = Unpack(
            MakeZip({File(kTop + "公共文件/first.txt"), row.bad, File(kTop + "公共文件/last.txt")}),
            data);
        EXPECT_EQ(run.Error, Q("软件包中的文件名不安全：") + row.shown);
        EXPECT_EQ(FilesBelow(data), QStringList());
        // Looks one level above the data folder, which FilesBelow does not cover.
        EXPECT_FALSE(QFileInfo::exists(data + QStringLiteral("/../Kestrova.cfg")));
    }
}

TEST(UnpackWhPackage, DamagedEntryFailsAndNothingTakesARealName) {
    // A text that occurs once in the archive, so the fixture can find the bytes to damage by
    // searching for it.
    const std::string marker = "DAMAGE-ME-0123456789-DAMAGE-ME";
    Entry damaged = File(kTop + "公共文件/b.dll", "head " + marker + " tail");
    // Kept uncompressed, since compression would hide the marker from the search. The archive
    // still opens, and the damage shows only when the entry is read and its checksum does not
    // match.
    damaged.Stored = true;
    const QString zip = MakeZip(
        {File(kTop + "公共文件/a.dll", "first"), damaged, File(kTop + "公共文件/c.dll", "last")});
    ASSERT_TRUE(zip_fixture::Corrupt(QFile::encodeName(zip).toStdString(), marker));
    const QString data = TestEnv::NewFolder(QStringLiteral("data"));
    // a.dll is unpacked before the damaged b.dll is reached. For this older file to survive,
    // unpacked data must stay under temporary names until the last entry has been read.
    TestEnv::WriteFile(data + Q("/仓库软件/公共文件/a.dll"), "installed before");
    const TUnpackRun run = Unpack(zip, data);
    // The full path and the reason are not fixed here, only the opening words and the name of the
    // damaged file.
    EXPECT_TRUE(run.Error.startsWith(Q("解压缩文件[")));
    EXPECT_TRUE(run.Error.contains(QStringLiteral("b.dll")));
    // The earlier entry did not replace the installed file, and no temporary file is left.
    EXPECT_EQ(FilesBelow(data), QStringList({Q("仓库软件/公共文件/a.dll")}));
    EXPECT_EQ(TestEnv::ReadFile(data + Q("/仓库软件/公共文件/a.dll")),
              QByteArray("installed before"));
}

TEST(UnpackWhPackage, ArchiveThatCannotBeOpened) {
    const QString folder = TestEnv::NewFolder(QStringLiteral("zip"));
    // An existing file that is no archive must give the same kind of message as a missing one.
    TestEnv::WriteFile(folder + QStringLiteral("/not.zip"), "this is no archive");
    for (const QString& path :
         {folder + QStringLiteral("/missing.zip"), folder + QStringLiteral("/not.zip")}) {
        SCOPED_TRACE(path.toStdString());
        const TUnpackRun run = Unpack(path, TestEnv::NewFolder(QStringLiteral("data")));
        EXPECT_TRUE(run.Error.startsWith(Q("无法打开软件包[")));
    }
}

// ---- source of the package and versions ----------------------------------------------

struct PlanRow {
    // After the label come three version times: of the copy beside the executable, of the local
    // copy and of the stored package. An empty string means there is none. The last two fields
    // hold the expected plan.
    const char* label;
    const char* exe;
    const char* local;
    const char* stored;
    // True when the local copy is out of date and has to go before the new one comes.
    bool deleteLocal;
    TPackageSource source;
};

class PackagePlanTest : public ::testing::TestWithParam<PlanRow> {};

// The plan depends on the three texts alone, with no files or store involved, so the whole choice
// can be checked as a table.
TEST_P(PackagePlanTest, PlanWhPackage) {
    const PlanRow& r = GetParam();
    const TPackagePlan plan = PlanWhPackage(QString::fromUtf8(r.exe), QString::fromUtf8(r.local),
                                            QString::fromUtf8(r.stored));
    EXPECT_EQ(plan.DeleteLocal, r.deleteLocal);
    EXPECT_EQ(plan.Source, r.source);
}

// Three moments in rising order. With the year first and fixed widths, such texts sort the same
// way as the times they stand for.
constexpr const char* kOld = "2023-01-01 08:00:00";
constexpr const char* kMid = "2023-06-07 16:24:52";
constexpr const char* kNew = "2024-02-29 23:59:58";

// A local copy stays unless one of the others is newer; an equal time keeps it. Otherwise the
// stored package is fetched only if it is newer than the one beside the executable, and a tie goes
// to the executable's copy. In the last row kOld loses to both others, so it is deleted, and kNew
// beats kMid, so the package is downloaded. With nothing anywhere the plan still names the
// executable's copy.
INSTANTIATE_TEST_SUITE_P(
    Rows, PackagePlanTest,
    ::testing::Values(
        PlanRow{"NothingAnywhere", "", "", "", false, TPackageSource::ExecutableCopy},
        PlanRow{"OnlyStored", "", "", kMid, false, TPackageSource::Download},
        PlanRow{"OnlyBesideExe", kMid, "", "", false, TPackageSource::ExecutableCopy},
        PlanRow{"ExeAsNewAsStored", kMid, "", kMid, false, TPackageSource::ExecutableCopy},
        PlanRow{"ExeNewerThanStored", kNew, "", kMid, false, TPackageSource::ExecutableCopy},
        PlanRow{"StoredNewerThanExe", kOld, "", kMid, false, TPackageSource::Download},
        PlanRow{"LocalCurrent", kOld, kMid, kMid, false, TPackageSource::LocalCopy},
        PlanRow{"LocalNewerThanStored", "", kNew, kMid, false, TPackageSource::LocalCopy},
        PlanRow{"LocalOlderThanStored", "", kOld, kMid, true, TPackageSource::Download},
        PlanRow{"LocalOlderThanExe", kNew, kMid, kMid, true, TPackageSource::ExecutableCopy},
        PlanRow{"LocalOlderThanBothStoredNewest", kMid, kOld, kNew, true,
                TPackageSource::Download}),
    [](const ::testing::TestParamInfo<PlanRow>& row) { return std::string(row.param.label); });

TEST(VersionToFileDate, ReadsLocalDateAndTimeOrRaises) {
    // The version text has no time zone and is taken as local time, to be comparable with file
    // times on the same computer.
    const QDateTime t = VersionToFileDate(QStringLiteral("2023-06-07 16:24:53"));
    EXPECT_EQ(t, QDateTime(QDate(2023, 6, 7), QTime(16, 24, 53)));
    EXPECT_EQ(t.timeSpec(), Qt::LocalTime);
    // A bad value raises and is not repaired: 30 February does not roll over into March, and a
    // date without a time does not become midnight.
    for (const char* bad : {"", "2023-13-01 00:00:00", "2023-02-30 10:00:00", "2023-06-07",
                            "yesterday", "2023-06-07 25:00:00"}) {
        SCOPED_TRACE(bad);
        try {
            VersionToFileDate(QString::fromUtf8(bad));
            ADD_FAILURE() << "no error";
        } catch (const EAppError& e) {
            EXPECT_EQ(e.message(),
                      Q("版本[") + QString::fromUtf8(bad) + Q("]不是有效的日期和时间"));
        }
    }
}

// The steps build on each other: each one starts from the local copy and the versions the last one
// left, so they cannot be reordered. The download counter shows which source was used.
TEST(FetchWhPackage, EachSourceEndsInTheLocalCopy) {
    const QString exeFolder = TestEnv::NewFolder(QStringLiteral("exe"));
    const QString data = TestEnv::NewFolder(QStringLiteral("data"));
    const QString name = Q("仓库软件.zip");
    int downloads = 0;
    // Both callbacks capture this by reference, so changing it later publishes a new package in
    // the store without building another store.
    QString stored = QStringLiteral("2023-06-07 16:24:52");
    TPackageStore store;
    store.StoredVersion = [&] { return stored; };
    store.Download = [&](const QString& path, const TProgressEvent& onProgress) {
        ++downloads;
        // The download must go to a temporary name beside the final one, so a transfer that breaks
        // off cannot pass for a complete package.
        EXPECT_TRUE(path.endsWith(Q("仓库软件.zip.tmp")));
        TestEnv::WriteFile(path, "stored");
        // The calls below pass no progress handler, so it has to be tested before use.
        if (onProgress) onProgress(Q("正在下载：%3d%%"), 100);
        return stored;
    };
    // Only the store has it: downloaded, with the stored version as its time.
    QString local = FetchWhPackage(exeFolder, data, store, nullptr);
    EXPECT_EQ(local, QDir::toNativeSeparators(data + QLatin1Char('/') + name));
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(TestEnv::ReadFile(local), QByteArray("stored"));
    // The file's time is the only record of its version. It must equal the stored one, or the next
    // call would misjudge the copy and could download it again.
    EXPECT_EQ(GetLocalFileVersion(local), stored);
    EXPECT_FALSE(QFileInfo::exists(local + QStringLiteral(".tmp")));
    // Current: stays.
    FetchWhPackage(exeFolder, data, store, nullptr);
    EXPECT_EQ(downloads, 1);
    // A newer copy beside the executable: copied, no download.
    TestEnv::WriteFile(exeFolder + QLatin1Char('/') + name, "beside exe");
    // A file just written carries the present time. Setting it to a moment after the stored
    // version of June 2023 makes the comparison independent of the clock.
    SetFileVersion(exeFolder + QLatin1Char('/') + name, QStringLiteral("2024-01-01 00:00:00"));
    FetchWhPackage(exeFolder, data, store, nullptr);
    EXPECT_EQ(downloads, 1);
    // The content tells the sources apart, since the local path is the same whichever one was
    // used.
    EXPECT_EQ(TestEnv::ReadFile(local), QByteArray("beside exe"));
    // A stored package newer than both (the copy carries the time it was made): downloaded
    // over the local copy.
    stored = QStringLiteral("2090-03-04 05:06:08");
    FetchWhPackage(exeFolder, data, store, nullptr);
    EXPECT_EQ(downloads, 2);
    EXPECT_EQ(TestEnv::ReadFile(local), QByteArray("stored"));
}
