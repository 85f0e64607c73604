#pragma once
// Many viewers of the page, each on a keep-alive connection of its own to a server on
// 127.0.0.1, all driven by one epoll loop, asking as the page asks (or as the page before it
// asked). The long runs of the served page share them.
#include "http.h"
#include "nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace longrun {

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

inline double now() {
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
    std::string body; // of the answer under way, when the bodies are kept
    double sentAt = 0;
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
    // Called with each complete answer: the viewer's number, its status, its body (when kept),
    // and when its request was sent.
    using Answered =
        std::function<void(int viewer, int status, const std::string& body, double sentAt)>;

    Viewers(quint16 port, Way way, int count, std::mt19937& random, Answered onAnswer = {})
        : port_(port), way_(way), viewers_(std::size_t(count)), epoll_(::epoll_create1(0)),
          onAnswer_(std::move(onAnswer)) {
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
        v.sentAt = now();
        v.out = request(v, v.sentAt);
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
        v.body.clear();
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
                if (onAnswer_)
                    v.body.assign(v.head, end + 4);
                v.head.resize(end + 2);
                v.inBody = true;
                const int status = httpStatus(v.head);
                const std::string length = httpHeader(v.head, "Content-Length");
                v.bodyLeft = (status == 304 || length.empty() ? 0 : std::stoll(length)) - bodyBytes;
            } else {
                v.bodyLeft -= n;
                if (onAnswer_)
                    v.body.append(chunk, std::size_t(n));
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
        if (onAnswer_)
            onAnswer_(i, status, v.body, v.sentAt);
        v.body.clear();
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
    Answered onAnswer_;
};

} // namespace longrun
