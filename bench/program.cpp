#include "program.h"

#include "measure.h"
#include "pictureview.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace bench {

void settle() {
    // The second pass picks up events that handlers queued during the first.
    for (int i = 0; i < 2; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

PaintCount::PaintCount(QWidget* widget) {
    widget->installEventFilter(this);
}

bool PaintCount::eventFilter(QObject*, QEvent* event) {
    if (event->type() == QEvent::Paint)
        ++count;
    // False lets the event go on to the widget, so counting a paint does not suppress it.
    return false;
}

void expectPaint(const PaintCount& paints, int before, const char* what) {
    if (paints.count <= before)
        die(std::string(what) + " was not repainted: the measurement would leave out its paint");
}

orv::PathList pathList(std::initializer_list<std::string_view> entries) {
    orv::PathList list;
    for (std::string_view entry : entries)
        list.append(entry);
    return list;
}

std::unique_ptr<TOrvantaF1> quietControl(const QString& targetFolder) {
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null < 0)
        die("cannot set standard error aside");
    ::dup2(null, STDERR_FILENO);
    ::close(null);
    auto control = std::make_unique<TOrvantaF1>(testsupport::targetIn(targetFolder));
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return control;
}

Program::Program(const QString& folder, const QString& targetFolder, bool keepTimer, bool show) {
    if (!QDir::setCurrent(folder))
        die("cannot enter " + folder.toStdString());
    control = quietControl(targetFolder);
    OrvantaF1 = control.get();
    display = std::make_unique<TDisplayF1>();
    DisplayF1 = display.get();
    testsupport::showRotations(*control, *display);
    // The cases run the rotations themselves; a tick in the middle of a measurement would add
    // a rotation to it.
    if (!keepTimer)
        control->Timer1->stop();
    if (!show)
        return;
    control->show();
    QElapsedTimer waited;
    waited.start();
    while ((display->isHidden() || display->imgDisplay()->picture().isNull()) &&
           waited.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (display->imgDisplay()->picture().isNull())
        die("the first activation did not show a picture");
    settle();
}

Program::~Program() {
    // The display window goes first, the reverse of the order of creation.
    display.reset();
    control.reset();
}

QPlainTextEdit* Program::filesAvail() const {
    auto* box = control->findChild<QPlainTextEdit*>(QStringLiteral("meFilesAvail"));
    if (!box)
        die("no meFilesAvail");
    return box;
}

void Program::offer(orv::PathList entries) {
    Access::showFileList(*control, std::move(entries));
}

void Program::rotate() {
    if (!control->DoCopyAFile())
        die("a rotation failed to copy its picture");
    awaitPicture();
}

void Program::awaitPicture() {
    // With a load already settled, the loop could wait for a signal that has already passed.
    if (!display->pictureSettled()) {
        QEventLoop loop;
        bool shown = false;
        // With the loop as context, this connection and the timeout below end with it, so neither
        // can fire after the captured locals are gone.
        QObject::connect(display.get(), &TDisplayF1::loadSettled, &loop, [&](bool ok) {
            shown = ok;
            loop.quit();
        });
        QTimer::singleShot(60000, &loop, [] { die("a picture took over a minute to load"); });
        loop.exec();
        if (!shown)
            die("a rotation failed to load its picture");
    }
    settle();
}

} // namespace bench
