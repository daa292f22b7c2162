// "电脑" in administrator mode: the dialog over the computers of the site, with the reading,
// the decisions on applications and the site's statement run as workflows through the busy
// gate (they use the master connection).
#include "main.h"

#include "app_globals.h"
#include "dlg_computers.h"
#include "wf_computers.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QTimer>
#include <QToolButton>

// The button goes into Panel1, which the busy gate disables as a whole, so it needs no line of its
// own in SetWorkflowControlsEnabled.
void TfmMain::CreateComputersButton() {
    sbtComputers = new QToolButton(Panel1);
    sbtComputers->setObjectName(QStringLiteral("sbtComputers"));
    sbtComputers->setText(QStringLiteral("电脑"));
    sbtComputers->setToolTip(
        QStringLiteral("本站点的电脑：版本、仓库、最后在线和授权申请 (Ctrl+D)"));
    sbtComputers->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
    sbtComputers->setMinimumWidth(60);
    sbtComputers->setAutoRaise(true);
    sbtComputers->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    if (auto* layout = qobject_cast<QHBoxLayout*>(Panel1->layout())) {
        // Beside the publishing buttons, after the space.
        const int at = layout->indexOf(sbtUploadWhSoftware);
        // indexOf gives -1 when the upload button is not in this layout, and the new button then
        // goes last. At index 4 it takes 4 and the upload button moves to 5.
        layout->insertWidget(at < 0 ? layout->count() : at, sbtComputers);
    }
    // Qt does not fire the shortcut of a hidden button, so without administrator mode Ctrl+D does
    // nothing either.
    sbtComputers->setVisible(AppOptions().Adm);
    connect(sbtComputers, &QToolButton::clicked, this,
            GuardedSlot([this] { sbtComputersClick(); }));
}

// The QPointer turns null once the dialog is destroyed, so a closed dialog reads as null here.
TdlgComputers* TfmMain::ComputersDialog() const {
    return qobject_cast<TdlgComputers*>(FComputersDialog.data());
}

void TfmMain::sbtComputersClick() {
    if (TdlgComputers* open = ComputersDialog()) {
        open->raise();
        open->activateWindow();
        return;
    }
    TdlgComputers::THost host;
    // RunWorkflow returns without calling the lambda while another workflow runs or the program is
    // ending; the list then stays empty. Errors pass through to the dialog.
    host.Load = [this](const TProgressEvent& onProgress) {
        TComputerList list;
        TLoadComputers load(*this);
        RunWorkflow(load, [&] { list = load.Run(onProgress); });
        return list;
    };
    host.Decide = [this](const QStringList& macs, int decision) {
        // Stays false when the gate turns the request away, just as when Run itself returns false.
        bool done = false;
        TDecideApplication decide(*this);
        RunWorkflow(decide, [&] { done = decide.Run(macs, decision); });
        return done;
    };
    host.RequireSigned = [this](bool required) {
        bool done = false;
        TRequireSignedApprovals statement(*this);
        RunWorkflow(statement, [&] { done = statement.Run(required); });
        return done;
    };
    auto* dialog = new TdlgComputers(std::move(host), this);
    dialog->setWindowFlag(Qt::Window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    FComputersDialog = dialog;
    dialog->show();
    // Runs from the event loop after this handler has returned. With the dialog as context, the
    // call is dropped if the dialog is gone by then.
    QTimer::singleShot(0, dialog, GuardedSlot([dialog] { dialog->Refresh(); }));
}
