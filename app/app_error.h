// The one error type of the launcher's workflows: it carries the message for the user.
// It leaves the event handler and the application's top-level handler shows it in an error
// box, after which the program goes on.
#pragma once

#include <QString>
#include <stdexcept>

class EAppError : public std::runtime_error {
public:
    explicit EAppError(const QString& message)
        : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& message() const { return message_; }

private:
    QString message_;
};
