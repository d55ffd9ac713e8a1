#include "RecordToFile.h"

#include "FileDialog.h"
#include "Guard.h"
#include "Memo.h"
#include "Settings.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <stdexcept>

namespace platform {

namespace {

const QString LastFileKey = QStringLiteral("Record/File");

} // namespace

TRecordToFile::TRecordToFile(TMemo *memo, QAction *item, QObject *parent)
    : QObject(parent), m_memo(memo), m_item(item)
{
    m_item->setCheckable(true);
    connect(m_item, &QAction::triggered, this, [this] { guarded([this] { itemChosen(); }); });
    // Told after the batch that failed has been shown, and outside whatever read of the memo
    // showed it: a message box waits in a loop of its own.
    connect(&m_recorder, &LogRecorder::failed, this, [this](const QString &message) {
        m_item->setChecked(false);
        disconnect(m_feed);
        QTimer::singleShot(0, this, [message] {
            showException(std::make_exception_ptr(std::runtime_error(message.toStdString())));
        });
    });
}

void TRecordToFile::itemChosen()
{
    if (m_recorder.isRecording()) {
        disconnect(m_feed);
        m_recorder.stop();
    } else {
        startRecording();
    }
    // Also after a cancelled dialog or a refused file: the check mark tells what runs.
    m_item->setChecked(m_recorder.isRecording());
}

void TRecordToFile::startRecording()
{
    // Checked by the trigger already; until a file is open, nothing is recorded.
    m_item->setChecked(false);
    // The record starts behind the log the user sees now; a line still waiting to be shown
    // would otherwise come first.
    m_memo->flushPendingLines();
    QWidget *window = m_memo->window();
    QFileDialog dialog(window, QStringLiteral("Record to File"));
    dialog.setObjectName(QStringLiteral("RecordDialog1"));
    // Appending is no overwrite: the question below asks what Qt's would not.
    dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
    typeFilesByName(dialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    dialog.setNameFilter(QStringLiteral("All [*.*] (*)"));
    const QFileInfo last(applicationSettings().value(LastFileKey).toString());
    if (!last.filePath().isEmpty() && last.dir().exists()) {
        dialog.setDirectory(last.dir());
        dialog.selectFile(last.fileName());
    } else {
        dialog.setDirectory(QDir::currentPath());
        dialog.selectFile(QStringLiteral("Log.txt"));
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().constFirst();

    LogRecorder::Mode mode = LogRecorder::Mode::Replace;
    const QFileInfo chosen(path);
    // Anything but a regular file is refused by the recorder, before any question.
    if (chosen.exists() && chosen.isFile()) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Record to File"),
                        QStringLiteral("The file \"%1\" exists. Add the new lines to its end, or "
                                       "replace what it holds?")
                            .arg(path),
                        QMessageBox::Cancel, window);
        box.setObjectName(QStringLiteral("RecordExistsBox"));
        QPushButton *append = box.addButton(QStringLiteral("&Append"), QMessageBox::AcceptRole);
        QPushButton *replace =
            box.addButton(QStringLiteral("&Replace"), QMessageBox::DestructiveRole);
        box.setDefaultButton(append); // nothing recorded before is lost by accident
        box.exec();
        if (box.clickedButton() == append)
            mode = LogRecorder::Mode::Append;
        else if (box.clickedButton() != replace)
            return;
    }
    m_recorder.start(path, mode);
    // Fed only while it runs: the memo splits its lines for nobody otherwise.
    m_feed = connect(m_memo, &TMemo::linesAppended, &m_recorder, &LogRecorder::record);
    applicationSettings().setValue(LastFileKey, path);
}

} // namespace platform
