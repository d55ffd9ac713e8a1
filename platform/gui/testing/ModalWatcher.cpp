/*
 * Answers modal dialogs from a timer, so that a test can go on into code that blocks inside a
 * dialog. One function polls for the active modal widget and hands it to a callback once; the
 * others supply callbacks for message boxes and file dialogs. They return at once, and a callback
 * runs only while an event loop does. A result is therefore a shared record, still empty on return
 * and filled in later.
 */
#include "ModalWatcher.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace platform::testing {

void whenModalAppears(std::function<void(QWidget *)> answer, int timeoutMs)
{
    auto *poll = new QTimer(qApp);
    const QDeadlineTimer deadline(timeoutMs);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, deadline, answer = std::move(answer)] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal == nullptr) {
            if (deadline.hasExpired()) {
                poll->deleteLater();
                qWarning("no modal widget appeared in time");
            }
            return;
        }
        // Stopped before the answer, which may enter a nested event loop where another tick would
        // answer again. Deletion is deferred because the running lambda belongs to this timer's
        // connection.
        poll->stop();
        poll->deleteLater();
        answer(modal);
    });
    poll->start(5);
}

std::shared_ptr<SeenBox> closeNextMessageBox(int timeoutMs)
{
    auto seen = std::make_shared<SeenBox>();
    whenModalAppears(
        [seen](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            if (box == nullptr) {
                modal->close();
                return;
            }
            seen->seen = true;
            seen->title = box->windowTitle();
            seen->text = box->text();
            seen->icon = box->icon();
            // Without a default button the first in the list is clicked, whatever its role.
            QAbstractButton *button = box->defaultButton();
            if (button == nullptr && !box->buttons().isEmpty())
                button = box->buttons().first();
            if (button != nullptr)
                button->click();
            else
                box->close();
        },
        timeoutMs);
    return seen;
}

void answerNextFileDialog(const QString &path, int timeoutMs)
{
    whenModalAppears(
        [path](QWidget *modal) {
            auto *dialog = qobject_cast<QFileDialog *>(modal);
            if (dialog == nullptr || path.isEmpty()) {
                if (dialog != nullptr)
                    dialog->reject();
                else
                    modal->close();
                return;
            }
            dialog->selectFile(path);
            // accept() is protected in QFileDialog, so it is called by name through the
            // meta-object.
            QMetaObject::invokeMethod(dialog, "accept");
        },
        timeoutMs);
}

std::shared_ptr<AnsweredDialog> answerNextFileDialogThenBox(const QString &path,
                                                            const QString &button, int timeoutMs)
{
    auto answered = std::make_shared<AnsweredDialog>();
    whenModalAppears(
        [=](QWidget *modal) {
            auto *dialog = qobject_cast<QFileDialog *>(modal);
            if (dialog == nullptr) {
                modal->close();
                return;
            }
            // Read before selectFile() replaces the proposed name.
            if (!dialog->selectedFiles().isEmpty())
                answered->proposed = dialog->selectedFiles().constFirst();
            dialog->selectFile(path);
            QMetaObject::invokeMethod(dialog, "accept");
            // Started after accept, so as not to take the file dialog for the box. It has a full
            // timeout of its own: at 5000 ms, the two waits can last 10 seconds together.
            whenModalAppears(
                [=](QWidget *next) {
                    auto *box = qobject_cast<QMessageBox *>(next);
                    if (box == nullptr) {
                        next->close();
                        return;
                    }
                    answered->box = {true, box->windowTitle(), box->text(), box->icon()};
                    for (QAbstractButton *b : box->buttons()) {
                        // text() returns a copy, so the button keeps its mnemonic while "&Yes"
                        // matches "Yes".
                        if (b->text().remove(QLatin1Char('&')) == button) {
                            b->click();
                            return;
                        }
                    }
                    box->close();
                },
                timeoutMs);
        },
        timeoutMs);
    return answered;
}

} // namespace platform::testing
