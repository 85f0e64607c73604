// Many viewers of the page against a real nginx on 127.0.0.1 that serves the picture with the
// shipped site's lines, each viewer on a keep-alive connection of its own, all driven by one
// epoll loop. Two ways of following the picture, one after the other in the same run:
//
// - the page: every 2 s a conditional request with the validators of the last picture
//   (If-None-Match, If-Modified-Since) and If-Unmodified-Since one second before the server's
//   time, the picture downloaded only when it changed; a minute with one rotation in it (at the
//   3-minute interval no minute holds more);
// - the page before it: the whole picture every 2 s under a new address.
//
// Prints, for each, requests/s, bytes/s and the bytes one viewer receives per minute, and the
// ratio of the two; and whether every viewer of the page ended on the new picture.
//
//   orvanta_viewers [VIEWERS] [PAGE_SECONDS] [BEFORE_SECONDS] [PICTURE_BYTES]
//                   (default 1000 viewers, 60 s, 20 s, 4,000,000 bytes)
#include "filecopy.h"
#include "fixedpaths.h"
#include "http.h"
#include "nginx.h"
#include "served.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using webtest::httpDate;
using webtest::httpHeader;
using webtest::httpStatus;
using webtest::parseHttpDate;

constexpr double kEverySeconds = 2.0;
const char kPicturePath[] = "/images/JpgForTweak.jpg";
// What Chromium sends with the page's request besides Host and the conditions.
const char kBrowserHeaders[] =
    "Connection: keep-alive\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
    "sec-ch-ua: \"Chromium\";v=\"156\"\r\nsec-ch-ua-mobile: ?0\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/156.0.0.0 Safari/537.36\r\nsec-ch-ua-platform: \"Linux\"\r\nAccept: */*\r\n"
    "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n"
    "Referer: http://127.0.0.1:8080/\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n";

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

enum class Way { Page, Before };

struct Totals {
    long requests = 0;
    long pictures = 0; // 200 with the whole picture
    long notModified = 0;
    long refused = 0; // 412
    long other = 0;
    long failed = 0;
    long long received = 0;
    long long receivedWithPictures = 0; // the bytes of the 200 answers, headers included
    long long unfinished = 0;           // of answers still under way at the end
    long long sent = 0;
};

struct Viewer {
    int fd = -1;
    bool connecting = false;
    bool busy = false;       // a request is out
    bool answeredOn = false; // this connection has answered before
    bool retried = false;
    std::string out;
    std::size_t outSent = 0;
    std::string head;
    bool inBody = false;
    long long bodyLeft = 0;
    long long answerBytes = 0;
    // What the viewer holds, and the server's clock as it sees it (as the page keeps them).
    bool holds = false;
    bool settled = false;
    std::string etag, lastModified;
    std::deque<double> clockOffsets;
    int refusedInARow = 0;
    long number = 0;
};

// The viewers and their loop.
class Viewers {
public:
    Viewers(quint16 port, Way way, int count, std::mt19937& random)
        : port_(port), way_(way), viewers_(std::size_t(count)), epoll_(::epoll_create1(0)) {
        const double start = now();
        std::uniform_real_distribution<double> phase(0, kEverySeconds);
        for (int i = 0; i < count; ++i)
            due_.push({start + phase(random), i});
    }
    Viewers(const Viewers&) = delete;
    Viewers& operator=(const Viewers&) = delete;
    ~Viewers() {
        for (Viewer& v : viewers_)
            if (v.fd >= 0)
                ::close(v.fd);
        ::close(epoll_);
    }

    // Runs until `seconds` have passed or `done` holds; `tick` is called on every turn.
    void run(double seconds, const std::function<void(double)>& tick = {},
             const std::function<bool()>& done = {}) {
        const double start = now();
        epoll_event events[256];
        for (double t = now(); t - start < seconds && !(done && done()); t = now()) {
            if (tick)
                tick(t - start);
            while (!due_.empty() && due_.top().first <= t) {
                const int i = due_.top().second;
                due_.pop();
                ask(i);
            }
            const double wait = due_.empty() ? 0.05 : std::min(0.05, due_.top().first - t);
            const int n = ::epoll_wait(epoll_, events, 256, std::max(0, int(wait * 1000)));
            for (int k = 0; k < n; ++k)
                serve(int(events[k].data.u32), events[k].events);
        }
    }

    // The totals, with the bytes of answers still under way counted apart.
    Totals totals() const {
        Totals t = totals_;
        for (const Viewer& v : viewers_)
            t.unfinished += v.busy ? v.answerBytes : 0;
        return t;
    }
    void resetTotals() { totals_ = {}; }
    // The viewers that hold the picture of `etag` and will ask with its validators.
    long holding(const std::string& etag) const {
        return std::count_if(viewers_.begin(), viewers_.end(), [&](const Viewer& v) {
            return v.holds && v.settled && v.etag == etag;
        });
    }

private:
    double serverNowAtLeast(const Viewer& v, double t) const {
        return t + *std::max_element(v.clockOffsets.begin(), v.clockOffsets.end());
    }

    std::string request(Viewer& v, double t) const {
        std::string text = "GET ";
        text += kPicturePath;
        if (way_ == Way::Before)
            text += "?t=" + std::to_string(++v.number);
        text += " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
        text += kBrowserHeaders;
        if (way_ == Way::Page) {
            if (v.holds && v.settled) {
                if (!v.etag.empty())
                    text += "If-None-Match: " + v.etag + "\r\n";
                if (!v.lastModified.empty())
                    text += "If-Modified-Since: " + v.lastModified + "\r\n";
            }
            if (!v.clockOffsets.empty() && (!v.holds || !v.lastModified.empty()) &&
                v.refusedInARow < 5)
                text += "If-Unmodified-Since: " +
                        httpDate(std::time_t(std::floor(serverNowAtLeast(v, t))) - 1) + "\r\n";
        }
        return text + "\r\n";
    }

    void ask(int i) {
        Viewer& v = viewers_[std::size_t(i)];
        v.out = request(v, now());
        v.outSent = 0;
        v.busy = true;
        v.retried = false;
        send(i);
    }

    bool connectViewer(int i) {
        Viewer& v = viewers_[std::size_t(i)];
        v.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_in address = webtest::loopback(port_);
        if (v.fd < 0 ||
            (::connect(v.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
             errno != EINPROGRESS)) {
            drop(v);
            return false;
        }
        v.connecting = true;
        v.answeredOn = false;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT;
        event.data.u32 = std::uint32_t(i);
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, v.fd, &event);
        return true;
    }

    void drop(Viewer& v) {
        if (v.fd >= 0)
            ::close(v.fd);
        v.fd = -1;
        v.connecting = false;
        v.head.clear();
        v.inBody = false;
    }

    void watch(int i, std::uint32_t what) {
        epoll_event event{};
        event.events = what;
        event.data.u32 = std::uint32_t(i);
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, viewers_[std::size_t(i)].fd, &event);
    }

    void send(int i) {
        Viewer& v = viewers_[std::size_t(i)];
        if (v.fd < 0 && !connectViewer(i))
            return fail(i);
        if (v.connecting)
            return; // sent once connected
        while (v.outSent < v.out.size()) {
            const ssize_t n =
                ::send(v.fd, v.out.data() + v.outSent, v.out.size() - v.outSent, MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN)
                return watch(i, EPOLLIN | EPOLLOUT);
            if (n <= 0)
                return broken(i);
            v.outSent += std::size_t(n);
            totals_.sent += n;
        }
        watch(i, EPOLLIN);
    }

    void serve(int i, std::uint32_t what) {
        Viewer& v = viewers_[std::size_t(i)];
        if (v.connecting && (what & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(v.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            v.connecting = false;
            if (error != 0)
                return broken(i);
            if (v.busy)
                send(i);
            else
                watch(i, EPOLLIN);
            return;
        }
        if ((what & EPOLLOUT) && v.busy && v.outSent < v.out.size())
            send(i);
        if (what & (EPOLLIN | EPOLLHUP | EPOLLERR))
            receive(i);
    }

    void receive(int i) {
        Viewer& v = viewers_[std::size_t(i)];
        static char chunk[1 << 18];
        for (;;) {
            const ssize_t n = ::recv(v.fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EAGAIN)
                return;
            if (n <= 0)
                return broken(i);
            totals_.received += n;
            v.answerBytes += n;
            if (!v.busy)
                continue; // nothing was asked: nothing to read
            if (!v.inBody) {
                v.head.append(chunk, std::size_t(n));
                const std::size_t end = v.head.find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                const long long bodyBytes = (long long)(v.head.size() - (end + 4));
                v.head.resize(end + 2);
                v.inBody = true;
                const int status = httpStatus(v.head);
                const std::string length = httpHeader(v.head, "Content-Length");
                v.bodyLeft = (status == 304 || length.empty() ? 0 : std::stoll(length)) - bodyBytes;
            } else {
                v.bodyLeft -= n;
            }
            if (v.bodyLeft <= 0) {
                answered(i);
                if (v.fd < 0)
                    return;
            }
        }
    }

    // The connection closed or failed. A connection that answered before may have been closed
    // by the server between two requests (keep-alive ended, or after a 412): a request that
    // got no byte back is sent once more on a new one, as browsers do.
    void broken(int i) {
        Viewer& v = viewers_[std::size_t(i)];
        const bool nothingBack = v.head.empty() && !v.inBody;
        const bool reusedConnection = v.answeredOn;
        drop(v);
        if (!v.busy)
            return;
        if (nothingBack && reusedConnection && !v.retried) {
            v.retried = true;
            v.outSent = 0;
            return send(i);
        }
        fail(i);
    }

    void fail(int i) {
        Viewer& v = viewers_[std::size_t(i)];
        ++totals_.failed;
        v.busy = false;
        v.answerBytes = 0;
        due_.push({now() + kEverySeconds, i});
    }

    void answered(int i) {
        Viewer& v = viewers_[std::size_t(i)];
        const double t = now();
        const int status = httpStatus(v.head);
        const std::string date = httpHeader(v.head, "Date");
        ++totals_.requests;
        v.busy = false;
        v.answeredOn = true;
        v.inBody = false;
        double next = t + kEverySeconds;
        if (date.size() && parseHttpDate(date) >= 0) {
            v.clockOffsets.push_back(double(parseHttpDate(date)) - t);
            if (v.clockOffsets.size() > 16)
                v.clockOffsets.pop_front();
        }
        v.refusedInARow = status == 412 ? v.refusedInARow + 1 : 0;
        if (status == 200) {
            ++totals_.pictures;
            totals_.receivedWithPictures += v.answerBytes;
            v.holds = true;
            v.etag = httpHeader(v.head, "ETag");
            v.lastModified = httpHeader(v.head, "Last-Modified");
            const std::time_t modified = parseHttpDate(v.lastModified);
            v.settled = modified < 0 || parseHttpDate(date) < 0 || modified < parseHttpDate(date);
        } else if (status == 304) {
            ++totals_.notModified;
        } else if (status == 412) {
            ++totals_.refused;
            const double server = serverNowAtLeast(v, t);
            next = t + std::max(0.1, 1.05 - (server - std::floor(server)));
        } else {
            ++totals_.other;
        }
        v.head.clear();
        v.answerBytes = 0;
        due_.push({next, i});
    }

    quint16 port_;
    Way way_;
    std::vector<Viewer> viewers_;
    int epoll_;
    std::priority_queue<std::pair<double, int>, std::vector<std::pair<double, int>>, std::greater<>>
        due_;
    Totals totals_;
};

std::string etagOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return {};
    char text[64];
    std::snprintf(text, sizeof text, "\"%llx-%llx\"", (unsigned long long)st.st_mtime,
                  (unsigned long long)st.st_size);
    return text;
}

void print(const char* what, const Totals& t, int viewers, double seconds, long long picture) {
    const double minutes = seconds / 60;
    const long long besides = t.received - t.receivedWithPictures - t.unfinished;
    std::printf("%s: %ld requests in %.1f s: %.0f requests/s; 200 x%ld, 304 x%ld, 412 x%ld, "
                "other x%ld, failed %ld\n",
                what, t.requests, seconds, double(t.requests) / seconds, t.pictures, t.notModified,
                t.refused, t.other, t.failed);
    std::printf("      received %lld bytes: %.0f bytes/s (%.0f bytes/s besides the pictures); "
                "sent %.0f bytes/s\n",
                t.received, double(t.received) / seconds, double(besides) / seconds,
                double(t.sent) / seconds);
    std::printf("      per viewer per minute: %.0f bytes: %.2f pictures of %lld bytes, %.0f "
                "bytes besides\n",
                double(t.received) / viewers / minutes, double(t.pictures) / viewers / minutes,
                picture, double(besides) / viewers / minutes);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int viewers = argc > 1 ? std::atoi(argv[1]) : 1000;
    const double pageSeconds = argc > 2 ? std::atof(argv[2]) : 60;
    const double beforeSeconds = argc > 3 ? std::atof(argv[3]) : 20;
    const long long pictureBytes = argc > 4 ? std::atoll(argv[4]) : 4000000;
    const QString nginx = longrun::findNginx();
    if (nginx.isEmpty())
        return 2;
    // A descriptor per viewer here and one per viewer in nginx, which inherits the limit.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < rlim_t(viewers) + 64) {
        std::fprintf(stderr, "%d viewers need %d open files; the limit is %llu\n", viewers,
                     viewers + 64, (unsigned long long)files.rlim_cur);
        return 2;
    }

    QTemporaryDir tmp;
    QDir().mkpath(tmp.path() + "/www/images");
    const std::string target = (tmp.path() + "/www/images/" + orv::kTargetName).toStdString();
    std::mt19937 random(7);
    std::vector<std::string> pictures;
    for (int i = 0; i < 2; ++i) {
        QByteArray bytes(qsizetype(pictureBytes), Qt::Uninitialized);
        for (char& byte : bytes)
            byte = char(random());
        const QString path = tmp.path() + QStringLiteral("/picture%1.jpg").arg(i);
        testsupport::writeFile(path, bytes);
        pictures.push_back(path.toStdString());
    }
    if (!orv::copyOver(pictures[0], target))
        return 2;

    // sendfile as Debian's nginx.conf has it.
    const QByteArray location = longrun::siteLocation(tmp.path() + "/www");
    if (location.isEmpty())
        return 2;
    const auto server = longrun::startNginx(nginx, tmp.path() + "/nginx", tmp.path() + "/www",
                                            "sendfile on;\n" + location);
    if (!server)
        return 2;
    std::printf("%d viewers asking every %.0f s, nginx on 127.0.0.1 with the shipped site's "
                "picture location, pictures of %lld bytes\n",
                viewers, kEverySeconds, pictureBytes);

    bool ok = true;
    Totals page;
    {
        Viewers load(server->port(), Way::Page, viewers, random);
        const std::string first = etagOf(target);
        // Viewers that came in the second the picture was written ask once more without
        // conditions (the page does so too); that is over before the minute starts.
        load.run(30, {}, [&] { return load.holding(first) == viewers; });
        std::printf("page: every viewer holds the first picture: %s\n",
                    load.holding(first) == viewers ? "yes" : "no");
        load.resetTotals();
        // The rotation comes 5 s into the minute, never in the second the viewers were told
        // of the first picture, so its validators differ by their time if not by their size.
        std::string second;
        double rotatedAt = -1, allHadItAt = -1;
        load.run(pageSeconds, [&](double t) {
            if (rotatedAt < 0 && t >= 5) {
                if (!orv::copyOver(pictures[1], target))
                    std::fprintf(stderr, "cannot replace the picture\n");
                second = etagOf(target);
                rotatedAt = t;
            }
            if (rotatedAt >= 0 && allHadItAt < 0 && load.holding(second) == viewers)
                allHadItAt = t;
        });
        page = load.totals();
        print("page", page, viewers, pageSeconds, pictureBytes);
        std::printf("      every viewer had the new picture %.1f s after the rotation\n",
                    allHadItAt < 0 ? -1.0 : allHadItAt - rotatedAt);
        ok = ok && allHadItAt >= 0 && page.failed == 0 && page.pictures == viewers;
    }
    Totals before;
    {
        Viewers load(server->port(), Way::Before, viewers, random);
        load.run(beforeSeconds);
        before = load.totals();
        print("before", before, viewers, beforeSeconds, pictureBytes);
        // Each viewer asks 2 s after its last answer: a server that keeps up answers each
        // viewer 30 times a minute, with the whole picture every time.
        std::printf("      the viewers asked for up to %.0f requests/s (%.0f bytes/s); the "
                    "server answered %.0f\n",
                    viewers / kEverySeconds, viewers / kEverySeconds * double(pictureBytes),
                    double(before.requests) / beforeSeconds);
    }
    const double pagePerMinute = double(page.received) / viewers / (pageSeconds / 60);
    const double beforePerMinute = double(before.received) / viewers / (beforeSeconds / 60);
    const double askedPerMinute = 60 / kEverySeconds * double(pictureBytes);
    std::printf("bytes per viewer per minute: before %.0f as served here (%.0f as asked), page "
                "%.0f; ratio %.1f (%.1f as asked)\n",
                beforePerMinute, askedPerMinute, pagePerMinute, beforePerMinute / pagePerMinute,
                askedPerMinute / pagePerMinute);
    std::printf("viewers %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
