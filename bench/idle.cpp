// The idle program at the 3-minute interval: the CPU time and the wake-ups of a stretch in
// which nothing is due.
#include "cases.h"
#include "measure.h"
#include "program.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEventLoop>
#include <QRadioButton>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace bench {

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

} // namespace bench
