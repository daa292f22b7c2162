/*
 * Builds a modal-style form for host, port and password and hands the entries back through plain
 * getters. Each edit of host or password runs UpdateOk, which reads the same getters the caller
 * uses, so OK is enabled by the values that will be returned. Nothing is stored or connected here.
 */
#include "dlg_master_settings.h"

#include "app_globals.h"
#include "dm.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

TdlgMasterSettings::TdlgMasterSettings(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("dlgMasterSettings"));
    setWindowTitle(QString::fromLatin1(AppTitle));

    lbPrompt = new QLabel(QStringLiteral("请输入主数据库服务器的地址、端口和密码。"), this);
    lbPrompt->setObjectName(QStringLiteral("lbPrompt"));
    edHost = new QLineEdit(this);
    edHost->setObjectName(QStringLiteral("edHost"));
    sedPort = new QSpinBox(this);
    sedPort->setObjectName(QStringLiteral("sedPort"));
    // The range must come before the value: a new QSpinBox stops at 99 and would cut a larger
    // default port down to that.
    sedPort->setRange(1, 65535);
    sedPort->setValue(DefaultMasterPort);
    edPassword = new QLineEdit(this);
    edPassword->setObjectName(QStringLiteral("edPassword"));
    edPassword->setEchoMode(QLineEdit::Password);
    bbtButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    bbtButtons->setObjectName(QStringLiteral("bbtButtons"));
    bbtButtons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    bbtButtons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));

    // Created without a parent; addLayout below hands it to the dialog's layout, which then owns
    // it.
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
    connect(edHost, &QLineEdit::textChanged, this, &TdlgMasterSettings::UpdateOk);
    connect(edPassword, &QLineEdit::textChanged, this, &TdlgMasterSettings::UpdateOk);
    // The fields start empty without emitting textChanged, so OK has to be disabled by this first
    // call.
    UpdateOk();
}

void TdlgMasterSettings::SetValues(const QString& host, int port) {
    edHost->setText(host);
    // A port outside 1 to 65535 is clamped, so 0 becomes 1.
    sedPort->setValue(port);
    if (!host.isEmpty()) edPassword->setFocus();
}

void TdlgMasterSettings::SetConnectFailed() {
    lbPrompt->setText(QStringLiteral("连接服务器失败。请检查主数据库服务器的地址、端口和密码。"));
}

// A host of blanks only trims to empty and keeps OK disabled.
QString TdlgMasterSettings::Host() const { return edHost->text().trimmed(); }
int TdlgMasterSettings::Port() const { return sedPort->value(); }
// Left untrimmed, since blanks can be part of a password.
QString TdlgMasterSettings::Password() const { return edPassword->text(); }

void TdlgMasterSettings::UpdateOk() {
    bbtButtons->button(QDialogButtonBox::Ok)->setEnabled(!Host().isEmpty() && !Password().isEmpty());
}
