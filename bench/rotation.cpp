// Rotations: the CPU that a rotation costs, from the copy to the paint of its picture, against
// `cp` and the reference decoder of the same file.
#include "cases.h"
#include "measure.h"
#include "pictureview.h"
#include "program.h"

#include <cstdio>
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

} // namespace bench
