// Every message box and input query of the launcher goes through here, so in-process tests
// can answer them and see what was shown.
#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace MsgBox {

enum class Kind { Error, Information, Confirmation, Plain };
enum class Buttons { Ok, YesNo, OkCancel };
enum class Answer { Ok, Cancel, Yes, No };

// Shows a modal box titled with the application title. `defaultAnswer` is the button that
// has the focus (Yes for YesNo and Ok for OkCancel unless given).
Answer Show(Kind kind, const QString& text, Buttons buttons = Buttons::Ok,
            Answer defaultAnswer = Answer::Ok, QWidget* parent = nullptr);

inline void ShowError(const QString& text) { Show(Kind::Error, text); }
inline void ShowInfo(const QString& text) { Show(Kind::Information, text); }
inline void ShowPlain(const QString& text) { Show(Kind::Plain, text); }

// The input query dialog. True with the entered text on OK, false on Cancel.
bool InputQuery(const QString& caption, const QString& prompt, QString& value);

// ---- test hook ------------------------------------------------------------------------
// While a handler is set, no box is shown: the handler receives what would have been shown
// and returns the answer (for InputQuery: Ok/Cancel and the text through `value`).
struct TShown {
    Kind kind;
    QString text;
    Buttons buttons;
    bool isInput;
};
using THandler = std::function<Answer(const TShown& shown, QString& value)>;
void SetTestHandler(THandler handler);

}  // namespace MsgBox
