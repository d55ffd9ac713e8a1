#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

namespace platform {

// What the user chose, kept across runs: one file per program, ~/.config/<name>/<name>.conf.
// The programs set no organization, and without one QSettings would put every such program
// into one "Unknown Organization" folder.
//
// A file that cannot be written (a full disk, a folder that cannot be made) is told to the
// user once per run, in a message box after the handler that wrote, and the program goes on
// with what it holds in memory. A file larger than any these programs write (a damaged one,
// or one from a version that kept any length) is set aside at the first use, as
// "<name>.conf.too-large", and not read: reading it would hold the start for seconds.
class ApplicationSettings : public QSettings {
public:
    ApplicationSettings();
    // Writes what was set and tells a failure.
    ~ApplicationSettings() override;
};

// Values set earlier by storeSettingLater are in the file before this reads it.
ApplicationSettings applicationSettings();

// The file, as QSettings names it.
QString applicationSettingsPath();

// The most a settings file of these programs holds.
constexpr qint64 SettingsFileLimit = 1024 * 1024;

// Writes the value on a worker thread: the whole file is rewritten and flushed to the disk at
// each write, which the GUI thread does not wait for. A later value for the same key replaces
// one not yet written. A failure is told as above.
void storeSettingLater(const QString &key, const QVariant &value);

// Returns when every value stored later is written, or its write has failed.
void waitForStoredSettings();

} // namespace platform
