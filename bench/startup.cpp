// Start-up and the windows: the supply scan, the file list, the activation, the pick, the
// repaint, the idle program and the launch.
#include "cases.h"
#include "measure.h"
#include "pictureview.h"
#include "program.h"
#include "supplyscan.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTimer>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <utility>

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

// What the display window's repaint is measured against: a widget that only draws a picture
// that was scaled beforehand.
class Prescaled : public QWidget {
public:
    explicit Prescaled(QImage picture) : picture_(std::move(picture)) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.drawImage(0, 0, picture_);
    }

private:
    QImage picture_;
};

// Reads and writes a buffer larger than the processor's caches, so that what comes next finds
// none of its data there.
void evictCaches() {
    static std::vector<char> junk(std::size_t(96) << 20);
    for (std::size_t i = 0; i < junk.size(); i += 64)
        ++junk[i];
}

// The tree's file list in the program, and the same list's first 10 entries in a control
// window of its own, for the picks.
struct PickLists {
    explicit PickLists(const Inputs& in)
        : program(in.tree(), in.target()), small(quietControl(in.target())) {
        const orv::PathList entries = orv::scanSupply("QuotesSupply/");
        if (entries.size() < 10)
            die("the supply tree holds fewer than 10 files");
        count = entries.size();
        orv::PathList first10;
        for (std::size_t i = 0; i < 10; ++i)
            first10.append(entries[i]);
        small->Timer1->stop();
        Access::showFileList(*small, first10);
    }
    Program program;
    std::unique_ptr<TOrvantaF1> small;
    std::size_t count = 0;
};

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
        [&] {
            const int before = barePaints.count;
            const double start = processCpuMs();
            bare->setPlainText(text);
            settle();
            const double used = processCpuMs() - start;
            expectPaint(barePaints, before, "the bare QPlainTextEdit");
            return used;
        },
        ours, reference);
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
            const int before = barePaints.count;
            const double start = processCpuMs();
            bare->setPlainText(text);
            settle();
            const double used = processCpuMs() - start;
            expectPaint(barePaints, before, "the bare QPlainTextEdit");
            return found + used;
        },
        ours, reference);
    return medians(ours, reference);
}

// The program picks once every few seconds at most, with other work in between: a pick meets
// cold caches. Each pick is timed alone (wall clock: CPU clocks are too coarse for one pick),
// and a run reports the median of its picks. The budget is absolute: a pick once every 2
// seconds may cost up to 100 us with 100,000 entries, whatever the 10-line pick takes.
Outcome pickCold(const Inputs& in) {
    PickLists lists(in);
    constexpr int kColdPicks = 41;
    auto coldPicks = [](TOrvantaF1& window) {
        std::vector<double> times;
        for (int i = 0; i < kColdPicks; ++i) {
            evictCaches();
            const auto start = std::chrono::steady_clock::now();
            const QString entry = Access::pickSource(window);
            const auto end = std::chrono::steady_clock::now();
            if (entry.isEmpty())
                die("a pick found no entry");
            times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
        return median(times);
    };
    std::vector<double> ours, reference;
    interleave(
        runs(), 1, [&] { return coldPicks(*lists.program.control); },
        [&] { return coldPicks(*lists.small); }, ours, reference);
    Outcome outcome = medians(ours, reference);
    outcome.detail = std::to_string(lists.count);
    return outcome;
}

// The same picks back to back: the 10-line list then sits in the fastest cache while the
// 100,000 entries cannot, so this shows the memory hierarchy as much as the pick.
Outcome pickBackToBack(const Inputs& in) {
    PickLists lists(in);
    constexpr int kHotPicks = 20000;
    auto hotPicks = [](TOrvantaF1& window) {
        qsizetype seen = 0;
        const double start = processCpuMs();
        for (int i = 0; i < kHotPicks; ++i)
            seen += Access::pickSource(window).size();
        const double used = processCpuMs() - start;
        if (seen == 0)
            die("the picks found no entries");
        return used * 1000 / kHotPicks;
    };
    std::vector<double> ours, reference;
    interleave(
        runs(), 1, [&] { return hotPicks(*lists.program.control); },
        [&] { return hotPicks(*lists.small); }, ours, reference);
    Outcome outcome = medians(ours, reference);
    outcome.detail = std::to_string(lists.count);
    return outcome;
}

Outcome repaint(const Inputs& in) {
    Program program(in.one(), in.target());
    program.offer({in.picture("big.jpg")});
    program.rotate();
    PictureView* view = program.display->imgDisplay();
    if (view->size() != QSize(600, 477) || view->picture().size() != QSize(4000, 3000))
        die("the display window does not show the 4000 x 3000 picture in 600 x 477");

    Prescaled bare(view->picture().scaled(600, 477, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    bare.setAttribute(Qt::WA_ShowWithoutActivating);
    bare.resize(600, 477);
    bare.show();
    settle();
    PaintCount viewPaints(view), barePaints(&bare);

    constexpr int kPaints = 200;
    auto repaints = [](QWidget& window, const PaintCount& paints) {
        const int before = paints.count;
        const double start = processCpuMs();
        for (int i = 0; i < kPaints; ++i)
            window.repaint();
        const double used = processCpuMs() - start;
        if (paints.count < before + kPaints)
            die("a repaint did not paint");
        return used * 1000 / kPaints;
    };
    std::vector<double> ours, reference;
    interleave(
        runs(), 1, [&] { return repaints(*program.display, viewPaints); },
        [&] { return repaints(bare, barePaints); }, ours, reference);
    return medians(ours, reference);
}

Outcome idle(const Inputs& in) {
    constexpr int kStartupHousekeepingMs = 32000;
    const int seconds = envInt("ORVANTA_BENCH_IDLE_SECONDS", 30);
    Program program(in.one(), in.target(), /*keepTimer=*/true);
    auto* threeMinutes = program.control->findChild<QRadioButton*>(QStringLiteral("RadioButton2"));
    if (!threeMinutes)
        die("no RadioButton2");
    threeMinutes->click();
    settle();
    if (!program.control->Timer1->isActive() || program.control->Timer1->interval() != kMsFor3Min)
        die("the 3-minute interval is not running");
    std::ofstream(in.readyFile("idle")) << "ready\n";
    // Qt trims its pixmap cache once, about 30 s after the first paint put the style's pixmaps
    // there (a coarse timer, so give or take a second), and then sleeps: start-up work that a
    // window from 0 to 30 s would catch or miss by a few milliseconds. The idle time is
    // counted from after it.
    // A loop of its own, since quitting the application's would close the windows; a timer of
    // its own, since a single-shot one is deleted later, by a posted event in the idle time.
    QEventLoop housekeeping;
    QTimer housekept;
    housekept.setSingleShot(true);
    housekept.setTimerType(Qt::PreciseTimer);
    QObject::connect(&housekept, &QTimer::timeout, &housekeeping, &QEventLoop::quit);
    housekept.start(kStartupHousekeepingMs);
    housekeeping.exec();
    settle(); // takes up the wake-up that ended that loop

    // The event loop's sleeps, counted where it goes to sleep: each one ends in a wake-up.
    int sleeps = 0;
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     qApp, [&sleeps] { ++sleeps; });
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, qApp, &QCoreApplication::quit);
    QApplication::exec();
    getrusage(RUSAGE_SELF, &after);

    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    const double cpu =
        ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime);
    // The loop sleeps once and is woken once, by the timer that ends the idle time; the
    // rotation timer has no tick due within it. The process's voluntary context switches
    // (all threads) are shown too: the kernel counts a wait for a page of a library as one.
    const long switches = after.ru_nvcsw - before.ru_nvcsw;
    const long expected = 1 + (kStartupHousekeepingMs + seconds * 1000L) / kMsFor3Min;
    char text[64];
    Outcome outcome;
    outcome.ours = cpu;
    outcome.detail = std::to_string(seconds);
    std::snprintf(text, sizeof text, "%.1f ms, %d wake", cpu, sleeps);
    outcome.oursText = text;
    std::snprintf(text, sizeof text, "(%ld ctx sw)", switches);
    outcome.referenceText = text;
    outcome.also.emplace_back("<= " + std::to_string(expected) + " wake", sleeps <= expected);
    return outcome;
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
