/*
 * Shows the modal message box, the input query and the wait cursor, and lends them to the lower
 * layers as plain functions. The install functions put ShowBox and ShowInputQuery behind MsgBox
 * and SetWaitCursor behind the busy-cursor hook, and calls then arrive through those hooks. Both
 * dialogs take their parent from DefaultParent and block in exec() until the user answers. An
 * error text is also passed to the client report before its box opens.
 */
#include "widget_hooks.h"

#include "app_globals.h"
#include "busy_cursor.h"
#include "client_report.h"
#include "msg_box.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

namespace {

using MsgBox::Answer;
using MsgBox::Buttons;
using MsgBox::Kind;

// A hidden active window gives null, so a dialog is not attached to something the user cannot see.
QWidget* DefaultParent() {
    QWidget* w = QApplication::activeWindow();
    return w && w->isVisible() ? w : nullptr;
}

Answer ShowBox(Kind kind, const QString& text, Buttons buttons, Answer defaultAnswer) {
    // The administrator sees the last error each computer showed (queued, never waited for).
    if (kind == Kind::Error) {
        if (TClientReport* report = ClientReport()) report->ErrorShown(text);
    }
    QMessageBox box(DefaultParent());
    box.setWindowTitle(QString::fromLatin1(AppTitle));
    box.setText(text);
    switch (kind) {
        case Kind::Error:
            box.setIcon(QMessageBox::Critical);
            break;
        case Kind::Information:
            box.setIcon(QMessageBox::Information);
            break;
        case Kind::Confirmation:
            box.setIcon(QMessageBox::Question);
            break;
        case Kind::Plain:
            box.setIcon(QMessageBox::NoIcon);
            break;
    }
    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* yes = nullptr;
    QPushButton* no = nullptr;
    switch (buttons) {
        case Buttons::Ok:
            ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
            box.setDefaultButton(ok);
            box.setEscapeButton(ok);
            break;
        case Buttons::YesNo:
            yes = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
            no = box.addButton(QStringLiteral("否"), QMessageBox::NoRole);
            // Any default other than No, even one foreign to this pair, selects the yes button.
            box.setDefaultButton(defaultAnswer == Answer::No ? no : yes);
            box.setEscapeButton(no);
            break;
        case Buttons::OkCancel:
            ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
            cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
            box.setDefaultButton(defaultAnswer == Answer::Cancel ? cancel : ok);
            box.setEscapeButton(cancel);
            break;
    }
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    // Buttons this call did not make are still null, so a null click is ruled out first; otherwise
    // it would equal `yes` in an Ok box and answer Yes.
    if (clicked && clicked == yes) return Answer::Yes;
    if (clicked && clicked == no) return Answer::No;
    if (clicked && clicked == ok) return Answer::Ok;
    // Cancel, or a box that ended without a recorded click, is answered here with the least
    // committing choice the button set has.
    if (buttons == Buttons::YesNo) return Answer::No;
    return buttons == Buttons::Ok ? Answer::Ok : Answer::Cancel;
}

bool ShowInputQuery(const QString& caption, const QString& prompt, QString& value) {
    QInputDialog dialog(DefaultParent());
    dialog.setWindowTitle(caption);
    dialog.setLabelText(prompt);
    dialog.setTextValue(value);
    dialog.setOkButtonText(QStringLiteral("确定"));
    dialog.setCancelButtonText(QStringLiteral("取消"));
    // On cancel `value` keeps what the caller passed in, even if the user had typed something.
    if (dialog.exec() != QDialog::Accepted) return false;
    value = dialog.textValue();
    return true;
}

void SetWaitCursor(bool busy) {
    // Only where there is a screen to show it on.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    if (busy) {
        // Qt stacks override cursors, so each call with true needs its own call with false: after
        // two nested calls the first restore still leaves the wait cursor showing.
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
        QGuiApplication::restoreOverrideCursor();
    }
}

}  // namespace

void InstallMessageBoxes() {
    MsgBox::SetImplementation({ShowBox, ShowInputQuery});
}

void InstallBusyCursor() {
    SetBusyCursorHook(SetWaitCursor);
}

void InstallWidgetHooks() {
    InstallMessageBoxes();
    InstallBusyCursor();
}
