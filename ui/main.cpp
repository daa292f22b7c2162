#include "main.h"

#include "app_globals.h"
#include "app_format.h"
#include "fm_prompt.h"

#include <QCoreApplication>
#include <QLabel>
#include <QVBoxLayout>

namespace {
TfmMain* g_instance = nullptr;
}

TfmMain::TfmMain(QWidget* parent) : QWidget(parent) {
    g_instance = this;
    setObjectName(QStringLiteral("fmMain"));
    setAttribute(Qt::WA_DeleteOnClose);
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
    // The busy prompt of the delete step ends with the start-up sequence.
    if (fmPrompt()) fmPrompt()->HidePrompt();
}
