// A window for workflows that records what they ask of it, as steps in order, instead of
// showing anything; with the message boxes of WhTest::TDialogs the steps hold the boxes too.
#pragma once

#include "wh_db.h"
#include "wh_fixture.h"
#include "workflow.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>

class TRecordingHost : public TWorkflowHost {
public:
    explicit TRecordingHost(WhTest::TDialogs& dialogs) {
        dialogs.OnShown = [this](const MsgBox::TShown& shown) {
            Add((shown.isInput ? QStringLiteral("input ") : QStringLiteral("box ")) + shown.text);
        };
    }

    // The steps: "progress <format>" when a new format starts, "text <text>", "prompt <text>",
    // "status <name>", "replaced", "key?", "barcodes", "end", "box <text>".
    QStringList Steps;
    // Called with each step as it is recorded (a test cancels the workflow there).
    std::function<void(const QString& step)> OnStep;
    // What ChooseSigningKeyFile answers, in turn ("" once they are used up).
    QStringList KeyFiles;
    // Corrects the barcodes when the dialog would show them.
    bool CorrectBarcodes = false;
    // Every call came on the application's thread.
    bool AllOnWindowThread = true;
    bool Ended = false;
    bool ProgressShown = false;

    void ShowProgress(const QString& format, int percent) override {
        Check();
        if (percent < 0 || percent > 100) return;
        ProgressShown = percent < 100;
        if (format != FLastFormat) {
            FLastFormat = format;
            Add(QStringLiteral("progress ") + format);
        }
        if (percent >= 100) FLastFormat.clear();
    }
    void ShowProgressText(const QString& text) override {
        Check();
        ProgressShown = !text.isEmpty();
        if (!text.isEmpty()) Add(QStringLiteral("text ") + text);
    }
    void EndProgress() override {
        Check();
        ProgressShown = false;
        FLastFormat.clear();
    }
    void ShowBusyPrompt(const QString& text) override {
        Check();
        PromptShown = !text.isEmpty();
        if (!text.isEmpty()) Add(QStringLiteral("prompt ") + text);
    }
    void ShowRecordStatus(TWhDB* record) override {
        Check();
        Add(QStringLiteral("status ") + record->wh_name);
    }
    void RecordsReplaced(TWhDBList&) override {
        Check();
        Add(QStringLiteral("replaced"));
    }
    void ListReloaded(TWhDBList&) override {
        Check();
        Add(QStringLiteral("reloaded"));
    }
    QString ChooseSigningKeyFile() override {
        Check();
        Add(QStringLiteral("key?"));
        return KeyFiles.isEmpty() ? QString() : KeyFiles.takeFirst();
    }
    void ShowBadBarcodes(TWhDBList&, const std::function<void()>& correct) override {
        Check();
        Add(QStringLiteral("barcodes"));
        if (CorrectBarcodes) correct();
    }
    void EndProgram() override {
        Check();
        Ended = true;
        Add(QStringLiteral("end"));
    }

    bool PromptShown = false;

    // The steps that start with `prefix`, in order.
    QStringList StepsStartingWith(const QString& prefix) const {
        QStringList found;
        for (const QString& step : Steps)
            if (step.startsWith(prefix)) found << step;
        return found;
    }

private:
    void Add(const QString& step) {
        Steps << step;
        if (OnStep) OnStep(step);
    }
    void Check() {
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            AllOnWindowThread = false;
    }

    QString FLastFormat;
};
