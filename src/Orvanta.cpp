// The entry point: reads the command line, creates the control window, which becomes the main
// window, then the hidden display window, and runs the event loop until the control window
// closes.
#include "commandline.h"
#include "displayu1.h"
#include "errorreport.h"
#include "orvantau1.h"
#include "picturememory.h"
#include "publisher.h"
#include "sessionbus.h"
#include "windowsystem.h"

#include <QApplication>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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

    const TRunOptions& options = commandLine.options;
    // One condition a destination, told through the control window's reporter on the GUI
    // thread: once per cause, and once when publishing to it works again.
    std::vector<TReporter::Condition> publishFails;
    for (const orv::Destination& destination : options.publish)
        publishFails.emplace_back(QStringLiteral("publishing to %1 works again")
                                      .arg(QString::fromStdString(destination.url)));
    std::unique_ptr<orv::Publisher> publisher;
    if (!options.publish.empty()) {
        const auto tell = [&publishFails, target = control.get()](std::size_t destination,
                                                                  const std::string& cause) {
            QMetaObject::invokeMethod(
                target,
                [&publishFails, target, destination, why = QString::fromStdString(cause)] {
                    if (why.isEmpty())
                        target->reporter().working(publishFails[destination]);
                    else
                        target->reporter().failing(publishFails[destination], why);
                },
                Qt::QueuedConnection);
        };
        publisher =
            std::make_unique<orv::Publisher>(options.publish, options.publishSettings, tell);
        // The workers read the target themselves: a large picture costs the windows nothing.
        QObject::connect(control.get(), &TOrvantaF1::rotated, [&publisher](const TRotation& r) {
            publisher->offerFile(QFile::encodeName(r.target).toStdString());
        });
    }

    control->show();
    app.exec();
    // Before the quick exit below: a publish under way gives up within a second.
    publisher.reset();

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
