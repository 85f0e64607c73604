// The entry point: reads the command line, creates the control window, which becomes the main
// window, then the hidden display window, and runs the event loop until the control window
// closes.
#include "commandline.h"
#include "displayu1.h"
#include "orvantau1.h"
#include "picturepages.h"
#include "sessionbus.h"
#include "windowsystem.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char* argv[]) {
    // The windows scale themselves by the system DPI, rounding halves to even; Qt's own
    // scaling rounds them up.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    const TCommandLine commandLine = readCommandLine(argc, argv);
    if (commandLine.exitCode)
        return *commandLine.exitCode;
    chooseWindowSystem(commandLine.platformGiven);
    orv::returnFreedPicturesToSystem();
    // Run where no session bus is, the program must not leave one behind (see sessionbus.h).
    avoidSessionBusAutolaunch();
    QApplication app(argc, argv);

    auto control = std::make_unique<TOrvantaF1>(commandLine.options);
    OrvantaF1 = control.get();
    auto display = std::make_unique<TDisplayF1>();
    DisplayF1 = display.get();
    QObject::connect(control.get(), &TOrvantaF1::rotated, display.get(),
                     [shown = display.get()](const TRotation& r) { shown->loadPicture(r.source); });

    control->show();
    app.exec();

    // A decode under way may take seconds more: a small file can hold a huge picture, and a
    // decoder stops early at best when it reads the file again. Nothing is left to save once the
    // event loop has ended (the target was replaced whole), so the program ends at once, as
    // the error report's Abort does. The stop and the question are one step: a load that the
    // decoder took up just after a separate "no" would be waited for.
    if (display->stopDecodingForQuit()) {
        std::fflush(nullptr);
        std::_Exit(0);
    }

    display.reset();
    control.reset();
    return 0;
}
