#pragma once

class QLineEdit;
class QWidget;

namespace platform {

// Makes the editor leave Alt with a character to its window. On the desktop that is a command
// key (a menu's access key); Qt's editors type the character when no access key takes it, and
// a stray letter in a log or a command line goes to the device with the next send. AltGr
// characters carry no Alt and type as ever.
void keepAltFromTyping(QWidget *editor);

// A one-line box for texts to send: whole texts (Qt's edit stops at 32,767 characters and drops
// the rest of a paste without a word), and no Alt characters.
void makeTextBox(QLineEdit *box);

} // namespace platform
