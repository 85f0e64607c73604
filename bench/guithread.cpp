// The GUI thread: what a rotation costs it, and the longest stretches in which it does not come
// back to its event loop while the program's own timer rotates large pictures.
#include "cases.h"
#include "fixedpaths.h"
#include "measure.h"
#include "pictureview.h"
#include "program.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace bench {
namespace {

// Program runs of 20 s each for the ratio of the largest pictures' stretches.
constexpr int kBusyRounds = 5;

double fileMb(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        die("cannot find " + path);
    return double(st.st_size) / 1e6;
}

std::string megabytes(double mb) {
    char text[16];
    std::snprintf(text, sizeof text, "%.0f", mb);
    return text;
}

struct Busy {
    double longestMs = 0;            // the longest stretch, wall clock
    std::vector<double> referenceMs; // the reference's runs
};

// Lets the program's own timer rotate `pictures` every 2 seconds for ORVANTA_BENCH_BUSY_SECONDS
// and measures the longest stretch in which the GUI thread does not come back to its event
// loop: a 1 ms timer on that thread, and the largest gap between its ticks. `reference` runs on
// the same thread halfway between two rotations, given the picture that the rotation before
// copied; its own stretch is left out of the gaps.
Busy watchBusy(const Inputs& in, const std::vector<std::string>& pictures,
               const std::function<double(const std::string& copied)>& reference) {
    const int seconds = envInt("ORVANTA_BENCH_BUSY_SECONDS", 20);
    Program program(in.one(), in.target(), /*keepTimer=*/true);
    orv::PathList list;
    for (const std::string& picture : pictures)
        list.append(picture);
    program.offer(std::move(list));
    Busy busy;
    int shown = 0;

    // Pictures shown, counted as changes of the shown picture (a decoder slower than the
    // interval may show an older picture while a newer one waits).
    qint64 lastKey = program.display->imgDisplay()->picture().cacheKey();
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

    // Connected after the control window's own handler, so this runs once its rotation has
    // copied: the target then holds the picture that the reference copies too.
    const std::string target = in.target().toStdString() + orv::kTargetName;
    QObject::connect(program.control->Timer1, &QTimer::timeout, qApp, [&] {
        const double copiedMb = fileMb(target);
        const auto same = std::find_if(pictures.begin(), pictures.end(),
                                       [&](const auto& p) { return fileMb(p) == copiedMb; });
        if (same == pictures.end())
            die("the target is none of the rotated pictures");
        QTimer::singleShot(program.control->Timer1->interval() / 2, Qt::PreciseTimer, qApp,
                           [&, picture = *same] {
                               busy.referenceMs.push_back(reference(picture));
                               last = -1;
                           });
    });

    clock.start();
    tick.start(1);
    QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, qApp, &QCoreApplication::quit);
    QApplication::exec();
    busy.longestMs = double(longest) / 1e6;
    // No picture shown at all would make the gaps mean nothing.
    if (shown == 0)
        die("no picture was shown while the busy stretches were measured");
    return busy;
}

// What the rotation's copy comes down to: the file's bytes copied in the kernel to a new file
// beside the target, renamed over an older copy. Wall-clock milliseconds.
double bareCopy(const std::string& source, const std::string& folder) {
    const std::string temporary = folder + ".bare-copy", copy = folder + "bare-copy";
    const double start = wallMs();
    const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (from < 0 || to < 0)
        die("cannot open " + source + " or " + temporary + ": " + std::strerror(errno));
    struct stat st;
    if (::fstat(from, &st) != 0)
        die("cannot stat " + source);
    for (off_t left = st.st_size; left > 0;) {
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, std::size_t(left), 0);
        if (copied <= 0)
            die("copy_file_range failed on " + source + ": " + std::strerror(errno));
        left -= copied;
    }
    ::close(from);
    if (::close(to) != 0 || ::rename(temporary.c_str(), copy.c_str()) != 0)
        die("cannot finish the bare copy of " + source);
    return wallMs() - start;
}

// The longest stretch while `pictures` rotate, and the longest bare copy of the same pictures
// done halfway between the rotations, over `rounds` runs of the program. One round gives each
// side's longest; several give the median of those, since a single stall of the file system
// (a journal commit, writeback of an earlier case's files) would otherwise decide the ratio.
Outcome busyAgainstBareCopies(const Inputs& in, const std::vector<std::string>& pictures,
                              int rounds) {
    const std::string folder = in.target().toStdString();
    std::vector<double> ours, reference;
    for (int round = 0; round < rounds; ++round) {
        const Busy busy = watchBusy(
            in, pictures, [&](const std::string& copied) { return bareCopy(copied, folder); });
        if (busy.referenceMs.empty())
            die("no bare copy ran beside the rotations");
        ours.push_back(busy.longestMs);
        reference.push_back(*std::max_element(busy.referenceMs.begin(), busy.referenceMs.end()));
    }
    return medians(ours, reference);
}

} // namespace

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

// Every camera JPEG and most PNGs: the camera roll in both formats. The same copies done bare
// beside them show what the file system alone takes.
Outcome guiBusyUpTo30Mb(const Inputs& in) {
    std::vector<std::string> pictures = in.roll("jpg");
    for (const std::string& png : in.roll("png"))
        pictures.push_back(png);
    double largestMb = 0;
    for (const std::string& picture : pictures)
        largestMb = std::max(largestMb, fileMb(picture));
    if (largestMb > 30)
        die("the camera roll holds a picture of over 30 MB");
    // "Never more than 50 ms": the longest stretch of one round, outliers included.
    Outcome outcome = busyAgainstBareCopies(in, pictures, 1);
    outcome.detail = megabytes(largestMb);
    return outcome;
}

// Pictures too large to copy within 50 ms: the GUI thread's longest stretch against the longest
// of the same copies done bare, side by side.
Outcome guiBusy100Mb(const Inputs& in) {
    const std::vector<std::string> pictures{in.picture("huge-1.png"), in.picture("huge-2.png")};
    Outcome outcome = busyAgainstBareCopies(in, pictures, kBusyRounds);
    outcome.detail = megabytes(std::min(fileMb(pictures[0]), fileMb(pictures[1])));
    return outcome;
}

} // namespace bench
