#include "main.h"

#include "app_format.h"
#include "app_globals.h"
#include "dlg_master_settings.h"
#include "dm.h"
#include "fm_prompt.h"
#include "msg_box.h"
#include "sqldb_ex.h"

#include <QCoreApplication>
#include <QLabel>
#include <QVBoxLayout>

namespace {
TfmMain* g_instance = nullptr;
}

TfmMain::TfmMain(QWidget* parent) : QWidget(parent) {
    g_instance = this;
    setObjectName(QStringLiteral("fmMain"));
    // Owned by the entry, which destroys it at the end (a closed window stays until then).
    FormCreate();
}

TfmMain::~TfmMain() {
    if (g_instance == this) g_instance = nullptr;
}

TfmMain* TfmMain::Instance() { return g_instance; }

void TfmMain::FormCreate() {
    setWindowTitle(Format(QStringLiteral("%s_%s【版本：%s】"),
                          {QString::fromLatin1(AppTitle), QStringLiteral("Win64"), QString::fromLatin1(AppVersion)}));
    setFixedSize(795, 535);
    auto* layout = new QVBoxLayout(this);
    lbInfo = new QLabel(this);
    lbInfo->setObjectName(QStringLiteral("lbInfo"));
    lbInfo->setAlignment(Qt::AlignCenter);
    layout->addWidget(lbInfo);
    if (fmDM()) fmDM()->ConnectAsync();
}

bool TfmMain::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate && !Activated) {
        FormActivate();
    } else if (int(e->type()) == WM_STARTUP) {
        StartupSequence();
        return true;
    }
    return QWidget::event(e);
}

void TfmMain::FormActivate() {
    Activated = true;
    QCoreApplication::postEvent(this, new QEvent(QEvent::Type(WM_STARTUP)));
}

void TfmMain::StartupSequence() {
    // Waits for the background connect; after a failed one the user may correct the
    // master settings and connect again.
    setEnabled(false);
    const bool connected = fmDM() && AwaitConnection(*fmDM());
    setEnabled(true);
    if (fmPrompt()) fmPrompt()->HidePrompt();
    if (TerminationRequested()) return;
    if (!connected) {
        MsgBox::ShowError(QStringLiteral("连接服务器失败，程序无法运行"));
        RequestTermination();
        return;
    }
    lbInfo->setText(QStringLiteral("已连接到主数据库"));
}
