#pragma once

#include "CommandHistory.h"

#include <QString>

class QLineEdit;
class QWidget;

namespace platform {

// Makes the editor leave Alt with a character to its window. On the desktop that is a command
// key (a menu's access key); Qt's editors type the character when no access key takes it, and
// a stray letter in a log or a command line goes to the device with the next send. AltGr
// characters carry no Alt and type as ever.
void keepAltFromTyping(QWidget *editor);

// A one-line box for texts to send: whole texts (Qt's edit stops at 32,767 characters and drops
// the rest of a paste without a word), and no Alt characters. With a history key, Up and Down
// step through the texts sent from the box, kept across runs in the application's settings
// under that key; the box's owner tells which texts went (rememberSent). The rule says what
// the box sends (CommandHistory.h): an EscapedData box shows every control character it is
// given as an escape; a CommandLine box's owner refuses a line break at Send
// (refuseLineBreaks). Either way the history offers only texts the box could send.
void makeTextBox(QLineEdit *box, const QString &historyKey = {},
                 BoxRule rule = BoxRule::CommandLine);

// `text` went from `box`: the next Up offers it. Only texts that actually went belong here; a
// refused one would come back with every Up and be refused again.
void rememberSent(QLineEdit *box, const QString &text);

} // namespace platform
