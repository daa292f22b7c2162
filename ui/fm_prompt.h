// The busy prompt: a borderless, rounded, lime window in the middle of the desktop with one
// line of large text whose opacity pulses while the launcher waits for something.
#pragma once

#include <QRegion>
#include <QWidget>

class QLabel;
class QTimer;

class TfmPrompt : public QWidget {
    Q_OBJECT
public:
    explicit TfmPrompt(QWidget* parent = nullptr);
    ~TfmPrompt() override;

    void ShowPrompt(const QString& text);
    void HidePrompt();

    QLabel* Label1 = nullptr;
    QTimer* Timer1 = nullptr;
    QRegion Rgn;     // the rounded outline, applied every time the window is shown
    int Step = -15;  // the opacity step of the pulse

    // Current opacity, 0..255.
    int Opacity() const;

public slots:
    void Timer1Timer();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    void SetOpacity(int alpha);
};

// The single busy prompt of the process, made hidden at its first use on the window's thread
// (elsewhere it is the one made already, or none).
TfmPrompt* fmPrompt();
void CreatePrompt();
void DestroyPrompt();
