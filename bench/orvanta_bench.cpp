// The benchmark driver. It makes the benchmark's inputs, and measures the program's own code
// (the windows and the layer exactly as the program links them) side by side with reference
// tools, each case interleaved with its reference so that the load of a shared machine hits
// both alike. bench/run walks the table of cases (cases.cpp) and calls the driver once per case;
// a case prints one line.
//
// Times are CPU times (user + system, all threads) of this process or of the reference tool's
// process: on a machine whose cores are shared they vary far less than wall-clock times, and
// everything measured here runs on the CPU once the files are in the page cache.
#include "cases.h"
#include "inputs.h"
#include "measure.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace bench;

namespace {

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string budgetText(const Case& c) {
    const Budget& b = c.budget;
    const std::string unit = std::string(" ") + c.unit;
    std::string text;
    switch (b.kind) {
    case Budget::Ratio:
        text = "ratio <= " + number(b.limit);
        break;
    case Budget::AtMost:
        text = "<= " + number(b.limit) + unit;
        break;
    case Budget::Under:
        text = "< " + number(b.limit) + unit;
        break;
    case Budget::GrowsUnder:
        text = "grows < " + number(b.limit) + unit;
        break;
    }
    if (*b.note)
        text += std::string(" ") + b.note;
    return text;
}

// The case's line of the table; returns whether every budget of it is met.
bool report(const Case& c, const Outcome& o) {
    Row row;
    row.name = c.name;
    if (const std::size_t at = row.name.find("{}"); at != std::string::npos)
        row.name.replace(at, 2, o.detail);
    row.ours = o.oursText.empty() ? fixed(o.ours, c.unit, c.decimals) : o.oursText;
    row.reference = !o.referenceText.empty() ? o.referenceText
                    : o.reference            ? fixed(*o.reference, c.unit, c.decimals)
                                             : "-";
    const double reference = o.reference.value_or(0);
    const double ratio = reference > 0 ? o.ours / reference : 0;
    char text[32] = "-";
    if (c.budget.kind == Budget::GrowsUnder && o.reference)
        std::snprintf(text, sizeof text, "%+.1f %s", o.ours - reference, c.unit);
    else if (reference > 0)
        std::snprintf(text, sizeof text, "%.2f", ratio);
    row.ratio = text;

    switch (c.budget.kind) {
    case Budget::Ratio:
        row.met = reference > 0 && ratio <= c.budget.limit;
        break;
    case Budget::AtMost:
        row.met = o.ours <= c.budget.limit;
        break;
    case Budget::Under:
        row.met = o.ours < c.budget.limit;
        break;
    case Budget::GrowsUnder:
        row.met = o.reference && o.ours - reference < c.budget.limit;
        break;
    }
    row.budget = budgetText(c);
    for (const auto& [budget, met] : o.also) {
        row.budget += ", " + budget;
        row.met = row.met && met;
    }
    print(row);
    return row.met;
}

// Prints the table for bench/run and for people: key, whether the case runs beside the others,
// name, unit, reference, budget; tab-separated, one case a line.
void list() {
    for (const Case& c : cases())
        std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", c.key, c.beside ? "beside" : "alone", c.name,
                    c.unit, c.reference, budgetText(c).c_str());
}

// Qt's warnings about what the offscreen platform cannot do (raise a window, ...) are noise in
// the benchmark's table; anything worse still goes to standard error.
void quietWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(message));
}

int usage() {
    std::fprintf(stderr, "usage: orvanta_bench ppm FILE WIDTH HEIGHT NOISE\n"
                         "       orvanta_bench tree ROOT FOLDERS FILES_PER_FOLDER PICTURE\n"
                         "       orvanta_bench list | header\n"
                         "       orvanta_bench CASE WORK\n"
                         "       orvanta_bench child CASE WORK [ARG]\n"
                         "CASE: a key that `orvanta_bench list` prints first\n");
    return 2;
}

} // namespace

int main(int argc, char* argv[]) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "ppm" && argc == 6) {
        makePpm(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
        return 0;
    }
    if (mode == "tree" && argc == 6) {
        makeTree(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
        return 0;
    }
    if (mode == "list" && argc == 2) {
        list();
        return 0;
    }
    if (mode == "header" && argc == 2) {
        printHeader();
        return 0;
    }
    const bool child = mode == "child";
    const int first = child ? 2 : 1; // where CASE WORK begins
    if (argc < first + 2 || (!child && argc != 3))
        return usage();
    const Case* c = findCase(argv[first]);
    if (!c || (child && !c->child))
        return usage();

    // The windows as the program makes them: it scales them itself, without Qt's scaling.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(quietWarnings);
    QApplication app(argc, argv);
    const Inputs inputs{QString::fromLocal8Bit(argv[first + 1])};
    if (child)
        return c->child(inputs, argc > first + 2 ? argv[first + 2] : nullptr);
    return report(*c, c->measure(inputs)) ? 0 : 1;
}
