// The small dialog that asks for the master server's address and the master account's
// password when the installation has none yet, or when the stored ones failed to connect.
#pragma once

#include <QDialog>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class TfmDM;

class TdlgMasterSettings : public QDialog {
    Q_OBJECT

public:
    explicit TdlgMasterSettings(QWidget* parent = nullptr);

    QLabel* lbPrompt = nullptr;
    QLineEdit* edHost = nullptr;
    QSpinBox* sedPort = nullptr;
    QLineEdit* edPassword = nullptr;
    QDialogButtonBox* bbtButtons = nullptr;

    void SetValues(const QString& host, int port);
    // Offered again after a failed connect: the prompt says so.
    void SetConnectFailed();
    QString Host() const;
    int Port() const;
    QString Password() const;

private slots:
    void UpdateOk();
};

// When the host or the password is missing, asks for them (TdlgMasterSettings) and stores
// them. False when they are still missing (the user cancelled). Throws EAppError when the
// password cannot be protected for storing.
bool EnsureMasterSettings(QWidget* parent = nullptr);
// The start-up's settings step: EnsureMasterSettings, with an error shown in the error box
// (and logged). False when the program cannot go on: the user cancelled or an error.
bool PrepareMasterSettings(QWidget* parent = nullptr);
// After a failed connection: offers the dialog again, filled with the stored host and
// port, the stored password not shown, and stores what the user accepts. False when the
// user cancels; an error storing the values is shown in the error box and counts as a
// refusal.
bool AskMasterSettingsAgain(QWidget* parent = nullptr);
// The start-up's wait for the master connection of `dm`: pumps messages while the
// background connect runs (with the busy prompt "正在连接服务器"). After a failed connect the
// settings dialog is offered again, filled with the current host and port but not the
// stored password; accepted values are stored and the connect starts anew. True when
// connected; false when the user declined, the values could not be stored (the error box
// has told why) or termination was requested.
bool AwaitConnection(TfmDM& dm);
