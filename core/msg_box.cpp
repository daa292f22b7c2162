#include "msg_box.h"

namespace MsgBox {

namespace {
THandler& TestHandler() {
    static THandler handler;
    return handler;
}

TImplementation& Implementation() {
    static TImplementation implementation;
    return implementation;
}
}  // namespace

void SetTestHandler(THandler handler) {
    TestHandler() = std::move(handler);
}

void SetImplementation(TImplementation implementation) {
    Implementation() = std::move(implementation);
}

Answer Show(Kind kind, const QString& text, Buttons buttons, Answer defaultAnswer) {
    if (TestHandler()) {
        QString unused;
        return TestHandler()(TShown{kind, text, buttons, false}, unused);
    }
    if (Implementation().Show) return Implementation().Show(kind, text, buttons, defaultAnswer);
    if (buttons == Buttons::YesNo) return Answer::No;
    return buttons == Buttons::Ok ? Answer::Ok : Answer::Cancel;
}

bool InputQuery(const QString& caption, const QString& prompt, QString& value) {
    if (TestHandler()) {
        return TestHandler()(TShown{Kind::Plain, prompt, Buttons::OkCancel, true}, value) ==
               Answer::Ok;
    }
    if (Implementation().InputQuery) return Implementation().InputQuery(caption, prompt, value);
    return false;
}

}  // namespace MsgBox
