// The one error type of the launcher's workflows: it carries the message for the user.
// It leaves the event handler and the application's top-level handler shows it in an error
// box, after which the program goes on.
#pragma once

#include <QString>
#include <exception>
#include <stdexcept>

class EAppError : public std::runtime_error {
public:
    explicit EAppError(const QString& message)
        : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& message() const { return message_; }

private:
    QString message_;
};

// A workflow stopped at a safe point because the window is closing or the program is ending.
// Nothing failed: no box shows it, and the boundary that catches it says nothing.
class EOperationCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "操作已取消"; }
};

// An error whose own text is a driver's or the system's, often in English: the user reads it
// after the launcher's Chinese words for what went wrong.
class IUserWorded {
public:
    virtual ~IUserWorded() = default;
    virtual QString UserText() const = 0;
};

// The user's text of any error, the one wording every handler uses: EAppError's message, an
// IUserWorded error's UserText, another std::exception's what(), and "未知错误" for anything
// else.
QString ErrorText(const std::exception_ptr& error);

// Reports an error that reached a boundary (an event handler, a timer, a dialog's button):
// logged, then shown in the error box (EAppError's message, or any other error's text).
void ShowUnhandledError(const std::exception_ptr& error);
