// The self-update from the main window: the new-version button, the download and start of
// the new version (workflow/wf_update.h), and the report after it. The hand-off itself
// belongs to the entry.
#include "main.h"

#include "app_cfg.h"
#include "app_format.h"
#include "app_globals.h"
#include "app_logger.h"
#include "dm.h"
#include "fm_prompt.h"
#include "msg_box.h"
#include "scope_exit.h"
#include "wf_update.h"
#include "wh_db.h"
#include "win_utils.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QThread>
#include <QToolButton>

namespace {

const QString kCrlf = QStringLiteral("\r\n");

bool Exists(const QString& path) {
    return QFileInfo::exists(path);
}

}  // namespace

void TfmMain::ShowNewVersion(bool found) {
    QPalette pal = sbtDownloadSelf->palette();
    const QColor color =
        found ? QColor(Qt::red)
              : QApplication::palette().color(QPalette::Disabled, QPalette::WindowText);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        pal.setColor(group, QPalette::ButtonText, color);
    sbtDownloadSelf->setPalette(pal);
    sbtDownloadSelf->setText(found ? QStringLiteral("发现新版本，点击升级")
                                   : QStringLiteral("已经是最新版本"));
    sbtDownloadSelf->setEnabled(found);
    repaint();
}

void TfmMain::sbtDownloadSelfClick() {
    QCoreApplication::postEvent(this, new QEvent(QEvent::Type(WM_START_UPGRADE)));
}

void TfmMain::StartUpgrade() {
    // One workflow at a time: a request while one runs is dropped.
    if (FWorkflow || !fmDM()) return;
    const bool buttonEnabled = sbtDownloadSelf->isEnabled();
    sbtDownloadSelf->setEnabled(false);
    bool started = false;
    TSelfUpdate update(*this, WarehouseList.get());
    try {
        RunWorkflow(update, [this, &update, &started] {
            FUpgrading = true;
            TScopeExit done([this] { FUpgrading = false; });
            started = update.Run();
        });
    } catch (...) {
        ShowUnhandledError(std::current_exception());
    }
    if (started) return;
    sbtDownloadSelf->setEnabled(buttonEnabled);
    // An upgrade accepted at start-up came before the records were read: read them now.
    if (FStartupWaitsForUpgrade && !TerminationRequested()) StartupFromWarehouseList();
}

void TfmMain::CleanUpAfterUpgrade() {
    if (!AppOptions().HasDelete) return;
    // The delete step's busy prompt would stand over the boxes below.
    if (fmPrompt()) fmPrompt()->HidePrompt();
    const QString path = AppOptions().DeletePath;
    Logger().Info(QStringLiteral("新版本文件已经运行"));
    MsgBox::ShowPlain(
        Format(QStringLiteral("已经升级到最新版本：%s"), {QString::fromLatin1(AppVersion)}));
    if (Exists(path)) {
        Logger().Info(QStringLiteral("删除升级临时文件失败，请手工删除：%s"), {path});
        MsgBox::ShowInfo(
            Format(QStringLiteral("删除升级临时文件失败，请手工删除：%s%s"), {kCrlf, path}));
    } else {
        Logger().Info(QStringLiteral("删除升级临时文件成功：%s"), {path});
    }
}
