#pragma once

#include <string>
#include <vector>

// What the benchmark driver measures with: CPU clocks of this process and of the reference
// tools it starts, medians, /proc counters, and the one-line report of a case.
namespace bench {

[[noreturn]] void die(const std::string& message);

// CPU time (user + system, all threads) that this process has used so far, in milliseconds.
double processCpuMs();

// Runs `argv` (argv[0] looked up in PATH) with its standard output sent to `out`, waits for it
// and returns the CPU time (user + system) that it used, in milliseconds. A tool that fails
// ends the benchmark: its figure would mean nothing.
double runCpuMs(const std::vector<std::string>& argv, const std::string& out = "/dev/null");

double median(std::vector<double> values);

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or a plain count
// ("voluntary_ctxt_switches").
long procStatus(const char* field);

// Makes VmHWM start again from the current RSS.
void resetPeakRss();

std::string fixed(double value, const char* unit, int decimals = 1);

// One case: its name, our figure, the reference's, their ratio, the budget and whether it is
// met, in fixed columns under the header that bench/run prints.
struct Row {
    std::string name;
    std::string ours;
    std::string reference;
    std::string ratio;
    std::string budget;
    bool met = false;
};
void print(const Row& row);

// The usual row: medians of our and the reference's samples, met when their ratio is at most
// `budget`.
void printRatio(const std::string& name, const std::vector<double>& ours,
                const std::vector<double>& reference, const char* unit, double budget,
                int decimals = 1);

} // namespace bench
