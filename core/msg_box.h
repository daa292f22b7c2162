// Every message box and input query of the launcher goes through here, so in-process tests
// can answer them and see what was shown. The boxes themselves are widgets: the user
// interface installs them at start-up (SetImplementation), so the layers below it can ask
// without knowing any widget.
#pragma once

#include <QString>
#include <functional>

namespace MsgBox {

enum class Kind { Error, Information, Confirmation, Plain };
enum class Buttons { Ok, YesNo, OkCancel };
enum class Answer { Ok, Cancel, Yes, No };

// Shows a modal box titled with the application title, over the active window. Any thread
// may ask: the box shows on the window's thread, and the asking thread waits for the answer.
// Once the program is ending (RequestTermination) no box is shown: EOperationCancelled is
// raised instead, also for a box that the ending closed before anybody answered it.
// `defaultAnswer` is the button that has the focus (Yes for YesNo and Ok for OkCancel
// unless given). Without an installed implementation (and no test handler) nobody can
// answer: the box counts as closed (Ok, No or Cancel).
Answer Show(Kind kind, const QString& text, Buttons buttons = Buttons::Ok,
            Answer defaultAnswer = Answer::Ok);

inline void ShowError(const QString& text) {
    Show(Kind::Error, text);
}
inline void ShowInfo(const QString& text) {
    Show(Kind::Information, text);
}
inline void ShowPlain(const QString& text) {
    Show(Kind::Plain, text);
}

// The input query dialog. True with the entered text on OK, false on Cancel.
bool InputQuery(const QString& caption, const QString& prompt, QString& value);

// The real boxes, installed once by the user interface.
struct TImplementation {
    std::function<Answer(Kind kind, const QString& text, Buttons buttons, Answer defaultAnswer)>
        Show;
    std::function<bool(const QString& caption, const QString& prompt, QString& value)> InputQuery;
};
void SetImplementation(TImplementation implementation);

// ---- test hook ------------------------------------------------------------------------
// While a handler is set, no box is shown: the handler receives what would have been shown
// and returns the answer (for InputQuery: Ok/Cancel and the text through `value`).
struct TShown {
    Kind kind;
    QString text;
    Buttons buttons;
    bool isInput;
    Answer defaultAnswer = Answer::Ok;  // as given to Show
};
using THandler = std::function<Answer(const TShown& shown, QString& value)>;
void SetTestHandler(THandler handler);

}  // namespace MsgBox
