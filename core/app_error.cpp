#include "app_error.h"

#include "app_logger.h"
#include "msg_box.h"

void ShowUnhandledError(const std::exception_ptr& error) {
    QString text;
    try {
        std::rethrow_exception(error);
    } catch (const EAppError& e) {
        text = e.message();
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text = QStringLiteral("未知错误");
    }
    Logger().Error(text);
    try {
        MsgBox::ShowError(text);
    } catch (...) {
    }
}
