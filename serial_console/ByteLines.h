#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QTime>

namespace tolvane {

// Received bytes cut into rows as they came, line ends included, for a log that shows every
// byte (in hex) rather than the text of a line. A row ends at LF, at CR LF, or at a CR that no
// LF follows; the last is known only when the next byte comes, so such a row waits for it. A
// stream that sends no line end at all (binary) is cut at MaxRow bytes, so a row never grows
// without bound. Nothing here touches a window or a port.
class ByteLines {
public:
    static constexpr qsizetype MaxRow = 4096;

    struct Row {
        QByteArray bytes;
        QTime arrival; // when the row's last byte was read
    };

    // Takes bytes read at `arrival` and returns the rows they complete, in order.
    QList<Row> append(QByteArrayView bytes, const QTime &arrival);
    // Forgets a row begun and not ended: the next byte starts a new one.
    void clear();

private:
    QByteArray m_row;
    bool m_endedByCr = false; // m_row ends with a CR that may yet be followed by its LF
    QTime m_crArrival;
};

} // namespace tolvane
