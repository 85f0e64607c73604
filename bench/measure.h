#pragma once

#include <functional>
#include <string>
#include <vector>

// What the benchmark driver measures with: CPU clocks of this process and of the reference
// tools it starts, medians, /proc counters, and the one-line report of a case.
namespace bench {

[[noreturn]] void die(const std::string& message);

// An integer setting from the environment, or `fallback` when it is unset or empty.
int envInt(const char* name, int fallback);

// How many measured runs each side of a case gets: ORVANTA_BENCH_RUNS, at least 3.
int runs();

// CPU time (user + system, all threads) that this process has used so far, in milliseconds.
double processCpuMs();

// CPU time of the calling thread alone, in milliseconds.
double threadCpuMs();

// A monotonic wall clock, in milliseconds.
double wallMs();

// Runs `argv` (argv[0] looked up in PATH) with its standard output sent to `out`, waits for it
// and returns the CPU time (user + system) that it used, in milliseconds. A tool that fails
// ends the benchmark: its figure would mean nothing.
double runCpuMs(const std::vector<std::string>& argv, const std::string& out = "/dev/null");

double median(std::vector<double> values);

// Runs `ours` and `reference` `n` times each, alternating which goes first, after `warm`
// unmeasured runs of each, so that the load of a shared machine hits both sides alike.
void interleave(int n, int warm, const std::function<double()>& ours,
                const std::function<double()>& reference, std::vector<double>& oursSamples,
                std::vector<double>& referenceSamples);

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or a plain count
// ("voluntary_ctxt_switches").
long procStatus(const char* field);

// Makes VmHWM start again from the current RSS.
void resetPeakRss();

std::string fixed(double value, const char* unit, int decimals = 1);

// One line of the table: the case, our figure, the reference's, their ratio, the budget and
// whether it is met, in fixed columns under the header that printHeader() prints.
struct Row {
    std::string name;
    std::string ours;
    std::string reference;
    std::string ratio;
    std::string budget;
    bool met = false;
};
void printHeader();
void print(const Row& row);

} // namespace bench
