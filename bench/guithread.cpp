// The GUI thread: what a rotation costs it, and the longest stretches in which it does not come
// back to its event loop while the program's own timer rotates large pictures.
#include "cases.h"
#include "measure.h"
#include "pictureview.h"
#include "program.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

Outcome guiThreadCpu(const Inputs& in) {
    Program program(in.one(), in.target());
    program.offer({in.picture("big.jpg")});
    for (int i = 0; i < 2; ++i)
        program.rotate();
    std::vector<double> samples;
    for (int i = 0; i < runs(); ++i) {
        const double start = threadCpuMs();
        program.rotate();
        samples.push_back(threadCpuMs() - start);
    }
    Outcome outcome;
    outcome.ours = median(samples);
    return outcome;
}

// The longest stretch in which the GUI thread does not come back to its event loop, while the
// program's own timer rotates 48-megapixel PNGs every 2 seconds: a 1 ms timer on the GUI thread
// and the largest gap between its ticks.
Outcome guiBusy(const Inputs& in) {
    const int seconds = envInt("ORVANTA_BENCH_BUSY_SECONDS", 20);
    Program program(in.one(), in.target(), /*keepTimer=*/true);
    program.offer({in.picture("huge-1.png"), in.picture("huge-2.png")});
    // Pictures shown, counted as changes of the shown picture (a decoder slower than the
    // interval may show an older picture while a newer one waits).
    qint64 lastKey = program.display->imgDisplay()->picture().cacheKey();
    int shown = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, qApp, [&] {
        if (const qint64 key = program.display->imgDisplay()->picture().cacheKey();
            key != lastKey) {
            lastKey = key;
            ++shown;
        }
    });
    watch.start(100);
    QElapsedTimer clock;
    qint64 last = -1, longest = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, qApp, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0)
            longest = std::max(longest, now - last);
        last = now;
    });
    clock.start();
    tick.start(1);
    QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, qApp, &QCoreApplication::quit);
    QApplication::exec();
    // No picture shown at all would make the gap mean nothing.
    if (shown == 0)
        die("no picture was shown while the busy stretches were measured");
    Outcome outcome;
    outcome.ours = double(longest) / 1e6;
    char text[32];
    std::snprintf(text, sizeof text, "(%d shown)", shown);
    outcome.referenceText = text;
    return outcome;
}

} // namespace bench
