#pragma once

class QFileDialog;
class QString;

namespace platform {

// Makes the dialog tell file types by their names alone. Qt's own dialog reads the start of
// every listed file whose name says nothing, on the window's thread; one read that blocks
// (/proc/kmsg, listed as a file, waits for the next kernel message) froze the program for good.
void typeFilesByName(QFileDialog &dialog);

// Sets the dialog up to choose a file to read: Qt's own dialog (typing files by name), starting in
// the current folder, showing `filter`. A typed name that does not exist is taken too: the read
// that follows says so, in the caller's words.
void prepareOpenDialog(QFileDialog &dialog, const QString &filter);

} // namespace platform
