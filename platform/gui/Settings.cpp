/*
 * Keeps a program's choices in one settings file, written at once through applicationSettings() or
 * handed to a worker thread by storeSettingLater(). Both ways first move an oversized file aside
 * and end in syncAndCheck(), which turns a failed write into one queued message. Opening the
 * settings waits until the worker has nothing left to write, so a reader finds the values stored
 * before it. Callers and worker share the pending values under one mutex, with one condition for
 * new work and one for idleness.
 */
#include "Settings.h"

#include "Guard.h"
#include "TextFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMap>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace platform {

namespace {

QString settingsName()
{
    return QCoreApplication::applicationName();
}

// Shown on the GUI thread after whatever handler is running, as a failed recording is.
void tell(const QString &message)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (app == nullptr)
        return;
    QMetaObject::invokeMethod(
        app,
        [message] {
            showException(std::make_exception_ptr(std::runtime_error(message.toStdString())));
        },
        Qt::QueuedConnection);
}

// QSettings says only that it could not write; a file written where it failed says why.
QString whyNotWritable(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return QStringLiteral("The folder \"%1\" cannot be made.").arg(folder);
    QTemporaryFile probe(folder + QStringLiteral("/.write-test-XXXXXX"));
    if (!probe.open())
        return probe.errorString();
    // A full disk may still allow an empty file, so the probe writes 64 KiB and flushes it to meet
    // the error.
    const QByteArray block(64 * 1024, 'x');
    if (probe.write(block) != block.size() || !probe.flush())
        return probe.errorString();
    return QStringLiteral("It could not be replaced.");
}

std::atomic<bool> g_writeFailureTold{false};

void tellWriteFailure(const QString &path)
{
    // exchange returns the old value, so of two threads that fail together just one goes on; later
    // failures skip the probe file as well.
    if (g_writeFailureTold.exchange(true))
        return;
    tell(fileErrorText("Cannot write file", path, whyNotWritable(path)) +
         QStringLiteral(" What was sent and chosen in this run is not kept after it. This is "
                        "said once."));
}

// Writes and checks one QSettings object; nothing when nothing was set.
void syncAndCheck(QSettings &settings)
{
    settings.sync();
    if (settings.status() == QSettings::AccessError)
        tellWriteFailure(settings.fileName());
}

// Before a QSettings reads the file: a stat is cheap, and the file may have grown since.
void setAsideOversizedFile()
{
    const QString path = applicationSettingsPath();
    const QFileInfo file(path);
    if (!file.isFile() || file.size() <= SettingsFileLimit)
        return;
    const QString aside = path + QStringLiteral(".too-large");
    // QFile::rename does not replace an existing file, so one set aside earlier has to go first.
    QFile::remove(aside);
    const QString size = QLocale::c().formattedDataSize(file.size());
    if (QFile::rename(path, aside))
        tell(QStringLiteral("The settings file \"%1\" holds %2, more than this program ever "
                            "writes there. It was set aside as \"%3\" and not read; sent texts "
                            "and choices start anew.")
                 .arg(path, size, aside));
    else
        tell(QStringLiteral("The settings file \"%1\" holds %2, more than this program ever "
                            "writes there, and cannot be set aside.")
                 .arg(path, size));
}

// One worker thread writes what storeSettingLater hands it, newest value per key.
class LaterWriter {
public:
    // Stopping drops no value: run() looks at m_pending after waking and returns only once it is
    // empty. The lock is released before join(), because run() needs it to finish.
    ~LaterWriter()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_work.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

    void store(const QString &key, const QVariant &value)
    {
        {
            std::lock_guard lock(m_mutex);
            // A key stored twice before the worker takes the batch is written once, with the
            // second value; after that, the second value goes into the next batch.
            m_pending.insert(key, value);
            m_name = settingsName();
            if (!m_thread.joinable()) {
                m_thread = std::thread([this] { run(); });
                // What is still to be written goes before the application is gone.
                if (QCoreApplication::instance() != nullptr)
                    qAddPostRoutine(waitForStoredSettings);
            }
        }
        m_work.notify_one();
    }

    void wait()
    {
        std::unique_lock lock(m_mutex);
        // m_pending is already empty while a batch is being written, so without m_writing a reader
        // could open the file before the batch is in it.
        m_idle.wait(lock, [this] { return !m_writing && m_pending.isEmpty(); });
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_work.wait(lock, [this] { return m_stopping || !m_pending.isEmpty(); });
            if (m_pending.isEmpty())
                return;
            const QMap<QString, QVariant> values = std::exchange(m_pending, {});
            const QString name = m_name;
            m_writing = true;
            // Written without the lock, so that store() on the GUI thread does not wait for the
            // disk.
            lock.unlock();
            {
                // Not applicationSettings(): its constructor calls wait(), which on this thread,
                // with m_writing set, would never return.
                QSettings settings(name, name);
                for (auto it = values.cbegin(); it != values.cend(); ++it)
                    settings.setValue(it.key(), it.value());
                syncAndCheck(settings);
            }
            lock.lock();
            m_writing = false;
            m_idle.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_idle;
    QMap<QString, QVariant> m_pending;
    QString m_name;
    bool m_writing = false;
    bool m_stopping = false;
    std::thread m_thread;
};

LaterWriter &laterWriter()
{
    static LaterWriter writer;
    return writer;
}

// Evaluated as an argument of the base class's constructor, so both steps are done before
// QSettings opens the file.
QString preparedName()
{
    setAsideOversizedFile();
    waitForStoredSettings();
    return settingsName();
}

} // namespace

ApplicationSettings::ApplicationSettings() : QSettings(preparedName(), settingsName()) {}

ApplicationSettings::~ApplicationSettings()
{
    syncAndCheck(*this);
}

ApplicationSettings applicationSettings()
{
    // Built directly in the caller's place, without a copy. In applicationSettings().setValue(key,
    // value) the object lives until the end of that statement, and its destructor then writes the
    // file.
    return ApplicationSettings();
}

QString applicationSettingsPath()
{
    // Where QSettings puts a user's file in the native format on this system.
    const QString name = settingsName();
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + u'/' + name +
           u'/' + name + QStringLiteral(".conf");
}

void storeSettingLater(const QString &key, const QVariant &value)
{
    setAsideOversizedFile();
    laterWriter().store(key, value);
}

void waitForStoredSettings()
{
    laterWriter().wait();
}

} // namespace platform
