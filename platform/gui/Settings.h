#pragma once

#include <QSettings>

namespace platform {

// What the user chose, kept across runs: one file per program, ~/.config/<name>/<name>.conf.
// The programs set no organization, and without one QSettings would put every such program
// into one "Unknown Organization" folder.
QSettings applicationSettings();

} // namespace platform
