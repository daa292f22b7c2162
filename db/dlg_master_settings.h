// The small dialog that asks for the master server's address and the master account's
// password when the installation has none yet, or when the stored ones failed to connect.
#pragma once

#include <QDialog>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QSpinBox;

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
