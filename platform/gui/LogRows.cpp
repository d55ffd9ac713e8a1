/*
 * Turns an arrival time or received bytes into the text of a log row, with rowtext doing the
 * formatting and the results copied into QByteArrays.
 */
#include "LogRows.h"

#include "text/RowText.h"

namespace platform {

QByteArray stampedRow(const QByteArray &row, const QTime &arrival)
{
    const std::string time =
        rowtext::clockTime(arrival.hour(), arrival.minute(), arrival.second(), arrival.msec());
    QByteArray stamped;
    // The 1 is for the space between time and row.
    stamped.reserve(qsizetype(time.size()) + 1 + row.size());
    stamped.append(time.data(), qsizetype(time.size())).append(' ').append(row);
    return stamped;
}

QByteArray hexRow(QByteArrayView bytes)
{
    const std::string hex = rowtext::hexBytes(bytes.data(), std::size_t(bytes.size()));
    return QByteArray(hex.data(), qsizetype(hex.size()));
}

} // namespace platform
