#pragma once

class QKeyEvent;
class QWidget;

namespace platform {

// Alt with a character is a command key on the desktop (a menu's access key); Qt's editors type
// the character when no access key takes it, and a stray letter in a log or a command line
// goes to the device with the next send. AltGr characters carry no Alt and type as ever.
bool isAltCharacter(const QKeyEvent *event);

// Makes the editor leave such keys to its window.
void keepAltFromTyping(QWidget *editor);

} // namespace platform
