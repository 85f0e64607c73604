/*
 * Reads clocks and /proc counters, runs other programs for their CPU time, and prints the table's
 * lines. The clock functions return running totals, so a caller takes one reading before and one
 * after the work and subtracts. Failures in starting a program or in reading or resetting the
 * memory counters end the process through die(), so no case goes on with a missing figure.
 */
#include "measure.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

extern char** environ;

namespace bench {

void die(const std::string& message) {
    std::fprintf(stderr, "orvanta_bench: %s\n", message.c_str());
    std::exit(1);
}

// Text that is not a number counts as 0, not as the fallback, so callers need their own lower
// bound, as runs() has.
int envInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

int runs() {
    return std::max(3, envInt("ORVANTA_BENCH_RUNS", 9));
}

namespace {
double clockMs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}
} // namespace

double processCpuMs() {
    return clockMs(CLOCK_PROCESS_CPUTIME_ID);
}

double threadCpuMs() {
    return clockMs(CLOCK_THREAD_CPUTIME_ID);
}

double wallMs() {
    return clockMs(CLOCK_MONOTONIC);
}

namespace {
double ms(const timeval& t) {
    return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3;
}
} // namespace

double runCpuMs(const std::vector<std::string>& argv, const std::string& out) {
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which must hold at least the program's name.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file is opened in the child, so this process keeps its own standard output. Standard
    // error stays shared, and a tool's messages remain visible.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // The error comes back as the return value, not in errno.
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        die("cannot start " + argv[0] + ": " + std::strerror(error));

    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, where getrusage would add up all children waited
    // for so far.
    if (wait4(pid, &status, 0, &usage) != pid)
        die("lost " + argv[0]);
    // A child killed by a signal has not exited normally and counts as failed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(argv[0] + " failed");
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Takes a copy because it sorts, leaving the caller's samples in order. An even count averages the
// middle two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Samples are appended, so the vectors should come in empty. Three runs go ours, reference;
// reference, ours; ours, reference.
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

long procStatus(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    // The number is read past the padding and up to the unit: "VmRSS:   20480 kB" gives 20480.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(prefix))
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    die(std::string("no ") + field + " in /proc/self/status");
}

void resetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // The write is buffered, so a refusal by the kernel shows only once the stream is closed; the
    // check must follow.
    clear.close();
    if (!clear)
        die("cannot reset the peak RSS through /proc/self/clear_refs");
}

std::string fixed(double value, const char* unit, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
    return text;
}

namespace {
// Widths are minimums: a longer name is printed whole and pushes its line's other columns right.
constexpr const char* kColumns = "%-40s %14s %14s %7s  %-24s %s\n";
}

void printHeader() {
    std::printf(kColumns, "case", "orvanta", "reference", "ratio", "budget", "met");
    std::fflush(stdout);
}

void print(const Row& row) {
    std::printf(kColumns, row.name.c_str(), row.ours.c_str(), row.reference.c_str(),
                row.ratio.c_str(), row.budget.c_str(), row.met ? "yes" : "NO");
    std::fflush(stdout);
}

} // namespace bench
