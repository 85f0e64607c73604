// The first rotations as a user's system monitor sees them: the real program, a fresh process
// for every run, in an X session of its own (Xvfb, a session bus, openbox), on its own 2-second
// timer. The rotations are seen by inotify on the target; the CPU is that of every thread of
// the process, read from /proc at each rotation. The reference is `cp` + `djpeg` of the picture
// just rotated in, run while the program is idle between two rotations, so that both sides
// meet the same machine at the same moments.
//
// The window begins at the first timer rotation, once the target has been replaced (the
// start-up rotation and the start-up itself are left out), and ends at a later one: each of
// its 2-second periods holds one decode, its fit and paint, and the next rotation's copy.
//
// Why not in a child of the driver, as before: those children measured the first rotations of a
// fresh process at 0.94 of the reference while the real program's first timer rotation took
// three times the later ones. That program's second picture got fresh huge pages in the
// rotation, which this machine clears slowly once it has handed them back to its host (it hands
// free 2 MB stretches back 2 s after they are freed); the driver's children, started back to
// back, most likely got the pages that the child before had freed a moment earlier. Only the
// real program, started as a user starts it, meets what a user meets.
#include "cases.h"
#include "measure.h"

#include <QCoreApplication>
#include <QDir>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {
namespace {

constexpr const char* kTargetName = "JpgForTweak.jpg";

// Starts `argv` with the current environment plus `extra` ("NAME=value", overriding), its
// standard output going to `outFd` (or nowhere) and its standard error nowhere.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
            int outFd = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool overridden = false;
        for (const std::string& x : extra)
            overridden =
                overridden || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (!overridden)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> args, envp;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        die("cannot start " + argv[0] + ": " + std::strerror(error));
    return pid;
}

void end(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// The first line that `argv` prints, read from a pipe; the process goes on running.
std::string firstLine(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      pid_t* pid) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        die("no pipe");
    *pid = spawn(argv, env, fds[1]);
    ::close(fds[1]);
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(fds[0]);
    if (line.empty())
        die(argv[0] + " printed nothing");
    return line;
}

// An X server of its own (the first free display), a session bus as a desktop has one, and
// openbox managing the windows; all ended with the session.
class XSession {
public:
    XSession() {
        const std::string number = firstLine(
            {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {},
            &server_);
        display_ = std::string(":").append(number);
        bus_ = firstLine({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {},
                         &busDaemon_);
        env_ = {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_, "QT_QPA_PLATFORM=xcb"};
        manager_ = spawn({"openbox"}, env_);
        // Ready once it has set the root window's mark of a running window manager.
        for (int i = 0; i < 200; ++i) {
            const std::string out = outputOf({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
            if (out.find("window id") != std::string::npos)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        die("openbox did not start on " + display_);
    }
    ~XSession() {
        end(manager_);
        end(busDaemon_);
        end(server_);
    }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    const std::vector<std::string>& env() const { return env_; }

private:
    std::string outputOf(const std::vector<std::string>& argv) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            die("no pipe");
        const pid_t pid = spawn(argv, env_, fds[1]);
        ::close(fds[1]);
        std::string out;
        char buffer[256];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            out.append(buffer, std::size_t(n));
        ::close(fds[0]);
        ::waitpid(pid, nullptr, 0);
        return out;
    }

    std::string display_, bus_;
    std::vector<std::string> env_;
    pid_t server_ = -1, busDaemon_ = -1, manager_ = -1;
};

// The CPU time of each thread of `pid` so far, in milliseconds, by thread id: the scheduler's
// own count (/proc/PID/task/TID/schedstat, in ns), of which utime + stime in .../stat are the
// same time in 10 ms ticks.
std::map<int, double> threadCpuMs(pid_t pid) {
    std::map<int, double> cpu;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir)
        die("the program is gone");
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        double ns = 0;
        if (stat >> ns)
            cpu[std::atoi(entry->d_name)] = ns / 1e6;
    }
    ::closedir(dir);
    return cpu;
}

double sum(const std::map<int, double>& cpu) {
    double total = 0;
    for (const auto& [tid, ms] : cpu)
        total += ms;
    return total;
}

// Returns once the program has used less than 0.2 ms of CPU in 50 ms: its decode, fit and
// paint are done.
void awaitIdle(pid_t pid) {
    double before = sum(threadCpuMs(pid));
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double now = sum(threadCpuMs(pid));
        if (now - before < 0.2)
            return;
        before = now;
    }
    die("the program did not come to rest after a rotation");
}

// Replacements of the target, seen by inotify on its folder (the program renames a finished
// temporary file over it).
class TargetWatch {
public:
    explicit TargetWatch(const std::string& folder) : fd_(::inotify_init1(IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO) < 0)
            die("cannot watch " + folder);
    }
    ~TargetWatch() { ::close(fd_); }
    TargetWatch(const TargetWatch&) = delete;
    TargetWatch& operator=(const TargetWatch&) = delete;

    // Waits for the next replacement of the target.
    void next() {
        for (;;) {
            if (pending_ > 0) {
                --pending_;
                return;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 30000) != 1)
                die("the target was not replaced within 30 s");
            alignas(inotify_event) char buffer[4096];
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len && std::strcmp(event->name, kTargetName) == 0)
                    ++pending_;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_;
    int pending_ = 0;
};

struct Run {
    double oursPerRotation = 0;
    double reference = 0;
    std::vector<double> decoderMs; // per rotation, the start-up one first
};

// One fresh program: `rotations` timer rotations from the first one.
Run oneRun(const XSession& session, const std::string& program, const std::string& supply,
           const std::string& targetFolder, int rotations) {
    const std::string target = targetFolder + kTargetName;
    const std::string copy = targetFolder + "../reference-copy";
    ::unlink(target.c_str());
    TargetWatch watch(targetFolder);
    const pid_t pid = spawn({program, "--supply", supply, "--target", target}, session.env());
    watch.next(); // the start-up rotation
    watch.next(); // the first timer rotation
    std::vector<std::map<int, double>> at{threadCpuMs(pid)};
    std::vector<double> reference;
    for (int i = 0; i < rotations; ++i) {
        awaitIdle(pid);
        reference.push_back(runCpuMs({"cp", target, copy}) +
                            runCpuMs({"djpeg", "-outfile", "/dev/null", target}));
        watch.next();
        at.push_back(threadCpuMs(pid));
    }
    end(pid);
    if (at.front().size() != at.back().size())
        die("a thread of the program came or went during the measurement");

    Run run;
    run.oursPerRotation = (sum(at.back()) - sum(at.front())) / rotations;
    run.reference = median(reference);
    // The decoder's thread: the one, other than the main thread, that used the most.
    int decoder = 0;
    for (const auto& [tid, ms] : at.back())
        if (tid != pid && (!decoder || ms > at.back().at(decoder)))
            decoder = tid;
    double before = 0;
    for (const auto& cpu : at) {
        const double now = cpu.count(decoder) ? cpu.at(decoder) : 0;
        run.decoderMs.push_back(now - before);
        before = now;
    }
    return run;
}

Outcome firstTimerRotations(const Inputs& in, const char* key, const QString& supply,
                            int rotations) {
    const std::string program =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../src/orvanta"))
            .toStdString();
    const XSession session;
    std::vector<double> ours, reference;
    std::string runs;
    for (int i = 0; i < bench::runs(); ++i) {
        const Run run = oneRun(session, program, supply.toStdString() + "/QuotesSupply/",
                               in.target().toStdString(), rotations);
        ours.push_back(run.oursPerRotation);
        reference.push_back(run.reference);
        char text[32];
        std::snprintf(text, sizeof text, " %.2f", run.oursPerRotation / run.reference);
        runs += text;
        std::fprintf(stderr,
                     "%s: run %d, decoder's thread per rotation from the start-up one (ms):", key,
                     i + 1);
        for (double ms : run.decoderMs)
            std::fprintf(stderr, " %.0f", ms);
        std::fprintf(stderr, "; %.1f ms a rotation against %.1f ms\n", run.oursPerRotation,
                     run.reference);
    }
    std::fprintf(stderr, "%s: the runs' ratios:%s\n", key, runs.c_str());
    return medians(ours, reference);
}

} // namespace

Outcome firstFiveRotations(const Inputs& in) {
    return firstTimerRotations(in, "first-five", in.photo(), 5);
}

Outcome firstSixRotationsOfRoll(const Inputs& in) {
    return firstTimerRotations(in, "first-six", in.rollSupply(), 6);
}

} // namespace bench
