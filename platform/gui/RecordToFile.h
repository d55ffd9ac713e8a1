#pragma once

#include "LogRecorder.h"

#include <QObject>

class QAction;

namespace platform {

class TMemo;

// A log's "Record to File..." item. Chosen, it asks for a file in a save dialog (and, when the
// file exists, whether to append to it or replace it); from then on every line the memo shows
// goes to that file, and the item is checked. Chosen again, it stops. A write error ends the
// recording with one message box, while the log goes on. The file chosen last is proposed
// again, also in the next run.
//
// Only appended lines are recorded: what the user types into the memo was never received.
class TRecordToFile : public QObject {
    Q_OBJECT
public:
    // The item is made checkable; the dialogs are shown over the memo's window.
    TRecordToFile(TMemo *memo, QAction *item, QObject *parent);

    LogRecorder &recorder() { return m_recorder; }

private:
    void itemChosen();
    void startRecording();

    TMemo *m_memo;
    QAction *m_item;
    LogRecorder m_recorder;
    QMetaObject::Connection m_feed;
};

} // namespace platform
