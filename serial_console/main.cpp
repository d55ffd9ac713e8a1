#include "Unit1.h"

#include "gui/Guard.h"

namespace {

// For development without a board: the simulator's pseudo-terminal becomes COM1. A user's
// normal start sets nothing and sees only the machine's own serial devices.
platform::DeviceLister devicesWithDevelopmentPort()
{
    return [] {
        QStringList devices = platform::systemSerialDevices();
        const QString simulated = qEnvironmentVariable("TOLVANE_DEV_PORT");
        if (!simulated.isEmpty())
            devices.prepend(simulated);
        return devices;
    };
}

} // namespace

int main(int argc, char *argv[])
{
    platform::GuardedApplication app(argc, argv, QStringLiteral("Tolvane"));
    TForm1::Options options;
    options.devices = devicesWithDevelopmentPort();
    TForm1 Form1(options);
    Form1.show();
    return app.exec();
}
