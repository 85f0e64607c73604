// The pick: one entry drawn from the tree's file list, against the same pick from 10 lines,
// with cold caches and back to back.
#include "cases.h"
#include "measure.h"
#include "program.h"
#include "supplyscan.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace bench {
namespace {

// Reads and writes a buffer larger than the processor's caches, so that what comes next finds
// none of its data there.
void evictCaches() {
    static std::vector<char> junk(std::size_t(96) << 20);
    for (std::size_t i = 0; i < junk.size(); i += 64)
        ++junk[i];
}

// The tree's file list in the program, and the same list's first 10 entries in a control
// window of its own, for the picks.
struct PickLists {
    explicit PickLists(const Inputs& in)
        : program(in.tree(), in.target()), small(quietControl(in.target())) {
        const orv::PathList entries = orv::scanSupply("QuotesSupply/");
        if (entries.size() < 10)
            die("the supply tree holds fewer than 10 files");
        count = entries.size();
        orv::PathList first10;
        for (std::size_t i = 0; i < 10; ++i)
            first10.append(entries[i]);
        small->Timer1->stop();
        Access::showFileList(*small, first10);
    }
    Program program;
    std::unique_ptr<TOrvantaF1> small;
    std::size_t count = 0;
};

// Our picks from the tree's list against the same picks from the 10-line list, interleaved
// run by run; `picks` measures one run's picks in a window and returns its figure.
template <class Picks> Outcome compareLists(const Inputs& in, Picks picks) {
    PickLists lists(in);
    std::vector<double> ours, reference;
    interleave(
        runs(), 1, [&] { return picks(*lists.program.control); },
        [&] { return picks(*lists.small); }, ours, reference);
    Outcome outcome = medians(ours, reference);
    outcome.detail = std::to_string(lists.count);
    return outcome;
}

} // namespace

// The program picks once every few seconds at most, with other work in between: a pick meets
// cold caches. Each pick is timed alone (wall clock: CPU clocks are too coarse for one pick),
// and a run reports the median of its picks. The budget is absolute: a pick once every 2
// seconds may cost up to 100 us with 100,000 entries, whatever the 10-line pick takes.
Outcome pickCold(const Inputs& in) {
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
    return compareLists(in, coldPicks);
}

// The same picks back to back: the 10-line list then sits in the fastest cache while the
// 100,000 entries cannot, so this shows the memory hierarchy as much as the pick.
Outcome pickBackToBack(const Inputs& in) {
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
    return compareLists(in, hotPicks);
}

} // namespace bench
