/*
 * Splits a byte stream into timed rows; the unfinished row and a pending CR carry over between
 * calls, so a CR LF split across two reads still makes one row.
 */
#include "ByteLines.h"

namespace tolvane {

QList<ByteLines::Row> ByteLines::append(QByteArrayView bytes, const QTime &arrival)
{
    QList<Row> rows;
    const auto finish = [&](const QTime &at) {
        rows.append({m_row, at});
        m_row.clear();
        m_endedByCr = false;
    };
    for (const char byte : bytes) {
        if (m_endedByCr) {
            if (byte == '\n') {
                m_row += byte;
                finish(m_crArrival);
                continue;
            }
            finish(m_crArrival);
        }
        m_row += byte;
        // The size test comes before the CR test: a CR as byte 4096 ends the row at once.
        if (byte == '\n' || m_row.size() >= MaxRow) {
            finish(arrival);
        } else if (byte == '\r') {
            m_endedByCr = true;
            m_crArrival = arrival;
        }
    }
    return rows;
}

void ByteLines::clear()
{
    m_row.clear();
    m_endedByCr = false;
}

} // namespace tolvane
