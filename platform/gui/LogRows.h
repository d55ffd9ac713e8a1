#pragma once

// How a log row shows its time of arrival and received bytes in hex, free of any window. The
// windows choose which rows get which; the texts are those nqcat prints (platform/text).

#include <QByteArray>
#include <QByteArrayView>
#include <QTime>

namespace platform {

// The row with its local time of arrival in front: "hh:mm:ss.zzz " and the row.
QByteArray stampedRow(const QByteArray &row, const QTime &arrival);

// Every byte as two upper-case hex digits, separated by spaces ("48 69 0D 0A"); a zero byte is
// a byte like any other.
QByteArray hexRow(QByteArrayView bytes);

} // namespace platform
