#include "Unit1.h"

#include "gui/Guard.h"

#include <QFileInfo>

namespace {

// For development without a board: the simulators' devices (one, or several separated by ":")
// become COM1, COM2, ... in front of the machine's own. Like a real device, one whose name is
// gone is not listed. A user's normal start sets nothing and sees only the machine's devices.
platform::DeviceLister devicesWithDevelopmentPorts()
{
    return [] {
        QStringList devices;
        const QString simulated = qEnvironmentVariable("TOLVANE_DEV_PORT");
        for (const QString &path : simulated.split(QLatin1Char(':'), Qt::SkipEmptyParts))
            if (QFileInfo::exists(path))
                devices.append(path);
        return devices + platform::systemSerialDevices();
    };
}

} // namespace

int main(int argc, char *argv[])
{
    platform::GuardedApplication app(argc, argv, QStringLiteral("Tolvane"));
    TForm1::Options options;
    options.devices = devicesWithDevelopmentPorts();
    TForm1 Form1(options);
    Form1.show();
    return app.exec();
}
