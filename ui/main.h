// The launcher's main window.
#pragma once

#include <QEvent>
#include <QWidget>

class QLabel;

// Window messages of the main window, posted as events of these types.
inline constexpr int WM_START_UPGRADE = 1124;
inline constexpr int WM_STARTUP = 1125;

class TfmMain : public QWidget {
    Q_OBJECT
public:
    explicit TfmMain(QWidget* parent = nullptr);
    ~TfmMain() override;

    // The single main window while it exists.
    static TfmMain* Instance();

protected:
    bool event(QEvent* e) override;

private:
    void FormCreate();
    void FormActivate();
    void StartupSequence();

    bool Activated = false;
    QLabel* lbInfo = nullptr;
};
