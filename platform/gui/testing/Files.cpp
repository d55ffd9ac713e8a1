/*
 * Supports tests of file-writing code by changing state of the whole process around them: the file
 * size limit, its signal and where settings are kept.
 */
#include "Files.h"

#include "ModalWatcher.h"
#include "gui/LogView.h"
#include "gui/Settings.h"

#include <QFile>
#include <QStandardPaths>

#include <csignal>

namespace platform::testing {

QByteArray fileHolds(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    ::getrlimit(RLIMIT_FSIZE, &m_before);
    // Ignored before the limit drops, because the signal's default action ends the process; the
    // destructor undoes both in reverse order.
    m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = m_before;
    // Only the soft limit drops: an unprivileged process could not raise a lowered hard limit
    // again.
    small.rlim_cur = bytes;
    m_set = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
}

FileSizeLimit::~FileSizeLimit()
{
    ::setrlimit(RLIMIT_FSIZE, &m_before);
    std::signal(SIGXFSZ, m_oldHandler);
}

RecordFile::RecordFile() : m_path(m_dir.filePath(QStringLiteral("record.txt")))
{
    QStandardPaths::setTestModeEnabled(true);
}

void RecordFile::choose(const std::function<void()> &chooseItem) const
{
    answerNextFileDialog(m_path);
    chooseItem();
}

void forgetLogViewChoices()
{
    ApplicationSettings settings;
    settings.remove(QString::fromLatin1(ShowTimeSetting));
    settings.remove(QString::fromLatin1(ShowHexSetting));
}

} // namespace platform::testing
