// The benchmark driver. It makes the benchmark's inputs, and measures the program's own code
// (the windows and the layer exactly as the program links them) side by side with reference
// tools, each case interleaved with its reference so that the load of a shared machine hits
// both alike. bench/run calls it once per case; a case prints one line.
//
// Times are CPU times (user + system, all threads) of this process or of the reference tool's
// process: on a machine whose cores are shared they vary far less than wall-clock times, and
// everything measured here runs on the CPU once the files are in the page cache.
#include "displayu1.h"
#include "measure.h"
#include "orvantau1.h"
#include "picture.h"
#include "pictureview.h"
#include "supplyscan.h"
#include "testsupport.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPainter>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTimer>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace bench;
using Access = TOrvantaF1TestAccess;

namespace {

int envInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

// How many measured runs each side of a case gets.
int runs() {
    return std::max(3, envInt("ORVANTA_BENCH_RUNS", 9));
}

// ---- inputs

// A picture with what makes photographs expensive to compress and decode: soft shapes, fine
// texture and sensor noise. Deterministic, so every run compresses to the same size.
void makePpm(const std::string& path, int width, int height, int noise) {
    std::vector<unsigned char> row(std::size_t(width) * 3);
    std::vector<int> wave(std::size_t(width) + std::size_t(height));
    for (std::size_t i = 0; i < wave.size(); ++i)
        wave[i] = int(60 * std::sin(double(i) / 97.0) + 25 * std::sin(double(i) / 13.0));
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        die("cannot write " + path);
    std::fprintf(out, "P6\n%d %d\n255\n", width, height);
    std::uint32_t state = 2463534242u;
    auto random = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int shape = wave[std::size_t(x)] + wave[std::size_t(y) + std::size_t(width) / 3];
            const int texture = ((x * 7 + y * 3) & 31) - 16 + ((x ^ y) & 15);
            for (int c = 0; c < 3; ++c) {
                const int base = 128 + shape * (c + 1) / 3 + texture * (3 - c) / 2;
                const int grain = noise > 0 ? int(random() % unsigned(2 * noise + 1)) - noise : 0;
                row[std::size_t(x) * 3 + std::size_t(c)] =
                    static_cast<unsigned char>(std::clamp(base + grain, 0, 255));
            }
        }
        std::fwrite(row.data(), 1, row.size(), out);
    }
    if (std::fclose(out) != 0)
        die("cannot write " + path);
}

// `folders` folders of `perFolder` files each. The files of a folder are hard links to one
// copy of `picture`, so a rotation on the tree shows a real picture while the tree costs only
// one file's space per folder (and stays under the file system's limit of links per file).
void makeTree(const std::string& root, int folders, int perFolder, const std::string& picture) {
    std::ifstream in(picture, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty())
        die("cannot read " + picture);
    if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
        die("cannot make " + root);
    char name[64];
    for (int f = 0; f < folders; ++f) {
        std::snprintf(name, sizeof name, "/album-%04d", f);
        const std::string folder = root + name;
        if (::mkdir(folder.c_str(), 0755) != 0)
            die("cannot make " + folder);
        std::string first;
        for (int i = 0; i < perFolder; ++i) {
            std::snprintf(name, sizeof name, "/photo-%06d.jpg", f * perFolder + i);
            const std::string file = folder + name;
            if (i == 0) {
                std::ofstream(file, std::ios::binary) << bytes;
                first = file;
            } else if (::link(first.c_str(), file.c_str()) != 0) {
                die("cannot link " + file + ": " + std::strerror(errno));
            }
        }
    }
}

// ---- measuring

// Runs `ours` and `reference` `n` times each, alternating which goes first, after `warm`
// unmeasured runs of each.
void interleave(int n, int warm, const std::function<double()>& ours,
                const std::function<double()>& reference, std::vector<double>& oursSamples,
                std::vector<double>& referenceSamples) {
    for (int i = 0; i < warm; ++i) {
        ours();
        reference();
    }
    for (int i = 0; i < n; ++i) {
        if (i % 2 == 0) {
            oursSamples.push_back(ours());
            referenceSamples.push_back(reference());
        } else {
            referenceSamples.push_back(reference());
            oursSamples.push_back(ours());
        }
    }
}

// Lets the widgets handle everything that a change queued: layout, update requests, paints.
void settle() {
    for (int i = 0; i < 2; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Counts the paint events of a widget, to make sure a measurement included the paint it is
// meant to include, on both sides.
class PaintCount : public QObject {
public:
    explicit PaintCount(QWidget* widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

void expectPaint(const PaintCount& paints, int before, const char* what) {
    if (paints.count <= before)
        die(std::string(what) + " was not repainted: the measurement would leave out its paint");
}

// The two windows, made and shown as the program's entry point does, in a working folder of
// the benchmark's, with the target in a folder of its own. Returns once the first activation
// has shown a picture.
class Program {
public:
    Program(const QString& folder, const QString& targetFolder, bool keepTimer = false) {
        if (!QDir::setCurrent(folder))
            die("cannot enter " + folder.toStdString());
        control = std::make_unique<TOrvantaF1>();
        OrvantaF1 = control.get();
        display = std::make_unique<TDisplayF1>();
        DisplayF1 = display.get();
        Access::destPath(*control) = targetFolder;
        // The benchmark runs the rotations itself; a tick in the middle of a measurement
        // would add a rotation to it.
        if (!keepTimer)
            control->Timer1->stop();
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
    ~Program() {
        display.reset();
        control.reset();
    }

    QPlainTextEdit* filesAvail() const {
        auto* box = control->findChild<QPlainTextEdit*>(QStringLiteral("meFilesAvail"));
        if (!box)
            die("no meFilesAvail");
        return box;
    }

    // One rotation, until its picture is shown: the copy here, the decode on the decoder's
    // thread, the fit and the paint here again. The wait sleeps in the event loop, so it costs
    // this thread nothing.
    void rotate() {
        if (!control->DoCopyAFile())
            die("a rotation failed to copy its picture");
        awaitPicture();
    }

    void awaitPicture() {
        if (display->loading()) {
            QEventLoop loop;
            bool shown = false;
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

    std::unique_ptr<TOrvantaF1> control;
    std::unique_ptr<TDisplayF1> display;
};

// The text that the file list holds after a scan that found `entries`: the reference fill
// gets it ready-made.
QString listText(const orv::PathList& entries) {
    return QString::fromUtf8(entries.text().data(), qsizetype(entries.text().size()));
}

// A file list of the given entries, as a scan that found them would give it.
orv::PathList pathList(std::initializer_list<std::string_view> entries) {
    orv::PathList list;
    for (std::string_view entry : entries)
        list.append(entry);
    return list;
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

struct Folders {
    QString work;
    QString tree() const { return work + QStringLiteral("/tree"); }
    QString one() const { return work + QStringLiteral("/one"); }
    QString target() const { return work + QStringLiteral("/target/"); }
    QString picture(const char* name) const {
        return work + QLatin1Char('/') + QLatin1String(name);
    }
};

// ---- the cases

void caseScan(const Folders& f, const std::string& scanTool) {
    QDir::setCurrent(f.tree());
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
    printRatio("supply scan, 100000 files", ours, reference, "ms", 1.3);
}

void caseFill(const Folders& f) {
    Program program(f.tree(), f.target());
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
            Access::showFileList(*program.control, std::move(list));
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
    printRatio("fill meFilesAvail, " + std::to_string(entries.size()) + " lines", ours, reference,
               "ms", 1.2);
}

void caseActivation(const Folders& f) {
    Program program(f.tree(), f.target());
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
    printRatio("activation: scan + fill + rotation", ours, reference, "ms", 1.5);
}

// Reads and writes a buffer larger than the processor's caches, so that what comes next finds
// none of its data there.
void evictCaches() {
    static std::vector<char> junk(std::size_t(96) << 20);
    for (std::size_t i = 0; i < junk.size(); i += 64)
        ++junk[i];
}

void casePick(const Folders& f) {
    Program program(f.tree(), f.target());
    const orv::PathList entries = orv::scanSupply("QuotesSupply/");
    if (entries.size() < 10)
        die("the supply tree holds fewer than 10 files");
    orv::PathList first10;
    for (std::size_t i = 0; i < 10; ++i)
        first10.append(entries[i]);
    TOrvantaF1 small;
    small.Timer1->stop();
    Access::showFileList(small, first10);

    // The program picks once every few seconds at most, with other work in between: a pick
    // meets cold caches. Each pick is timed alone (wall clock: CPU clocks are too coarse
    // for one pick), and a run reports the median of its picks.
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
        runs(), 1, [&] { return coldPicks(*program.control); }, [&] { return coldPicks(small); },
        ours, reference);
    printRatio("pick, 100000 vs 10 lines, cold caches", ours, reference, "us", 3, 2);

    // The same picks back to back: the 10-line list then sits in the fastest cache while the
    // 100000 entries cannot, so this shows the memory hierarchy as much as the pick.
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
    ours.clear();
    reference.clear();
    interleave(
        runs(), 1, [&] { return hotPicks(*program.control); }, [&] { return hotPicks(small); },
        ours, reference);
    printRatio("pick, 100000 vs 10 lines, back to back", ours, reference, "us", 3, 3);
}

void caseRotation(const Folders& f, bool jpeg) {
    Program program(f.one(), f.target());
    const QString source = f.picture(jpeg ? "big.jpg" : "big.png");
    Access::showFileList(*program.control, pathList({source.toStdString()}));
    PictureView* view = program.display->imgDisplay();
    PaintCount paints(view);
    const std::string src = source.toStdString();
    const std::string copy = (f.target() + QStringLiteral("reference-copy")).toStdString();

    std::vector<double> ours, reference;
    interleave(
        runs(), 2,
        [&] {
            const int before = paints.count;
            const double start = processCpuMs();
            program.rotate();
            settle();
            const double used = processCpuMs() - start;
            expectPaint(paints, before, "the display window");
            return used;
        },
        [&] {
            const double copied = runCpuMs({"cp", src, copy});
            return copied + (jpeg ? runCpuMs({"djpeg", "-outfile", "/dev/null", src})
                                  : runCpuMs({"pngtopnm", src}));
        },
        ours, reference);
    const QSize size = view->picture().size();
    char name[96];
    std::snprintf(name, sizeof name, "rotation CPU, %.0f MP %s", size.width() * size.height() / 1e6,
                  jpeg ? "JPEG" : "PNG");
    printRatio(name, ours, reference, "ms", 1.25);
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

void caseRepaint(const Folders& f) {
    Program program(f.one(), f.target());
    Access::showFileList(*program.control, pathList({f.picture("big.jpg").toStdString()}));
    program.rotate();
    settle();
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
    printRatio("repaint, 4000x3000 shown in 600x477", ours, reference, "us", 2, 0);
}

void caseIdle(const Folders& f, const char* readyFile) {
    const int seconds = envInt("ORVANTA_BENCH_IDLE_SECONDS", 30);
    Program program(f.one(), f.target(), /*keepTimer=*/true);
    auto* threeMinutes = program.control->findChild<QRadioButton*>(QStringLiteral("RadioButton2"));
    if (!threeMinutes)
        die("no RadioButton2");
    threeMinutes->click();
    settle();
    if (!program.control->Timer1->isActive() || program.control->Timer1->interval() != kMsFor3Min)
        die("the 3-minute interval is not running");
    if (readyFile)
        std::ofstream(readyFile) << "ready\n";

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
    const long expected = 1 + seconds * 1000L / kMsFor3Min;
    char ours[64], budget[64], name[64];
    std::snprintf(ours, sizeof ours, "%.1f ms, %d wake", cpu, sleeps);
    std::snprintf(budget, sizeof budget, "< 50 ms, <= %ld wake", expected);
    std::snprintf(name, sizeof name, "idle %d s, 3-minute interval", seconds);
    char reference[64];
    std::snprintf(reference, sizeof reference, "(%ld ctx sw)", switches);
    print({name, ours, reference, "-", budget, cpu < 50 && sleeps <= expected});
}

void caseMemory(const Folders& f) {
    const int rotations = std::max(20, envInt("ORVANTA_BENCH_ROTATIONS", 300));
    Program program(f.one(), f.target());
    const double idleMb = double(procStatus("VmRSS")) / 1024;
    const std::string jpeg = f.picture("big.jpg").toStdString();
    const std::string png = f.picture("big.png").toStdString();

    // The peak while one kind of picture rotates: the shown picture and the one being decoded
    // are both held, and the file being decoded is in memory whole.
    auto peak = [&](const std::string& picture, const char* name) {
        Access::showFileList(*program.control, pathList({picture}));
        program.rotate();
        settle();
        resetPeakRss();
        for (int i = 0; i < 5; ++i) {
            program.rotate();
            settle();
        }
        const double peakMb = double(procStatus("VmHWM")) / 1024;
        const double decodedMb =
            double(program.display->imgDisplay()->picture().sizeInBytes()) / (1024 * 1024);
        const double allowedMb = idleMb + 2 * decodedMb;
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%.2f", peakMb / allowedMb);
        print({std::string("peak RSS, rotating 12 MP ") + name, fixed(peakMb, "MB"),
               fixed(allowedMb, "MB"), ratio, "ratio <= 1.15 (idle+2x)",
               peakMb / allowedMb <= 1.15});
    };
    peak(jpeg, "JPEGs");
    peak(png, "PNGs");

    // Growth: both kinds at random, as a supply folder would have them.
    Access::showFileList(*program.control, pathList({jpeg, png}));
    double tenthMb = 0;
    for (int i = 1; i <= rotations; ++i) {
        program.rotate();
        settle();
        if (i == 10)
            tenthMb = double(procStatus("VmRSS")) / 1024;
    }
    const double lastMb = double(procStatus("VmRSS")) / 1024;
    char growth[32];
    std::snprintf(growth, sizeof growth, "%+.1f MB", lastMb - tenthMb);
    print({"RSS after " + std::to_string(rotations) + " rotations vs 10", fixed(lastMb, "MB"),
           fixed(tenthMb, "MB"), growth, "grows < 5 MB", lastMb - tenthMb < 5});
}

// ---- a camera roll, and the GUI thread while pictures decode

// The camera roll's pictures, each of another size than the one before it: "roll-1.jpg" ...
std::vector<std::string> rollFiles(const Folders& f, const char* extension) {
    std::vector<std::string> files;
    for (int i = 1; i <= 4; ++i)
        files.push_back(
            (f.work + QStringLiteral("/roll-%1.%2").arg(i).arg(QLatin1String(extension)))
                .toStdString());
    return files;
}

void caseRoll(const Folders& f, bool jpeg) {
    Program program(f.one(), f.target());
    const std::vector<std::string> files = rollFiles(f, jpeg ? "jpg" : "png");
    PictureView* view = program.display->imgDisplay();
    PaintCount paints(view);
    const std::string copy = (f.target() + QStringLiteral("reference-copy")).toStdString();
    std::size_t ours = 0, theirs = 0; // the next picture of each side

    std::vector<double> oursSamples, referenceSamples;
    interleave(
        runs() * 2, 4,
        [&] {
            // The list holds the next picture only, so every rotation changes the size; the
            // list is filled outside the measurement.
            const QSize before = view->picture().size();
            Access::showFileList(*program.control, pathList({files[ours++ % files.size()]}));
            settle();
            const int painted = paints.count;
            const double start = processCpuMs();
            program.rotate();
            const double used = processCpuMs() - start;
            expectPaint(paints, painted, "the display window");
            if (view->picture().size() == before)
                die("a rotation over the camera roll kept the size of the picture before");
            return used;
        },
        [&] {
            const std::string& src = files[theirs++ % files.size()];
            const double copied = runCpuMs({"cp", src, copy});
            return copied + (jpeg ? runCpuMs({"djpeg", "-outfile", "/dev/null", src})
                                  : runCpuMs({"pngtopnm", src}));
        },
        oursSamples, referenceSamples);
    printRatio(std::string("rotation CPU, camera roll of 4 ") + (jpeg ? "JPEGs" : "PNGs"),
               oursSamples, referenceSamples, "ms", 1.1);
}

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void caseGuiThread(const Folders& f) {
    Program program(f.one(), f.target());
    Access::showFileList(*program.control, pathList({f.picture("big.jpg").toStdString()}));
    for (int i = 0; i < 2; ++i)
        program.rotate();
    std::vector<double> samples;
    for (int i = 0; i < runs(); ++i) {
        const double start = threadCpuMs();
        program.rotate();
        samples.push_back(threadCpuMs() - start);
    }
    const double used = median(samples);
    print({"GUI-thread CPU per rotation, 12 MP JPEG", fixed(used, "ms"), "-", "-", "<= 10 ms",
           used <= 10});
}

// The longest stretch in which the GUI thread does not come back to its event loop, while the
// program's own timer rotates 48-megapixel PNGs every 2 seconds: a 1 ms timer on the GUI thread
// and the largest gap between its ticks.
void caseBusy(const Folders& f) {
    const int seconds = envInt("ORVANTA_BENCH_BUSY_SECONDS", 20);
    Program program(f.one(), f.target(), /*keepTimer=*/true);
    Access::showFileList(*program.control, pathList({f.picture("huge-1.png").toStdString(),
                                                     f.picture("huge-2.png").toStdString()}));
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
    const double ms = double(longest) / 1e6;
    char name[80];
    std::snprintf(name, sizeof name, "GUI busy in one go, 48 MP PNGs every 2 s");
    char reference[32];
    std::snprintf(reference, sizeof reference, "(%d shown)", shown);
    // No picture shown at all would make the gap mean nothing.
    print({name, fixed(ms, "ms"), reference, "-", "<= 50 ms", ms <= 50 && shown > 0});
}

// ---- start-up: two processes of this program, launched alike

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
int launchProgram(const Folders& f) {
    if (!QDir::setCurrent(f.work + QStringLiteral("/start")))
        die("no start folder");
    TOrvantaF1 control;
    OrvantaF1 = &control;
    TDisplayF1 display;
    DisplayF1 = &display;
    Access::destPath(control) = f.target();
    FirstPaints paints({&control, display.imgDisplay()},
                       [&display] { return !display.imgDisplay()->picture().isNull(); });
    control.show();
    return QApplication::exec();
}

// A bare Qt program: two windows, the second showing the same picture in 600 x 477.
int launchBare(const Folders& f) {
    QWidget first;
    first.resize(509, 363);
    const QImage picture(f.work + QStringLiteral("/start/QuotesSupply/start.jpg"));
    if (picture.isNull())
        die("cannot load the start picture");
    Prescaled second(picture);
    second.resize(600, 477);
    FirstPaints paints({&first, &second}, [] { return true; });
    first.show();
    second.show();
    return QApplication::exec();
}

void caseStartup(const Folders& f, const std::string& self) {
    auto launch = [&](const char* which) {
        const auto start = std::chrono::steady_clock::now();
        runCpuMs({self, which, f.work.toStdString()});
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    };
    std::vector<double> ours, reference;
    interleave(
        runs(), 2, [&] { return launch("launch"); }, [&] { return launch("bare"); }, ours,
        reference);
    printRatio("launch to both windows and the picture", ours, reference, "ms", 1.3);
}

// After one 100-megapixel picture, a run of 1-megapixel ones must not keep its memory.
void caseShrink(const Folders& f) {
    Program program(f.one(), f.target());
    const double idleMb = double(procStatus("VmRSS")) / 1024;
    Access::showFileList(*program.control, pathList({f.picture("huge-100.jpg").toStdString()}));
    program.rotate();
    const double hugeMb = double(procStatus("VmRSS")) / 1024;
    Access::showFileList(*program.control, pathList({f.picture("small-1.jpg").toStdString(),
                                                     f.picture("small-2.jpg").toStdString()}));
    for (int i = 0; i < 20; ++i)
        program.rotate();
    // The peak from here on: what the program holds for the rest of the day.
    resetPeakRss();
    for (int i = 0; i < 5; ++i)
        program.rotate();
    const double peakMb = double(procStatus("VmHWM")) / 1024;
    const double decodedMb =
        double(program.display->imgDisplay()->picture().sizeInBytes()) / (1024 * 1024);
    const double allowedMb = idleMb + 2 * decodedMb;
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f", peakMb / allowedMb);
    char name[80];
    std::snprintf(name, sizeof name, "peak RSS, 1 MP after 100 MP (%.0f MB)", hugeMb);
    print({name, fixed(peakMb, "MB"), fixed(allowedMb, "MB"), ratio, "ratio <= 1.2 (idle+2x)",
           peakMb / allowedMb <= 1.2});
}

// Qt's warnings about what the offscreen platform cannot do (raise a window, ...) are noise in
// the benchmark's table; anything worse still goes to standard error.
void quietWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(message));
}

int usage() {
    std::fprintf(stderr,
                 "usage: orvanta_bench ppm FILE WIDTH HEIGHT NOISE\n"
                 "       orvanta_bench tree ROOT FOLDERS FILES_PER_FOLDER PICTURE\n"
                 "       orvanta_bench CASE WORK [SCAN_TOOL | READY_FILE]\n"
                 "CASE: scan fill activation pick jpeg png repaint idle memory roll-jpeg\n"
                 "      roll-png gui-thread busy startup shrink (launch, bare: one start)\n");
    return 2;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc < 3)
        return usage();
    const std::string mode = argv[1];
    if (mode == "ppm" && argc == 6) {
        makePpm(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
        return 0;
    }
    if (mode == "tree" && argc == 6) {
        makeTree(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
        return 0;
    }

    // The windows as the program makes them: it scales them itself, without Qt's scaling.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(quietWarnings);
    QApplication app(argc, argv);
    const Folders folders{QString::fromLocal8Bit(argv[2])};
    const char* extra = argc > 3 ? argv[3] : nullptr;

    if (mode == "scan" && extra)
        caseScan(folders, extra);
    else if (mode == "fill")
        caseFill(folders);
    else if (mode == "activation")
        caseActivation(folders);
    else if (mode == "pick")
        casePick(folders);
    else if (mode == "jpeg" || mode == "png")
        caseRotation(folders, mode == "jpeg");
    else if (mode == "repaint")
        caseRepaint(folders);
    else if (mode == "idle")
        caseIdle(folders, extra);
    else if (mode == "memory")
        caseMemory(folders);
    else if (mode == "roll-jpeg" || mode == "roll-png")
        caseRoll(folders, mode == "roll-jpeg");
    else if (mode == "gui-thread")
        caseGuiThread(folders);
    else if (mode == "busy")
        caseBusy(folders);
    else if (mode == "startup")
        caseStartup(folders, QCoreApplication::applicationFilePath().toStdString());
    else if (mode == "launch")
        return launchProgram(folders);
    else if (mode == "bare")
        return launchBare(folders);
    else if (mode == "shrink")
        caseShrink(folders);
    else
        return usage();
    return 0;
}
