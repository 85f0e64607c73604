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

double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

namespace {
double ms(const timeval& t) {
    return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3;
}
} // namespace

double runCpuMs(const std::vector<std::string>& argv, const std::string& out) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        die("cannot start " + argv[0] + ": " + std::strerror(error));

    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        die("lost " + argv[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(argv[0] + " failed");
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

long procStatus(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(prefix))
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    die(std::string("no ") + field + " in /proc/self/status");
}

void resetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    if (!clear)
        die("cannot reset the peak RSS through /proc/self/clear_refs");
}

std::string fixed(double value, const char* unit, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
    return text;
}

void print(const Row& row) {
    std::printf("%-40s %14s %14s %7s  %-24s %s\n", row.name.c_str(), row.ours.c_str(),
                row.reference.c_str(), row.ratio.c_str(), row.budget.c_str(),
                row.met ? "yes" : "NO");
    std::fflush(stdout);
}

void printRatio(const std::string& name, const std::vector<double>& ours,
                const std::vector<double>& reference, const char* unit, double budget,
                int decimals) {
    const double o = median(ours);
    const double r = median(reference);
    const double ratio = r > 0 ? o / r : 0;
    char ratioText[32];
    std::snprintf(ratioText, sizeof ratioText, "%.2f", ratio);
    char budgetText[32];
    std::snprintf(budgetText, sizeof budgetText, "ratio <= %g", budget);
    print({name, fixed(o, unit, decimals), fixed(r, unit, decimals), ratioText, budgetText,
           r > 0 && ratio <= budget});
}

} // namespace bench
