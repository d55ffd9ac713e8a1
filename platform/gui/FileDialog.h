#pragma once

class QFileDialog;

namespace platform {

// Makes the dialog tell file types by their names alone. Qt's own dialog reads the start of
// every listed file whose name says nothing, on the window's thread; one read that blocks
// (/proc/kmsg, listed as a file, waits for the next kernel message) froze the program for good.
void typeFilesByName(QFileDialog &dialog);

} // namespace platform
