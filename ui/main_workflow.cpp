// The busy gate through which every workflow runs, and what the workflows ask of the window:
// the progress display, the busy prompt, a record's status, the key file and barcode dialogs.
#include "main.h"

#include "app_globals.h"
#include "dlg_bad_barcodes.h"
#include "dm.h"
#include "fm_prompt.h"
#include "scope_exit.h"
#include "wh_db.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QTimer>

void TfmMain::RunWorkflow(TWorkflow& workflow, const std::function<void()>& run) {
    // Nothing starts once the program is ending.
    if (FWorkflow || TerminationRequested()) return;
    FWorkflow = &workflow;
    SetWorkflowControlsEnabled(false);
    // The workflow's lease keeps the keep-alive from starting a check; one under way lets go
    // of the master connection first, while the window answers.
    if (fmDM()) fmDM()->AwaitKeepAlive();
    TScopeExit open([this] {
        // Input that reached the window while it was busy goes to disabled buttons and
        // handlers that see the gate closed: it is dropped, not run afterwards.
        QCoreApplication::processEvents();
        FWorkflow = nullptr;
        SetWorkflowControlsEnabled(true);
        if (FEndAfterWorkflow) {
            FEndAfterWorkflow = false;
            RequestTermination();
        } else if (FCloseAfterWorkflow) {
            FCloseAfterWorkflow = false;
            // Once this handler has returned.
            QTimer::singleShot(0, this, [this] { close(); });
        }
    });
    run();
}

void TfmMain::SetWorkflowControlsEnabled(bool enabled) {
    // The containers, not the buttons: each button keeps its own state (a status that
    // arrives meanwhile enables or disables it) and shows it again when the gate opens.
    Panel1->setEnabled(enabled);
    pnWhBtnsContainer->setEnabled(enabled);
    gbxOEM->setEnabled(enabled);
    // The fixed-warehouse switch writes the settings, which a workflow's worker reads: it
    // rests too, and gets its own state back.
    if (!enabled) {
        FFixedSwitchEnabled = {chbAllowEnterSpecifiedWHOnly->isEnabled(), cbxWhList->isEnabled()};
        chbAllowEnterSpecifiedWHOnly->setEnabled(false);
        cbxWhList->setEnabled(false);
    } else {
        chbAllowEnterSpecifiedWHOnly->setEnabled(FFixedSwitchEnabled.first);
        cbxWhList->setEnabled(FFixedSwitchEnabled.second);
    }
}

void TfmMain::ShowProgressText(const QString& text) {
    if (text.isEmpty()) {
        lbProgress->hide();
        return;
    }
    lbProgress->setText(text);
    lbProgress->show();
    repaint();
}

void TfmMain::EndProgress() {
    ProgressBar1->setValue(0);
    lbProgress->hide();
}

void TfmMain::ShowBusyPrompt(const QString& text) {
    if (!fmPrompt()) return;
    if (text.isEmpty())
        fmPrompt()->HidePrompt();
    else
        fmPrompt()->ShowPrompt(text);
}

void TfmMain::ShowRecordStatus(TWhDB* record) {
    OnWarehouseStatus(record);
}

void TfmMain::RecordsReplaced(TWhDBList& list) {
    QStringList names;
    std::vector<TWhDB*> records;
    list.FillStrings(names, records);
    {
        const QSignalBlocker block(cbxWhList);
        const QString current = cbxWhList->currentText();
        const int index = cbxWhList->currentIndex();
        cbxWhList->clear();
        cbxWhList->addItems(names);
        cbxWhList->setCurrentIndex(index < 0 ? -1 : int(names.indexOf(current)));
    }
    for (TWhDB* each : records) {
        each->OnStatus = [this](TWhDB* sender) {
            GuardedSlot([this, sender] { OnWarehouseStatus(sender); })();
        };
    }
}

void TfmMain::ListReloaded(TWhDBList& list) {
    if (&list != WarehouseList.get()) return;
    ResetAllWarehouseStatus();
    // The gate holds the fixed-warehouse switch: it gets the state the new list gives it when
    // the gate opens.
    FillWarehouseControls();
    if (FWorkflow) {
        FFixedSwitchEnabled = {chbAllowEnterSpecifiedWHOnly->isEnabled(), cbxWhList->isEnabled()};
        chbAllowEnterSpecifiedWHOnly->setEnabled(false);
        cbxWhList->setEnabled(false);
    }
    ShowKnownStatuses();
}

QString TfmMain::ChooseSigningKeyFile() {
    QFileDialog dialog(this, QStringLiteral("选择发布签名用的密钥文件"));
    dialog.setObjectName(QStringLiteral("dlgSigningKey"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({QStringLiteral("签名密钥文件 (*.key)"), QStringLiteral("所有文件 (*)")});
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    return QDir::toNativeSeparators(dialog.selectedFiles().first());
}

void TfmMain::ShowBadBarcodes(TWhDBList& list, const std::function<void()>& correct) {
    TdlgBadBarCodes dialog(this);
    dialog.Correct = correct;
    dialog.Execute(&list);
}

void TfmMain::EndProgram() {
    hide();
    FEndAfterWorkflow = true;
}
