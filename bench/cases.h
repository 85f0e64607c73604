#pragma once

// The benchmark's cases. Each is one row of the table in cases.cpp (its name, unit, what it is
// measured against, its budget) and one function that measures it; the driver runs a case by
// its key, and bench/run walks the table through `orvanta_bench list`.
#include <QString>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The folders and pictures that bench/run makes in its working folder.
struct Inputs {
    QString work;
    // A supply of 100,000 files in 1,000 folders.
    QString tree() const { return work + QStringLiteral("/tree"); }
    // A supply holding one small picture.
    QString one() const { return work + QStringLiteral("/one"); }
    // A supply holding one 12-megapixel JPEG of quality 90, about 3.4 MB.
    QString photo() const { return work + QStringLiteral("/photo"); }
    // A supply holding the camera roll's JPEGs.
    QString rollSupply() const { return work + QStringLiteral("/roll"); }
    // A supply holding the 600 x 477 picture of the start-up case.
    QString start() const { return work + QStringLiteral("/start"); }
    // The target's folder, with its trailing delimiter.
    QString target() const { return work + QStringLiteral("/target/"); }
    std::string picture(const std::string& name) const { return work.toStdString() + '/' + name; }
    // The camera roll: four 12-megapixel pictures, each of another size than the one before.
    std::vector<std::string> roll(const char* extension) const;
    // Where a case that runs beside the others says that its measurement has begun.
    std::string readyFile(const char* key) const { return picture(std::string(key) + ".ready"); }
};

// What a case's figure must meet.
struct Budget {
    enum Kind {
        Ratio,      // ours / reference <= limit
        AtMost,     // ours <= limit, in the case's unit
        Under,      // ours < limit
        GrowsUnder, // ours - reference < limit
    };
    Kind kind;
    double limit;
    const char* note = ""; // printed after the budget, e.g. what the reference is
};

// What a case measured.
struct Outcome {
    double ours = 0;
    std::optional<double> reference{};
    std::string detail{};        // replaces "{}" in the case's name
    std::string oursText{};      // replaces our figure, when it needs more words
    std::string referenceText{}; // replaces the reference's figure
    // Further budgets of the same measurement (their text, and whether met).
    std::vector<std::pair<std::string, bool>> also{};
};

// The usual outcome: the medians of our samples and of the reference's.
Outcome medians(const std::vector<double>& ours, const std::vector<double>& reference);

struct Case {
    const char* key;       // the driver's argument
    const char* name;      // the table's first column
    const char* unit;      // of both figures
    const char* reference; // what our figure is measured against
    Budget budget;
    int decimals;
    Outcome (*measure)(const Inputs&);
    // A process of its own that the case starts (`orvanta_bench child KEY WORK ARG`).
    int (*child)(const Inputs&, const char* arg) = nullptr;
    // Runs beside the other cases: it only waits, and its figures are its own.
    bool beside = false;
};

// The table, in the order bench/run prints it.
std::span<const Case> cases();
const Case* findCase(const std::string& key);

// The command that starts this case's child process with `arg`.
std::vector<std::string> childCommand(const Case& c, const Inputs& in, const char* arg);
// Runs it and returns its standard output: the figures it prints.
std::string runChild(const Case& c, const Inputs& in, const char* arg);

enum class Coding { Jpeg, Png };

// Start-up and the windows: startup.cpp.
Outcome supplyScan(const Inputs& in);
Outcome fillFileList(const Inputs& in);
Outcome activation(const Inputs& in);
Outcome launch(const Inputs& in);
int launchChild(const Inputs& in, const char* which);

// The pick: picks.cpp.
Outcome pickCold(const Inputs& in);
Outcome pickBackToBack(const Inputs& in);

// The display window's repaint: painting.cpp.
Outcome repaint(const Inputs& in);

// The idle program: idle.cpp.
Outcome idle(const Inputs& in);

// Rotations: rotation.cpp.
Outcome rotationCpu(const Inputs& in, Coding coding);
Outcome rollRotationCpu(const Inputs& in, Coding coding);

// The first timer rotations of the real program in an X session: session.cpp.
Outcome firstFiveRotations(const Inputs& in);
Outcome firstSixRotationsOfRoll(const Inputs& in);

// Memory: memory.cpp.
Outcome peakRss(const Inputs& in, Coding coding);
Outcome rssGrowth(const Inputs& in);
Outcome shrinkAfterHuge(const Inputs& in);

// The GUI thread: guithread.cpp.
Outcome guiThreadCpu(const Inputs& in);
Outcome guiBusyUpTo30Mb(const Inputs& in);
Outcome guiBusy100Mb(const Inputs& in);

// Publishing to other servers: publishing.cpp.
Outcome publishLatency(const Inputs& in);

} // namespace bench
