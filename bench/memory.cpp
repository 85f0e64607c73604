// Memory: the peak while pictures rotate, the steady memory of a roll's rotations against a
// bare Qt program showing the same pictures, growth over a long run, and what a huge picture
// leaves behind.
#include "cases.h"
#include "fit.h"
#include "measure.h"
#include "pictureview.h"
#include "program.h"

#include <QImageReader>
#include <QLabel>
#include <QPixmap>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>

namespace bench {
namespace {

double rssMb() {
    return double(procStatus("VmRSS")) / 1024;
}

double peakRssMb() {
    return double(procStatus("VmHWM")) / 1024;
}

// What the shown picture takes decoded whole, at 4 bytes a pixel.
double shownMb(const Program& program) {
    const QSize size = program.display->imgDisplay()->pictureSize();
    return double(size.width()) * size.height() * 4 / (1024 * 1024);
}

// The peak over five more rotations, against the idle program plus two decoded pictures: what
// the display held before it kept only the fit (the shown picture and the one being decoded).
Outcome peakOfFiveRotations(Program& program, double idleMb) {
    resetPeakRss();
    for (int i = 0; i < 5; ++i)
        program.rotate();
    Outcome outcome;
    outcome.ours = peakRssMb();
    outcome.reference = idleMb + 2 * shownMb(program);
    return outcome;
}

constexpr int kSteadyRotations = 30;

// The memory of the moment, in KB, as the child prints it: VmRSS and VmHWM.
std::string memoryNow() {
    return std::to_string(procStatus("VmRSS")) + ' ' + std::to_string(procStatus("VmHWM"));
}

// The bare program's pictures: each read by Qt's reader at the size it is shown, in a label.
std::string showBare(const std::vector<std::string>& files) {
    // The two windows of the bare program of the launch: one with words, one with the picture.
    QLabel words(QStringLiteral("There is a timer running which triggers"));
    words.resize(509, 363);
    QLabel label;
    label.setAlignment(Qt::AlignCenter);
    label.resize(600, 477);
    PaintCount paints(&label);
    words.show();
    label.show();
    settle();
    for (int i = 0; i < kSteadyRotations; ++i) {
        QImageReader reader(QString::fromStdString(files[std::size_t(i) % files.size()]));
        reader.setAutoTransform(false);
        const QSize size = reader.size();
        const orv::FitRect r = orv::fitRect(600, 477, size.width(), size.height());
        reader.setScaledSize(QSize(r.width, r.height));
        const QImage image = reader.read();
        if (image.isNull())
            die("the bare program cannot read " + files[std::size_t(i) % files.size()]);
        const int before = paints.count;
        label.setPixmap(QPixmap::fromImage(image));
        settle();
        expectPaint(paints, before, "the bare label");
    }
    return memoryNow();
}

std::string showOurs(const Inputs& in, const std::vector<std::string>& files) {
    Program program(in.one(), in.target());
    orv::PathList list;
    for (const std::string& file : files)
        list.append(file);
    program.offer(std::move(list));
    for (int i = 0; i < kSteadyRotations; ++i)
        program.rotate();
    return memoryNow();
}

std::vector<std::string> steadyRoll(const Inputs& in, Coding coding) {
    return coding == Coding::Jpeg ? in.roll("jpg") : in.megapixelRoll();
}

} // namespace

// A child of the steady cases: 30 rotations of the roll that `arg` names ("program jpg",
// "bare png", ...), then VmRSS and VmHWM in KB on standard output.
int steadyChild(const Inputs& in, const char* arg) {
    std::istringstream words(arg ? arg : "");
    std::string side, coding;
    words >> side >> coding;
    const std::vector<std::string> files =
        steadyRoll(in, coding == "png" ? Coding::Png : Coding::Jpeg);
    std::string memory;
    if (side == "bare") {
        memory = showBare(files);
    } else if (side == "program") {
        memory = showOurs(in, files);
    } else {
        die("steady: no side " + side);
    }
    std::printf("%s\n", memory.c_str());
    return 0;
}

// Steady VmRSS after a roll's rotations and the peak (VmHWM) on the way, each a fresh process,
// against the bare Qt program.
Outcome steadyMemory(const Inputs& in, Coding coding) {
    const char* key = coding == Coding::Jpeg ? "steady-jpeg" : "steady-png";
    const Case& self = *findCase(key);
    const std::string suffix = coding == Coding::Jpeg ? " jpg" : " png";
    std::vector<double> rss[2], hwm[2];
    auto run = [&](int side) {
        const std::string arg = (side == 0 ? "program" : "bare") + suffix;
        std::istringstream printed(runChild(self, in, arg.c_str()));
        long r = 0, h = 0;
        if (!(printed >> r >> h))
            die(std::string(key) + ": the child printed no memory");
        rss[side].push_back(double(r) / 1024);
        hwm[side].push_back(double(h) / 1024);
        return double(r) / 1024;
    };
    std::vector<double> ours, reference;
    interleave(
        runs(), 1, [&] { return run(0); }, [&] { return run(1); }, ours, reference);
    // The measured runs, after the warm one of each side.
    for (std::vector<double>* samples : {&rss[0], &rss[1], &hwm[0], &hwm[1]})
        samples->erase(samples->begin(), samples->end() - runs());
    std::fprintf(stderr, "%s: VmRSS %s MB against %s; VmHWM %s MB against %s (min/median/max)\n",
                 key, spread(rss[0]).c_str(), spread(rss[1]).c_str(), spread(hwm[0]).c_str(),
                 spread(hwm[1]).c_str());
    Outcome outcome = medians(ours, reference);
    const double oursPeak = median(hwm[0]), barePeak = median(hwm[1]);
    char text[96];
    std::snprintf(text, sizeof text, "VmHWM %.1f vs %.1f MB: %.2fx <= 1.5x", oursPeak, barePeak,
                  oursPeak / barePeak);
    outcome.also.emplace_back(text, oursPeak <= 1.5 * barePeak);
    return outcome;
}

// The peak while one kind of picture rotates.
Outcome peakRss(const Inputs& in, Coding coding) {
    Program program(in.one(), in.target());
    const double idleMb = rssMb();
    program.offer({in.picture(coding == Coding::Jpeg ? "big.jpg" : "big.png")});
    program.rotate();
    return peakOfFiveRotations(program, idleMb);
}

// Both kinds at random, as a supply folder would have them: RSS after the last rotation
// against RSS after the tenth.
Outcome rssGrowth(const Inputs& in) {
    const int rotations = std::max(20, envInt("ORVANTA_BENCH_ROTATIONS", 300));
    Program program(in.one(), in.target());
    program.offer({in.picture("big.jpg"), in.picture("big.png")});
    Outcome outcome;
    for (int i = 1; i <= rotations; ++i) {
        program.rotate();
        if (i == 10)
            outcome.reference = rssMb();
    }
    outcome.ours = rssMb();
    outcome.detail = std::to_string(rotations);
    return outcome;
}

// After one 100-megapixel picture, a run of 1-megapixel ones must not keep its memory: the
// peak from the 21st small picture on is what the program holds for the rest of the day.
Outcome shrinkAfterHuge(const Inputs& in) {
    Program program(in.one(), in.target());
    const double idleMb = rssMb();
    program.offer({in.picture("huge-100.jpg")});
    program.rotate();
    const double hugeMb = rssMb();
    program.offer({in.picture("small-1.jpg"), in.picture("small-2.jpg")});
    for (int i = 0; i < 20; ++i)
        program.rotate();
    Outcome outcome = peakOfFiveRotations(program, idleMb);
    char detail[16];
    std::snprintf(detail, sizeof detail, "%.0f", hugeMb);
    outcome.detail = detail;
    return outcome;
}

} // namespace bench
