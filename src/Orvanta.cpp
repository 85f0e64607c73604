// The entry point: creates the control window, which becomes the main window, then the hidden
// display window, and runs the event loop until the control window closes.
#include "displayu1.h"
#include "orvantau1.h"

#include <QApplication>

#include <memory>

int main(int argc, char* argv[]) {
    // The windows scale themselves by the system DPI, rounding halves to even; Qt's own
    // scaling rounds them up.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication app(argc, argv);

    auto control = std::make_unique<TOrvantaF1>();
    OrvantaF1 = control.get();
    auto display = std::make_unique<TDisplayF1>();
    DisplayF1 = display.get();

    control->show();
    app.exec();

    display.reset();
    control.reset();
    return 0;
}
