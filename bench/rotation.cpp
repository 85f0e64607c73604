// Rotations: the CPU that a rotation costs, from the copy to the paint of its picture, against
// `cp` and the reference decoder of the same file.
#include "cases.h"
#include "measure.h"
#include "picturememory.h"
#include "pictureview.h"
#include "program.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace bench {
namespace {

std::string referenceCopy(const Inputs& in) {
    return (in.target() + QStringLiteral("reference-copy")).toStdString();
}

// What a rotation does, done by the reference tools: `cp`, then the decoder of the format,
// writing what it decoded nowhere.
double copyAndDecode(const Inputs& in, const std::string& picture, Coding coding) {
    const double copied = runCpuMs({"cp", picture, referenceCopy(in)});
    return copied + (coding == Coding::Jpeg ? runCpuMs({"djpeg", "-outfile", "/dev/null", picture})
                                            : runCpuMs({"pngtopnm", picture}));
}

// One rotation onto `picture` (the file list holds it alone; it is filled outside the
// measurement), in CPU milliseconds of the whole process: the decoder's thread included.
double timedRotation(Program& program, const std::string& picture) {
    PictureView* view = program.display->imgDisplay();
    const QSize before = view->picture().size();
    program.offer({picture});
    settle();
    PaintCount paints(view);
    const double start = processCpuMs();
    program.rotate();
    const double used = processCpuMs() - start;
    expectPaint(paints, 0, "the display window");
    if (view->picture().size() == before)
        die("a rotation onto " + picture + " kept the size of the picture before");
    return used;
}

// The pictures of the first rotations after start: the camera roll from its first picture on.
constexpr int kFirstRotations = 6;

std::string firstRotationPicture(const Inputs& in, int i) {
    const std::vector<std::string> roll = in.roll("jpg");
    return roll[std::size_t(i) % roll.size()];
}

// The CPU milliseconds of each of the first rotations of a fresh program.
std::vector<double> firstRotations(const Inputs& in) {
    const std::string out = runChild(*findCase("first-six"), in, nullptr);
    std::istringstream figures(out);
    std::vector<double> used;
    for (double ms = 0; figures >> ms;)
        used.push_back(ms);
    if (used.size() != kFirstRotations)
        die("the first rotations' process printed \"" + out + "\"");
    return used;
}

} // namespace

Outcome rotationCpu(const Inputs& in, Coding coding) {
    Program program(in.one(), in.target());
    const std::string source = in.picture(coding == Coding::Jpeg ? "big.jpg" : "big.png");
    program.offer({source});
    PictureView* view = program.display->imgDisplay();
    PaintCount paints(view);

    std::vector<double> ours, reference;
    interleave(
        runs(), 2,
        [&] {
            const int before = paints.count;
            const double start = processCpuMs();
            program.rotate();
            const double used = processCpuMs() - start;
            expectPaint(paints, before, "the display window");
            return used;
        },
        [&] { return copyAndDecode(in, source, coding); }, ours, reference);
    Outcome outcome = medians(ours, reference);
    const QSize size = view->picture().size();
    char megapixels[16];
    std::snprintf(megapixels, sizeof megapixels, "%.0f", size.width() * size.height() / 1e6);
    outcome.detail = megapixels;
    return outcome;
}

Outcome rollRotationCpu(const Inputs& in, Coding coding) {
    Program program(in.one(), in.target());
    const std::vector<std::string> files = in.roll(coding == Coding::Jpeg ? "jpg" : "png");
    std::size_t ours = 0, theirs = 0; // the next picture of each side
    std::vector<double> oursSamples, referenceSamples;
    interleave(
        runs() * 2, 4, [&] { return timedRotation(program, files[ours++ % files.size()]); },
        [&] { return copyAndDecode(in, files[theirs++ % files.size()], coding); }, oursSamples,
        referenceSamples);
    return medians(oursSamples, referenceSamples);
}

// A fresh process of the program's, as it starts: freed pictures go back to the system, its
// windows are made, the display window is shown as the first activation shows it, then the
// first rotations over the camera roll are timed one by one. Each first touch is in them: the
// decoder's plugin, its first picture memory, the first fit and paint.
int firstRotationsChild(const Inputs& in, const char*) {
    orv::returnFreedPicturesToSystem();
    Program program(in.one(), in.target(), /*keepTimer=*/false, /*show=*/false);
    program.display->makeVisible();
    settle();
    for (int i = 0; i < kFirstRotations; ++i)
        std::printf("%.3f\n", timedRotation(program, firstRotationPicture(in, i)));
    std::fflush(stdout);
    std::_Exit(0);
}

Outcome firstRotationsFromStart(const Inputs& in) {
    std::vector<double> ours, reference;
    interleave(
        runs(), 1,
        [&] {
            double sum = 0;
            for (double ms : firstRotations(in))
                sum += ms;
            return sum;
        },
        [&] {
            double sum = 0;
            for (int i = 0; i < kFirstRotations; ++i)
                sum += copyAndDecode(in, firstRotationPicture(in, i), Coding::Jpeg);
            return sum;
        },
        ours, reference);
    return medians(ours, reference);
}

Outcome firstRotationAlone(const Inputs& in) {
    std::vector<double> ours, reference;
    interleave(
        runs(), 1, [&] { return firstRotations(in).front(); },
        [&] { return copyAndDecode(in, firstRotationPicture(in, 0), Coding::Jpeg); }, ours,
        reference);
    return medians(ours, reference);
}

} // namespace bench
