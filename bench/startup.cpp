// Start-up and the windows: the supply scan, the file list, the activation and the launch.
#include "cases.h"
#include "measure.h"
#include "pictureview.h"
#include "prescaled.h"
#include "program.h"
#include "supplyscan.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bench {
namespace {

// The text that the file list holds after a scan that found `entries`: the reference fill
// gets it ready-made.
QString listText(const orv::PathList& entries) {
    return QString::fromUtf8(entries.text().data(), qsizetype(entries.text().size()));
}

// A plain QPlainTextEdit of the file list's size and font, shown without taking the focus
// (a blinking cursor would add paints of its own).
std::unique_ptr<QPlainTextEdit> bareTextBox(const QPlainTextEdit* like) {
    auto box = std::make_unique<QPlainTextEdit>();
    box->setAttribute(Qt::WA_ShowWithoutActivating);
    box->setFont(like->font());
    box->resize(like->size());
    box->show();
    settle();
    return box;
}

// The reference side of the fills: `text` set on the bare text box, the CPU time until it has
// painted.
double bareFill(QPlainTextEdit& bare, const QString& text, const PaintCount& paints) {
    const int before = paints.count;
    const double start = processCpuMs();
    bare.setPlainText(text);
    settle();
    const double used = processCpuMs() - start;
    expectPaint(paints, before, "the bare QPlainTextEdit");
    return used;
}

} // namespace

Outcome supplyScan(const Inputs& in) {
    QDir::setCurrent(in.tree());
    const std::string scanTool =
        (QCoreApplication::applicationDirPath() + QStringLiteral("/orvanta_scan")).toStdString();
    const std::string supply = "QuotesSupply/";
    std::vector<double> ours, reference;
    interleave(
        runs() + 2, 2,
        [&] {
            return runCpuMs({scanTool, supply});
        },
        [&] {
            return runCpuMs({"find", supply, "-type", "f"});
        },
        ours, reference);
    Outcome outcome = medians(ours, reference);
    outcome.detail = std::to_string(orv::scanSupply(supply).size());
    return outcome;
}

Outcome fillFileList(const Inputs& in) {
    Program program(in.tree(), in.target());
    const orv::PathList entries = orv::scanSupply("QuotesSupply/");
    QPlainTextEdit* box = program.filesAvail();
    const auto bare = bareTextBox(box);
    const QString text = listText(entries);
    bare->setPlainText(text);
    settle();
    PaintCount boxPaints(box->viewport()), barePaints(bare->viewport());

    std::vector<double> ours, reference;
    interleave(
        runs(), 1,
        [&] {
            const int before = boxPaints.count;
            // The scan's list, handed over whole as an activation hands it over.
            orv::PathList list = entries;
            const double start = processCpuMs();
            program.offer(std::move(list));
            settle();
            const double used = processCpuMs() - start;
            expectPaint(boxPaints, before, "meFilesAvail");
            return used;
        },
        [&] { return bareFill(*bare, text, barePaints); }, ours, reference);
    if (box->document()->blockCount() != int(entries.size()) + 1)
        die("meFilesAvail does not hold the scanned entries");
    Outcome outcome = medians(ours, reference);
    outcome.detail = std::to_string(entries.size());
    return outcome;
}

Outcome activation(const Inputs& in) {
    Program program(in.tree(), in.target());
    QPlainTextEdit* box = program.filesAvail();
    const auto bare = bareTextBox(box);
    const QString text = listText(orv::scanSupply("QuotesSupply/"));
    bare->setPlainText(text);
    settle();
    PaintCount boxPaints(box->viewport()), barePaints(bare->viewport()),
        picturePaints(program.display->imgDisplay());

    std::vector<double> ours, reference;
    interleave(
        runs(), 1,
        [&] {
            const int before = boxPaints.count, picturesBefore = picturePaints.count;
            const double start = processCpuMs();
            Access::formActivate(*program.control);
            program.awaitPicture();
            const double used = processCpuMs() - start;
            expectPaint(boxPaints, before, "meFilesAvail");
            expectPaint(picturePaints, picturesBefore, "the display window");
            return used;
        },
        [&] {
            const double found = runCpuMs({"find", "QuotesSupply/", "-type", "f"});
            return found + bareFill(*bare, text, barePaints);
        },
        ours, reference);
    return medians(ours, reference);
}

namespace {

// Ends the process once every watched widget has painted, a picture included: what start-up
// means to the user. The exit skips the tear-down on both sides alike.
class FirstPaints : public QObject {
public:
    FirstPaints(std::vector<QWidget*> widgets, std::function<bool()> pictureReady)
        : waiting_(std::move(widgets)), pictureReady_(std::move(pictureReady)) {
        for (QWidget* w : waiting_)
            w->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            auto* widget = static_cast<QWidget*>(watched);
            if (widget != waiting_.back() || pictureReady_())
                std::erase(waiting_, widget);
            if (waiting_.empty())
                QTimer::singleShot(0, [] {
                    std::fflush(nullptr);
                    std::_Exit(0);
                });
        }
        return false;
    }

private:
    std::vector<QWidget*> waiting_; // the picture's widget last
    std::function<bool()> pictureReady_;
};

// The program as its entry point starts it, in a folder whose supply holds the picture.
int launchProgram(const Inputs& in) {
    if (!QDir::setCurrent(in.start()))
        die("no start folder");
    const std::unique_ptr<TOrvantaF1> control = quietControl(in.target());
    OrvantaF1 = control.get();
    TDisplayF1 display;
    DisplayF1 = &display;
    FirstPaints paints({control.get(), display.imgDisplay()},
                       [&display] { return !display.imgDisplay()->picture().isNull(); });
    control->show();
    return QApplication::exec();
}

// A bare Qt program: two windows, the first with a line of text (any window with words in it
// starts the font database, a third of the program's own start-up here), the second showing
// the same picture in 600 x 477.
int launchBare(const Inputs& in) {
    QLabel first(QStringLiteral("There is a timer running which triggers"));
    first.resize(509, 363);
    const QImage picture(in.start() + QStringLiteral("/QuotesSupply/start.jpg"));
    if (picture.isNull())
        die("cannot load the start picture");
    Prescaled second(picture);
    second.resize(600, 477);
    FirstPaints paints({&first, &second}, [] { return true; });
    first.show();
    second.show();
    return QApplication::exec();
}

} // namespace

int launchChild(const Inputs& in, const char* which) {
    const std::string side = which ? which : "";
    if (side == "program")
        return launchProgram(in);
    if (side == "bare")
        return launchBare(in);
    die("launch: no side " + side);
}

Outcome launch(const Inputs& in) {
    const Case& self = *findCase("launch");
    auto start = [&](const char* side) {
        const std::vector<std::string> command = childCommand(self, in, side);
        const double began = wallMs();
        runCpuMs(command);
        return wallMs() - began;
    };
    std::vector<double> ours, reference;
    interleave(
        runs(), 2, [&] { return start("program"); }, [&] { return start("bare"); }, ours,
        reference);
    return medians(ours, reference);
}

} // namespace bench
