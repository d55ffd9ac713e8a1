/*
 * Keeps a log's two view choices in checkable actions, whose checked state is loaded from the
 * settings at construction, saved on each toggle and read afresh for every row.
 */
#include "LogView.h"

#include "Accessible.h"
#include "LogRows.h"
#include "Settings.h"

#include <QAction>

namespace platform {

namespace {

const QString TimeKey = QString::fromLatin1(ShowTimeSetting);
const QString HexKey = QString::fromLatin1(ShowHexSetting);

QAction *viewItem(const QString &caption, const char *name, const QString &key, QObject *parent)
{
    auto *item = new QAction(caption, parent);
    describe(item, name);
    item->setCheckable(true);
    // Read before the toggle is connected: a start writes nothing.
    item->setChecked(applicationSettings().value(key, false).toBool());
    // The lambda holds its own copy of the key, as it runs long after this call returns; the
    // connection ends with the parent.
    QObject::connect(item, &QAction::toggled, parent,
                     [key](bool on) { applicationSettings().setValue(key, on); });
    return item;
}

} // namespace

TLogView::TLogView(const char *timeItemName, const char *hexItemName, QObject *parent)
    : QObject(parent),
      m_time(viewItem(QStringLiteral("Show T&ime of Arrival"), timeItemName, TimeKey, this)),
      m_hex(viewItem(QStringLiteral("Show Bytes as &Hex"), hexItemName, HexKey, this))
{
}

bool TLogView::showsTime() const
{
    return m_time->isChecked();
}

bool TLogView::showsHex() const
{
    return m_hex->isChecked();
}

QByteArray TLogView::row(const QByteArray &text, const QTime &arrival) const
{
    // Only the time is applied here: a caller that wants hex checks showsHex() and passes text
    // already converted.
    return showsTime() ? stampedRow(text, arrival) : text;
}

} // namespace platform
