// Memory: the peak while pictures rotate, growth over a long run, and what a huge picture
// leaves behind.
#include "cases.h"
#include "measure.h"
#include "pictureview.h"
#include "program.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace bench {
namespace {

double rssMb() {
    return double(procStatus("VmRSS")) / 1024;
}

double peakRssMb() {
    return double(procStatus("VmHWM")) / 1024;
}

// What the shown picture takes decoded.
double shownMb(const Program& program) {
    return double(program.display->imgDisplay()->picture().sizeInBytes()) / (1024 * 1024);
}

// The peak over five more rotations, against the idle program plus two decoded pictures: the
// shown one and the one being decoded (its file is in memory whole meanwhile).
Outcome peakOfFiveRotations(Program& program, double idleMb) {
    resetPeakRss();
    for (int i = 0; i < 5; ++i)
        program.rotate();
    Outcome outcome;
    outcome.ours = peakRssMb();
    outcome.reference = idleMb + 2 * shownMb(program);
    return outcome;
}

} // namespace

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
