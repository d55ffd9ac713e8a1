#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

// Test helpers for code that opens modal dialogs (message boxes, file dialogs, the port dialog):
// the answer is queued before the code runs and given from the dialog's own event loop.
namespace platform::testing {

// Runs `answer` on the next modal widget that appears; `answer` must close it.
void whenModalAppears(std::function<void(QWidget *)> answer, int timeoutMs = 5000);

struct SeenBox {
    bool seen = false;
    QString title;
    QString text;
    int icon = 0; // QMessageBox::Icon
};

// Records the next message box and closes it with its default (or only) button.
std::shared_ptr<SeenBox> closeNextMessageBox(int timeoutMs = 5000);

// Answers the next file dialog with the path, or cancels it when the path is empty.
void answerNextFileDialog(const QString &path, int timeoutMs = 5000);

// Answers the next file dialog with the path, then presses the button with the text (without
// its "&") in the message box that follows; records that box. The name the dialog proposed is
// kept in `proposed`.
struct AnsweredDialog {
    QString proposed;
    SeenBox box;
};
std::shared_ptr<AnsweredDialog>
answerNextFileDialogThenBox(const QString &path, const QString &button, int timeoutMs = 5000);

} // namespace platform::testing
