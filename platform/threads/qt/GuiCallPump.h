#pragma once

class QCoreApplication;

namespace platform {

// Makes the application's thread the GUI thread and has its event loop run the calls that
// workers hand over. Call once, after the application object exists and before any worker runs.
void installGuiCallPump(QCoreApplication &app);

} // namespace platform
