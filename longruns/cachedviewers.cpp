// Many viewers of the page behind a shared cache: the run's own nginx serves the picture with
// the shipped site's location (the origin), a cache started by the run on 127.0.0.1 stands in
// front of it (Varnish with Debian's built-in rules, or nginx with proxy_cache as
// docs/serving.md sets it up), the program's rotation replaces the picture every 2 s, and the
// viewers ask the cache as the page does (conditional requests every 2 s, spread over the
// interval), each on a connection of its own. Every body of a 200 is hashed against the supply.
// Rows, one after the other in the same run: nothing in front, Varnish and nginx proxy_cache,
// each with the origin sending "no-cache" (the site before) and the site's own header.
//
// Per row: requests/s the viewers got answered, requests/s that reached the origin (its access
// log), torn bodies, failed exchanges, the oldest picture any answer gave after it had been
// replaced, and the origin's CPU.
//
//   orvanta_cachedviewers [VIEWERS] [SECONDS] [ROWS] [CACHE_CONTROL]
//       (default 10000 viewers, 60 s a row, all rows; ROWS "site" runs only the caches with
//       the site's header; CACHE_CONTROL in place of the site's, to compare values)
//
// Fails on a torn body, a failed exchange, and, for a cache with the site's header, on an
// origin that saw more than kMaxOriginPerSecond requests/s or a picture handed out more than
// kMaxStaleSeconds after it was replaced.
#include "fixedpaths.h"
#include "http.h"
#include "nginx.h"
#include "pageviewers.h"
#include "served.h"
#include "testsupport.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using longrun::kEverySeconds;
using longrun::now;

// What the site promises: a cache asks the origin about once a second, whatever the number of
// viewers; three leaves room for the revalidations a rotation adds.
constexpr double kMaxOriginPerSecond = 3.0;
// nginx counts a copy's freshness in whole seconds, so s-maxage=1 may keep one fresh for up to
// 2 s; a second more for the cache to ask again on a loaded machine (1.0-1.8 s seen at most).
constexpr double kMaxStaleSeconds = 3.0;
// The viewers ask for a while before the counts start: each holds a picture by then.
constexpr double kWarmSeconds = 3.0;

std::string sha256(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())),
                                    QCryptographicHash::Sha256)
        .toStdString();
}

// The CPU seconds `pid` has used so far (user and system), from /proc.
double cpuSeconds(qint64 pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15)
            ticks += std::atof(field.c_str());
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

long linesOf(const QString& path) {
    const QByteArray text = testsupport::readAll(path);
    return long(text.count('\n'));
}

// varnishd in the foreground with a VCL of one backend, its working folder in `dir`.
class Varnish {
public:
    explicit Varnish(const QString& dir) : dir_(dir) {}
    Varnish(const Varnish&) = delete;
    Varnish& operator=(const Varnish&) = delete;
    ~Varnish() { stop(); }

    quint16 port() const { return port_; }

    // Empty when it answers in front of `origin`, else why not.
    QString start(const QString& program, quint16 origin) {
        QDir().mkpath(dir_);
        testsupport::writeFile(dir_ + "/site.vcl",
                               "vcl 4.1;\nbackend origin { .host = \"127.0.0.1\"; .port = \"" +
                                   QByteArray::number(origin) + "\"; }\n");
        for (int attempt = 0; attempt < 5; ++attempt) {
            const quint16 port = webtest::freePort();
            process_.setProcessChannelMode(QProcess::MergedChannels);
            process_.setStandardOutputFile(dir_ + "/varnishd.log", QIODevice::Append);
            // No jail: as root it would hand its files to a user of its own. Threads enough
            // for every viewer's request at once.
            process_.start(program, {"-F", "-j", "none", "-a", "127.0.0.1:" + QString::number(port),
                                     "-f", dir_ + "/site.vcl", "-n", dir_ + "/state", "-s",
                                     "malloc,64m", "-p", "thread_pool_max=5000"});
            if (!process_.waitForStarted(5000))
                return program + ": " + process_.errorString();
            for (int i = 0; i < 500 && process_.state() == QProcess::Running; ++i) {
                webtest::Socket probe;
                if (webtest::connectTo(probe, port)) {
                    port_ = port;
                    return {};
                }
                QThread::msleep(20);
            }
            stop();
        }
        return "varnishd did not start: " +
               QString::fromUtf8(testsupport::readAll(dir_ + "/varnishd.log"));
    }

    void stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(process_.processId()), SIGTERM);
        if (!process_.waitForFinished(10000)) {
            ::kill(pid_t(process_.processId()), SIGKILL);
            process_.waitForFinished(5000);
        }
    }

private:
    QString dir_;
    QProcess process_;
    quint16 port_ = 0;
};

// nginx's proxy_cache in front of `origin`, as docs/serving.md sets it up.
QByteArray proxyCacheLines(quint16 origin) {
    return "location / {\n"
           "    proxy_pass http://127.0.0.1:" +
           QByteArray::number(origin) +
           ";\n"
           "    proxy_http_version 1.1;\n"
           "    proxy_set_header Connection \"\";\n"
           "    proxy_cache site;\n"
           "    proxy_cache_revalidate on;\n"
           "    proxy_cache_lock on;\n"
           "    proxy_cache_use_stale updating;\n"
           "    proxy_cache_background_update on;\n"
           "}\n";
}

enum class Front { Nothing, Varnish, ProxyCache };

struct Row {
    Front front;
    bool sitePolicy; // the site's header, else "no-cache"
};

const char* nameOf(Front front) {
    return front == Front::Nothing   ? "nothing"
           : front == Front::Varnish ? "Varnish 7"
                                     : "nginx proxy_cache";
}

struct Result {
    double servedPerSecond = 0, originPerSecond = 0, originCpu = 0, stalest = 0;
    long torn = 0, failed = 0, other = 0, pictures = 0, notModified = 0, refused = 0, rotations = 0;
};

// The rotations as the viewers could see them: when the target changed and to what.
struct Rotation {
    double at;
    std::string hash;
};

// How long after it had been replaced the picture `hash` still was the answer at `at`; 0 when
// it was the current one, negative when it was never served.
double staleFor(const std::vector<Rotation>& rotations, const std::string& hash, double at) {
    std::size_t k = rotations.size();
    while (k > 0 && rotations[k - 1].at > at)
        --k;
    for (std::size_t j = k; j-- > 0;)
        if (rotations[j].hash == hash)
            return j + 1 == k ? 0 : at - rotations[j + 1].at;
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication app(argc, argv);
    const int viewers = argc > 1 ? std::atoi(argv[1]) : 10000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 60;
    const bool siteOnly = argc > 3 && std::string(argv[3]) == "site";
    const QByteArray policy = argc > 4 ? QByteArray(argv[4]) : QByteArray(ORVANTA_CACHE_CONTROL);
    const QString nginx = longrun::findNginx();
    if (nginx.isEmpty())
        return 2;
    const QString varnishd = QStandardPaths::findExecutable(
        QStringLiteral("varnishd"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    if (varnishd.isEmpty()) {
        std::fprintf(stderr, "varnish is not installed (tools/install-deps.sh installs it)\n");
        return 2;
    }
    // A descriptor per viewer here, and one per viewer in the cache or the origin, which
    // inherit the limit.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < rlim_t(viewers) + 256) {
        std::fprintf(stderr, "%d viewers need %d open files; the limit is %llu\n", viewers,
                     viewers + 256, (unsigned long long)files.rlim_cur);
        return 2;
    }

    QTemporaryDir tmp;
    const QString web = tmp.path() + QStringLiteral("/www/images/");
    QDir().mkpath(web);
    const QString workDir = tmp.path() + QStringLiteral("/work");
    // Pictures of noise of differing sizes, so that two in a row never share nginx's
    // validators; small enough that every viewer downloading each new one stays on loopback.
    std::mt19937 random(5);
    std::map<std::string, int> supply; // hash -> size
    for (int i = 0; i < 6; ++i) {
        const QByteArray bytes = webtest::noisePicture(40 + 8 * i, 36, "BMP", random);
        supply[sha256(bytes.toStdString())] = int(bytes.size());
        testsupport::writeFile(workDir + QStringLiteral("/QuotesSupply/%1.bmp").arg(i), bytes);
    }
    testsupport::CurrentDir cwd(workDir);
    testsupport::HandRotatedWindows windows(web);
    TOrvantaF1& control = windows.control;
    TOrvantaF1TestAccess::formActivate(control);
    const std::string target = (web + QLatin1String(orv::kTargetName)).toStdString();

    const QByteArray location = longrun::siteLocation(tmp.path() + "/www");
    if (location.isEmpty())
        return 2;
    if (!location.contains("\"" ORVANTA_CACHE_CONTROL "\"")) {
        std::fprintf(stderr, "the site's picture location does not send \"%s\"\n",
                     ORVANTA_CACHE_CONTROL);
        return 1;
    }
    std::printf("%d viewers asking every %.0f s as the page does, %.0f s a row; the program "
                "rotates every %.0f s over %zu pictures of %d to %d bytes\n",
                viewers, kEverySeconds, seconds, kEverySeconds, supply.size(),
                std::min_element(supply.begin(), supply.end(),
                                 [](auto& a, auto& b) { return a.second < b.second; })
                    ->second,
                std::max_element(supply.begin(), supply.end(), [](auto& a, auto& b) {
                    return a.second < b.second;
                })->second);

    std::vector<Row> rows = {{Front::Nothing, false},
                             {Front::Varnish, false},
                             {Front::Varnish, true},
                             {Front::ProxyCache, false},
                             {Front::ProxyCache, true}};
    if (siteOnly)
        std::erase_if(rows, [](const Row& row) { return !row.sitePolicy; });

    bool ok = true;
    std::vector<std::pair<Row, Result>> results;
    int rowNumber = 0;
    for (const Row& row : rows) {
        const QString dir = tmp.path() + QStringLiteral("/row%1").arg(++rowNumber);
        QByteArray lines = location;
        lines.replace("\"" ORVANTA_CACHE_CONTROL "\"",
                      "\"" + (row.sitePolicy ? policy : QByteArray("no-cache")) + "\"");
        const QString accessLog = dir + "/origin/access.log";
        // Room for every viewer, for the row with nothing in front.
        const auto origin = std::make_unique<webtest::Nginx>(
            dir + "/origin", "access_log " + accessLog.toUtf8() + ";\nsendfile on;\n" + lines);
        origin->setWorkerConnections(viewers + 256);
        QDir().mkpath(dir + "/origin");
        QFile::link(tmp.path() + "/www", dir + "/origin/www");
        if (const QString why = origin->start(nginx); !why.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(why));
            return 2;
        }
        quint16 port = origin->port();
        std::unique_ptr<Varnish> varnish;
        std::unique_ptr<webtest::Nginx> proxy;
        if (row.front == Front::Varnish) {
            varnish = std::make_unique<Varnish>(dir + "/varnish");
            if (const QString why = varnish->start(varnishd, port); !why.isEmpty()) {
                std::fprintf(stderr, "%s\n", qPrintable(why));
                return 2;
            }
            port = varnish->port();
        } else if (row.front == Front::ProxyCache) {
            proxy = std::make_unique<webtest::Nginx>(dir + "/proxy", proxyCacheLines(port));
            proxy->setHttpLines("proxy_cache_path " + (dir + "/proxy/cache").toUtf8() +
                                " keys_zone=site:1m;");
            proxy->setWorkerConnections(viewers + 256);
            if (const QString why = proxy->start(nginx); !why.isEmpty()) {
                std::fprintf(stderr, "%s\n", qPrintable(why));
                return 2;
            }
            port = proxy->port();
        }

        std::vector<Rotation> rotations;
        auto noteTarget = [&] {
            rotations.push_back(
                {now(),
                 sha256(testsupport::readAll(QString::fromStdString(target)).toStdString())});
        };
        if (!control.DoCopyAFile())
            return 2;
        noteTarget();
        Result result;
        std::vector<std::string> holds{std::size_t(viewers)};
        bool counting = false;
        auto answered = [&](int viewer, int status, const std::string& body, double) {
            std::string& held = holds[std::size_t(viewer)];
            if (status == 200) {
                held = sha256(body);
                if (!supply.count(held))
                    ++result.torn;
            }
            if (!counting || (status != 200 && status != 304))
                return;
            const double stale = staleFor(rotations, held, now());
            result.stalest = std::max(result.stalest, stale);
        };
        longrun::Viewers load(port, longrun::Way::Page, viewers, random, answered);
        double nextRotation = now() + kEverySeconds;
        auto rotate = [&](double) {
            if (now() < nextRotation)
                return;
            nextRotation += kEverySeconds;
            if (control.DoCopyAFile()) {
                noteTarget();
                ++result.rotations;
            }
            QCoreApplication::processEvents();
        };
        load.run(kWarmSeconds, rotate);
        load.resetTotals();
        const long tornWhileWarming = result.torn;
        result = {};
        result.torn = tornWhileWarming;
        counting = true;
        const long originBefore = linesOf(accessLog);
        const double cpuBefore = cpuSeconds(origin->processId());
        const double start = now();
        load.run(seconds, rotate);
        const double took = now() - start;
        const longrun::Totals t = load.totals();
        // nginx writes its access log as each request ends; a moment lets the last ones in.
        QThread::msleep(200);
        result.servedPerSecond = double(t.requests) / took;
        result.originPerSecond = double(linesOf(accessLog) - originBefore) / took;
        result.originCpu = (cpuSeconds(origin->processId()) - cpuBefore) / took;
        result.failed = t.failed;
        result.other = t.other;
        result.pictures = t.pictures;
        result.notModified = t.notModified;
        result.refused = t.refused;
        std::printf("%-18s origin %-9s: %7.1f requests/s (200 x%ld, 304 x%ld, 412 x%ld, other "
                    "x%ld, failed %ld), origin %.1f requests/s at %.1f %% CPU, %ld torn, oldest "
                    "picture %.2f s after its replacement, %ld rotations\n",
                    nameOf(row.front), row.sitePolicy ? "site" : "no-cache", result.servedPerSecond,
                    result.pictures, result.notModified, result.refused, result.other,
                    result.failed, result.originPerSecond, result.originCpu * 100, result.torn,
                    result.stalest, result.rotations);
        std::fflush(stdout);
        ok = ok && result.torn == 0 && result.failed == 0 && result.rotations > 0;
        if (row.front != Front::Nothing && row.sitePolicy)
            ok = ok && result.originPerSecond <= kMaxOriginPerSecond &&
                 result.stalest <= kMaxStaleSeconds;
        results.push_back({row, result});
    }

    std::printf("\n| in front of the origin | origin's Cache-Control | requests/s served | "
                "reached the origin /s | origin CPU | torn | oldest picture after its "
                "replacement |\n|---|---|---|---|---|---|---|\n");
    for (const auto& [row, r] : results)
        std::printf("| %s | `%s` | %.0f | %.1f | %.1f %% | %ld | %.2f s |\n", nameOf(row.front),
                    row.sitePolicy ? policy.constData() : "no-cache", r.servedPerSecond,
                    r.originPerSecond, r.originCpu * 100, r.torn, r.stalest);
    std::printf("cachedviewers %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
