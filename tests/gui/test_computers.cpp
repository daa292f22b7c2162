// "电脑" on a real window with 2,000 computers: the list read on a worker while the dialog keeps
// answering and shows the progress, then sorted, filtered, counted and exported.
#include "dlg_computers.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

namespace {

constexpr int kComputers = 2000;
const QDateTime Now = QDateTime(QDate(2026, 12, 18), QTime(12, 0));

// The site: every tenth computer on an old launcher, every fiftieth on the internet with a
// pending application, every hundredth not seen for 30 days; two warehouses, two package
// versions.
TComputerList Site(const std::function<void(int)>& progress) {
    TComputerList list;
    list.MasterNow = Now;
    for (int i = 0; i < kComputers; ++i) {
        TComputerRow row;
        row.Reported = true;
        row.Name = QStringLiteral("仓库-PC%1").arg(i, 4, 10, QLatin1Char('0'));
        row.User = QStringLiteral("user%1").arg(i);
        row.Version = i % 10 == 0 ? QStringLiteral("2023-06-07 16:24:53")
                                  : QStringLiteral("2026-11-01 10:00:00");
        row.InLan = i % 50 != 0;
        row.Address = QStringLiteral("10.0.%1.%2").arg(i / 250).arg(i % 250);
        row.Macs = QStringLiteral("AA-BB-CC-DD-%1-%2")
                       .arg(i / 256, 2, 16, QLatin1Char('0'))
                       .arg(i % 256, 2, 16, QLatin1Char('0'))
                       .toUpper();
        row.LastSeen = Now.addSecs(-qint64(i % 100 == 0 ? 30 * 86400 : i * 7));
        row.LastStart = row.LastSeen.addSecs(-3600);
        row.FirstStart = row.LastStart.addDays(-200);
        TWarehouseState w;
        w.WhName = i % 2 ? QStringLiteral("总部仓库") : QStringLiteral("芦山仓库");
        w.PkgVersion =
            i % 3 ? QStringLiteral("2026-10-01 08:00:00") : QStringLiteral("2026-06-01 08:00:00");
        w.LastEntry = row.LastStart;
        row.Warehouses.push_back(w);
        if (!row.InLan) {
            row.Approval = TApproval::Pending;
            row.ApplyMacs = {row.Macs};
            row.Note = QStringLiteral("笔记本%1").arg(i);
        }
        list.Rows.push_back(std::move(row));
        if (progress && i % 100 == 0) progress(i * 100 / kComputers);
    }
    return list;
}

TEST(ComputersDialog, TwoThousandComputersStayLive) {
    std::atomic<bool> release{false};
    std::atomic<int> loads{0};
    std::vector<std::pair<QStringList, int>> decided;
    TdlgComputers::THost host;
    // As the main window reads it: on a worker while the window's loop turns.
    host.Load = [&](const TProgressEvent& onProgress) {
        ++loads;
        TComputerList list;
        std::thread worker([&] {
            list = Site([&](int percent) {
                onProgress(QStringLiteral("正在读取电脑列表：%3d%%"), percent);
                // The reading waits at half-way until the test has seen the window answer.
                if (percent == 50)
                    while (!release.load()) std::this_thread::yield();
            });
        });
        QEventLoop loop;
        QTimer poll;
        std::atomic<bool> done{false};
        std::thread joiner([&] {
            worker.join();
            done = true;
        });
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (done.load()) loop.quit();
        });
        poll.start(5);
        loop.exec();
        joiner.join();
        return list;
    };
    host.Decide = [&](const QStringList& macs, int decision) {
        decided.emplace_back(macs, decision);
        return true;
    };

    TdlgComputers dialog(host);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

    // While the list is read, the dialog answers: a typed filter arrives, and the progress
    // shows how far the reading is.
    bool sawProgress = false;
    QTimer::singleShot(0, &dialog, [&] {
        QTest::keyClicks(dialog.edtSearch, QStringLiteral("PC00"));
        // The reading holds at half-way until it is released, so this wait ends on the
        // progress shown (or gives up after a long while, and the case fails).
        for (int i = 0; i < 6000 && !sawProgress; ++i) {
            QTest::qWait(10);
            sawProgress = dialog.pbLoad->isVisible() && dialog.pbLoad->value() >= 50;
        }
        release = true;
    });
    dialog.Refresh();
    EXPECT_TRUE(sawProgress);
    EXPECT_FALSE(dialog.pbLoad->isVisible());
    EXPECT_EQ(dialog.Model().rowCount(), kComputers);
    // The typed text took effect: PC0000 to PC0099.
    EXPECT_EQ(dialog.edtSearch->text(), QStringLiteral("PC00"));
    EXPECT_EQ(dialog.Filtered().rowCount(), 100);
    // The applications waiting come first, the first one ready for its click.
    EXPECT_EQ(dialog.Filtered().index(0, TComputerModel::colApproval).data().toString(),
              QStringLiteral("待审核"));
    EXPECT_TRUE(dialog.bbtApprove->isEnabled());
    dialog.edtSearch->clear();
    EXPECT_EQ(dialog.Filtered().rowCount(), kComputers);

    // Filters through their controls, with the counts of what is shown.
    struct {
        const char* name;
        std::function<void()> set;
        int expected;
    } cases[] = {
        {"old launcher",
         [&] {
             dialog.cbxVersion->setCurrentIndex(
                 dialog.cbxVersion->findData(QStringLiteral("2023-06-07 16:24:53")));
         },
         200},
        {"and one warehouse",
         [&] {
             dialog.cbxWarehouse->setCurrentIndex(
                 dialog.cbxWarehouse->findData(QStringLiteral("芦山仓库")));
         },
         200},
        {"all versions, one warehouse", [&] { dialog.cbxVersion->setCurrentIndex(0); }, 1000},
        {"not seen for a week",
         [&] {
             dialog.cbxWarehouse->setCurrentIndex(0);
             dialog.spnNotSeenDays->setValue(7);
         },
         20},
        {"internet computers",
         [&] {
             dialog.spnNotSeenDays->setValue(0);
             dialog.chbInternetOnly->setChecked(true);
         },
         40},
        {"pending applications",
         [&] {
             dialog.chbInternetOnly->setChecked(false);
             dialog.chbPendingOnly->setChecked(true);
         },
         40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        EXPECT_EQ(dialog.Filtered().rowCount(), c.expected);
        EXPECT_TRUE(dialog.lbCount->text().contains(QStringLiteral("显示 %1 台").arg(c.expected)))
            << dialog.lbCount->text().toStdString();
    }

    // Sorted by every column both ways, the shown rows stay the same rows.
    for (int column = 0; column < TComputerModel::colCount; ++column) {
        dialog.tvComputers->sortByColumn(column, Qt::AscendingOrder);
        dialog.tvComputers->sortByColumn(column, Qt::DescendingOrder);
        ASSERT_EQ(dialog.Filtered().rowCount(), 40);
    }
    dialog.tvComputers->sortByColumn(TComputerModel::colName, Qt::AscendingOrder);
    EXPECT_EQ(dialog.Filtered().index(0, 0).data().toString(), QStringLiteral("仓库-PC0000"));

    // One click approves the selected application; the list is read again.
    dialog.tvComputers->clearSelection();
    EXPECT_FALSE(dialog.bbtApprove->isEnabled());
    dialog.tvComputers->selectRow(1);
    ASSERT_TRUE(dialog.bbtApprove->isEnabled());
    release = true;
    QTest::mouseClick(dialog.bbtApprove, Qt::LeftButton);
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0].first, QStringList{QStringLiteral("AA-BB-CC-DD-00-32")});
    EXPECT_EQ(decided[0].second, 1);
    EXPECT_EQ(loads.load(), 2);

    // The export writes what is shown.
    const QString csv = TestEnv::NewFolder() + QStringLiteral("/电脑.csv");
    QString error;
    ASSERT_TRUE(dialog.ExportTo(csv, error)) << error.toStdString();
    const QStringList lines =
        QString::fromUtf8(TestEnv::ReadFile(csv)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    EXPECT_EQ(lines.size(), 41);
}

}  // namespace
