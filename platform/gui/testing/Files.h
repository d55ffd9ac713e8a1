#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <functional>

#include <sys/resource.h>

// Test helpers for code that writes files: what a file holds, a disk that fills up, the file a
// window's log is recorded to, and the log view choices a window keeps in its settings.
namespace platform::testing {

// The file's bytes as they are on disk now; empty when it cannot be read (not there yet).
QByteArray fileHolds(const QString &path);

// A file size limit cuts writes as a full disk would, on a regular file and without root: a
// write past `bytes` fails with EFBIG instead of killing the process. Lifted again at the end
// of the scope.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    // False when the system refused the limit: the test cannot show what it means to.
    bool isSet() const { return m_set; }

private:
    bool m_set = false;
    rlimit m_before{};
    void (*m_oldHandler)(int) = nullptr;
};

// The file a window's log is recorded to, record.txt in a folder of its own that goes with
// this object. The window keeps the file chosen in its settings, so the settings become the
// test mode's from here on.
class RecordFile {
public:
    RecordFile();
    QString path() const { return m_path; }
    QByteArray holds() const { return fileHolds(m_path); }
    // Triggers the window's Record to File item (`chooseItem`), answering its save dialog with
    // this file.
    void choose(const std::function<void()> &chooseItem) const;

private:
    QTemporaryDir m_dir;
    QString m_path;
};

// Back to a first start for the log's view items: neither time nor hex shown in the next window
// made. The settings are the test mode's (QStandardPaths::setTestModeEnabled).
void forgetLogViewChoices();

} // namespace platform::testing
