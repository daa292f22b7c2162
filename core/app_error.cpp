/*
 * Turns a caught exception into the user's text and reports it at a boundary, where ErrorText
 * supplies one wording for both the log and the box.
 */
#include "app_error.h"

#include "app_logger.h"
#include "msg_box.h"

QString ErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const EAppError& e) {
        return e.message();
    } catch (const std::exception& e) {
        if (const auto* worded = dynamic_cast<const IUserWorded*>(&e)) return worded->UserText();
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

void ShowUnhandledError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const EOperationCancelled&) {
        return;
    } catch (...) {
    }
    const QString text = ErrorText(error);
    Logger().Error(text);
    // The error is logged by now, so an exception from the box is dropped.
    try {
        MsgBox::ShowError(text);
    } catch (...) {
    }
}
