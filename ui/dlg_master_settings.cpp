/*
 * Asks for the address, port and password of the master database server, stores them and waits for
 * the connection. EnsureMasterSettings opens the dialog only if the stored host or password is
 * missing, and PrepareMasterSettings turns its errors into a message and false. AwaitConnection
 * follows a connect on a worker through dm.Connecting; after a failure it lets
 * AskMasterSettingsAgain store new values, calls ConnectAsync and starts over until connected,
 * given up or terminated.
 */
#include "dlg_master_settings.h"

#include "app_error.h"
#include "app_globals.h"
#include "app_utils.h"
#include "dm.h"
#include "fm_prompt.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {
// How often the wait for the master connection looks at the worker.
constexpr int kConnectPollMs = 20;
}  // namespace

TdlgMasterSettings::TdlgMasterSettings(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("dlgMasterSettings"));
    setWindowTitle(QString::fromLatin1(AppTitle));

    lbPrompt = new QLabel(QStringLiteral("请输入主数据库服务器的地址、端口和密码。"), this);
    lbPrompt->setObjectName(QStringLiteral("lbPrompt"));
    edHost = new QLineEdit(this);
    edHost->setObjectName(QStringLiteral("edHost"));
    // A master cluster: its nodes, the launcher takes the first that answers.
    edHost->setToolTip(
        QStringLiteral("主数据库有多个节点时，用英文逗号分隔各个地址，"
                       "例如：db1.example.com,db2.example.com:33067"));
    sedPort = new QSpinBox(this);
    sedPort->setObjectName(QStringLiteral("sedPort"));
    sedPort->setRange(1, 65535);
    sedPort->setValue(DefaultMasterPort);
    edPassword = new QLineEdit(this);
    edPassword->setObjectName(QStringLiteral("edPassword"));
    edPassword->setEchoMode(QLineEdit::Password);
    bbtButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    bbtButtons->setObjectName(QStringLiteral("bbtButtons"));
    bbtButtons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    bbtButtons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));

    auto* form = new QFormLayout();
    form->addRow(QStringLiteral("服务器地址："), edHost);
    form->addRow(QStringLiteral("端口："), sedPort);
    form->addRow(QStringLiteral("密码："), edPassword);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lbPrompt);
    layout->addLayout(form);
    layout->addWidget(bbtButtons);

    connect(bbtButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(bbtButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // OK depends on these two fields only, as the spin box keeps the port within its range. The
    // call below sets the button's first state.
    connect(edHost, &QLineEdit::textChanged, this, &TdlgMasterSettings::UpdateOk);
    connect(edPassword, &QLineEdit::textChanged, this, &TdlgMasterSettings::UpdateOk);
    UpdateOk();
}

void TdlgMasterSettings::SetValues(const QString& host, int port) {
    edHost->setText(host);
    sedPort->setValue(port);
    // With the host known only the password is left to type, since SetValues does not fill it in.
    if (!host.isEmpty()) edPassword->setFocus();
}

void TdlgMasterSettings::SetConnectFailed() {
    lbPrompt->setText(QStringLiteral("连接服务器失败。请检查主数据库服务器的地址、端口和密码。"));
}

// A host of blanks alone thus counts as empty in UpdateOk. The password is returned untouched,
// because blanks may belong to it.
QString TdlgMasterSettings::Host() const {
    return edHost->text().trimmed();
}
int TdlgMasterSettings::Port() const {
    return sedPort->value();
}
QString TdlgMasterSettings::Password() const {
    return edPassword->text();
}

void TdlgMasterSettings::UpdateOk() {
    bbtButtons->button(QDialogButtonBox::Ok)
        ->setEnabled(!Host().isEmpty() && !Password().isEmpty());
}

bool EnsureMasterSettings(QWidget* parent) {
    TMasterSettings settings = ReadMasterSettings();
    if (!settings.Host.isEmpty() && !settings.Password.isEmpty()) return true;
    TdlgMasterSettings dialog(parent);
    dialog.SetValues(settings.Host, settings.Port);
    if (dialog.exec() != QDialog::Accepted) return false;
    settings.Host = dialog.Host();
    settings.Port = dialog.Port();
    settings.Password = dialog.Password();
    // Repeats the condition of UpdateOk, so incomplete settings are not written however the dialog
    // was accepted.
    if (settings.Host.isEmpty() || settings.Password.isEmpty()) return false;
    WriteMasterSettings(settings);
    return true;
}

bool PrepareMasterSettings(QWidget* parent) {
    try {
        return EnsureMasterSettings(parent);
    } catch (...) {
        ShowUnhandledError(std::current_exception());
        return false;
    }
}

// Asks even when the stored settings are complete, as they have just failed to connect. False
// means cancelled, incomplete or not written, and AwaitConnection then gives up.
bool AskMasterSettingsAgain(QWidget* parent) {
    TMasterSettings settings = ReadMasterSettings();
    TdlgMasterSettings dialog(parent);
    dialog.SetConnectFailed();
    // The stored password is never shown: the user types it anew.
    dialog.SetValues(settings.Host, settings.Port);
    if (dialog.exec() != QDialog::Accepted) return false;
    settings.Host = dialog.Host();
    settings.Port = dialog.Port();
    settings.Password = dialog.Password();
    if (settings.Host.isEmpty() || settings.Password.isEmpty()) return false;
    try {
        WriteMasterSettings(settings);
    } catch (...) {
        ShowUnhandledError(std::current_exception());
        return false;
    }
    return true;
}

bool AwaitConnection(TfmDM& dm) {
    for (;;) {
        if (dm.Connecting.load()) {
            if (fmPrompt()) fmPrompt()->ShowPrompt(QStringLiteral("正在连接服务器"));
            // The window's loop turns while the worker connects: the window is drawn and
            // answers, and the end of the connect is seen within one turn.
            while (dm.Connecting.load() && !TerminationRequested())
                DelayWithMessages(kConnectPollMs);
        }
        // The busy prompt (also the one left up by the delete step) ends here.
        if (fmPrompt()) fmPrompt()->HidePrompt();
        // Tested before Connected(), because a termination ends the wait above while the worker
        // may still be connecting.
        if (TerminationRequested()) return false;
        if (dm.MasterDB->Connected()) return true;
        // Termination is checked again, as it can be requested while the dialog is open.
        if (!AskMasterSettingsAgain() || TerminationRequested()) return false;
        try {
            // The next turn reads Connecting at once, so it must be set by the time ConnectAsync
            // returns; otherwise Connected() would be asked too early and the dialog would open
            // again.
            dm.ConnectAsync();
        } catch (...) {
            ShowUnhandledError(std::current_exception());
            return false;
        }
    }
}
