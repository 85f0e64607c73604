// The served file under HTTP load: a real nginx on 127.0.0.1 serves the target folder while
// the program's rotation replaces the target as fast as it can, and 16 clients on keep-alive
// connections fetch it. Every body of a 200 must be one of the supply's files, whole. Then the
// validators: after each rotation that changes the content, nginx's ETag and Last-Modified must
// change too, or a browser's conditional GET gets a 304 for the old picture.
//
//   orvanta_httpload [REQUESTS] [MAX_SECONDS]      (default 100000 requests, 300 s)
//
// Prints requests/s, rotations, torn bodies and the validator findings; exits non-zero on a
// torn body, a failed exchange, or a stale validator under the served-file configuration that
// the project recommends (the second server below). nginx's default configuration is run too
// and its stale validators are reported, not judged: they are nginx's, not the program's.
#include "displayu1.h"
#include "fixedpaths.h"
#include "nginx.h"
#include "testsupport.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using webtest::loopback;
using webtest::Nginx;
using webtest::noisePicture;

const char kRequestPath[] = "/images/JpgForTweak.jpg";
constexpr int kClients = 16;

struct Response {
    int status = 0;
    std::string etag;
    std::string lastModified;
    std::string body;
};

// One keep-alive connection to 127.0.0.1; reconnects when the server has closed it.
class Connection {
public:
    explicit Connection(quint16 port) : port_(port) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { drop(); }

    bool get(const std::string& extraHeaders, Response& response) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0 && !open())
                return false;
            if (exchange(extraHeaders, response))
                return true;
            drop(); // the server may have closed an idle or used-up connection: once more
        }
        return false;
    }

private:
    bool open() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const sockaddr_in address = loopback(port_);
        if (fd_ < 0 ||
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            drop();
            return false;
        }
        buffer_.clear();
        return true;
    }
    void drop() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool fill() {
        char chunk[65536];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        buffer_.append(chunk, std::size_t(got));
        return true;
    }
    static std::string header(std::string_view head, std::string_view name) {
        for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
             at = head.find("\r\n", at + 2)) {
            const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
            if (line.size() > name.size() && line[name.size()] == ':' &&
                std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                    return std::tolower(uchar(a)) == std::tolower(uchar(b));
                })) {
                std::string_view value = line.substr(name.size() + 1);
                while (!value.empty() && value.front() == ' ')
                    value.remove_prefix(1);
                return std::string(value);
            }
        }
        return {};
    }
    bool exchange(const std::string& extraHeaders, Response& response) {
        const std::string request = std::string("GET ") + kRequestPath +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return false;
        std::size_t headEnd;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return false;
        const std::string_view head(buffer_.data(), headEnd + 2);
        if (!head.starts_with("HTTP/1.1 "))
            return false;
        response.status = std::atoi(buffer_.c_str() + 9);
        response.etag = header(head, "ETag");
        response.lastModified = header(head, "Last-Modified");
        const std::string length = header(head, "Content-Length");
        const bool closes = header(head, "Connection") == "close";
        const std::size_t bodyLength = length.empty() ? 0 : std::stoul(length);
        while (buffer_.size() < headEnd + 4 + bodyLength)
            if (!fill())
                return false;
        response.body.assign(buffer_, headEnd + 4, bodyLength);
        buffer_.erase(0, headEnd + 4 + bodyLength);
        if (closes)
            drop();
        return true;
    }

    quint16 port_;
    int fd_ = -1;
    std::string buffer_;
};

struct Counts {
    std::atomic<long> issued{0};
    std::atomic<long> whole{0};
    std::atomic<long> torn{0};
    std::atomic<long> notOk{0};
    std::atomic<long> failed{0};
};

// After each rotation, the validators nginx sends and whether a browser holding the previous
// response would be told 304 (keep your old picture) for new content.
struct ValidatorCounts {
    int rotations = 0;
    int contentChanged = 0;
    int staleEtag = 0;         // content changed, ETag did not
    int staleLastModified = 0; // content changed, Last-Modified did not
    int wrong304 = 0;          // a conditional GET with the old validators got 304 for new content
};

ValidatorCounts checkValidators(TOrvantaF1& control, quint16 port, int rotations) {
    ValidatorCounts counts;
    Connection connection(port);
    Response previous;
    connection.get("", previous);
    for (int i = 0; i < rotations; ++i) {
        if (!control.DoCopyAFile())
            continue;
        QCoreApplication::processEvents();
        Response now;
        if (!connection.get("", now))
            continue;
        ++counts.rotations;
        if (now.body != previous.body) {
            ++counts.contentChanged;
            counts.staleEtag += now.etag == previous.etag;
            counts.staleLastModified += now.lastModified == previous.lastModified;
            Response conditional;
            std::string headers;
            if (!previous.etag.empty())
                headers += "If-None-Match: " + previous.etag + "\r\n";
            if (!previous.lastModified.empty())
                headers += "If-Modified-Since: " + previous.lastModified + "\r\n";
            if (connection.get(headers, conditional) && conditional.status == 304)
                ++counts.wrong304;
        }
        previous = now;
    }
    return counts;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication app(argc, argv);
    const long requests = argc > 1 ? std::atol(argv[1]) : 100000;
    const long maxSeconds = argc > 2 ? std::atol(argv[2]) : 300;
    const QString nginx = QStandardPaths::findExecutable(
        QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    if (nginx.isEmpty()) {
        std::fprintf(stderr, "nginx is not installed (tools/install-deps.sh installs it)\n");
        return 2;
    }

    QTemporaryDir tmp;
    const QString web = tmp.path() + QStringLiteral("/www/images/");
    QDir().mkpath(web);
    const QString workDir = tmp.path() + QStringLiteral("/work");
    // Four supply files; two of them the same size with different pixels (a BMP's size is
    // fixed by its dimensions), which nginx's ETag (modification second and size) cannot tell
    // apart within one second.
    std::mt19937 random(11);
    const struct {
        const char* name;
        int w, h;
        const char* format;
    } supply[] = {{"QuotesSupply/a.bmp", 200, 150, "BMP"},
                  {"QuotesSupply/b.bmp", 200, 150, "BMP"},
                  {"QuotesSupply/c.png", 160, 160, "PNG"},
                  {"QuotesSupply/d.ppm", 240, 100, "PPM"}};
    std::vector<std::string> files;
    for (const auto& s : supply) {
        const QByteArray bytes = noisePicture(s.w, s.h, s.format, random);
        files.emplace_back(bytes.constData(), std::size_t(bytes.size()));
        testsupport::writeFile(workDir + u'/' + QLatin1String(s.name), bytes);
    }
    testsupport::CurrentDir cwd(workDir);

    TOrvantaF1 control;
    OrvantaF1 = &control;
    TDisplayF1 display;
    DisplayF1 = &display;
    control.Timer1->stop();
    TOrvantaF1TestAccess::destPath(control) = web;
    TOrvantaF1TestAccess::formActivate(control);

    bool ok = true;
    {
        Nginx server(tmp.path() + "/default", "");
        QDir().mkpath(tmp.path() + "/default");
        QFile::link(tmp.path() + "/www", tmp.path() + "/default/www");
        const QString why = server.start(nginx);
        if (!why.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(why));
            return 2;
        }

        Counts counts;
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&, port = server.port()] {
                Connection connection(port);
                Response response;
                while (!stop && counts.issued.fetch_add(1) < requests) {
                    if (!connection.get("", response)) {
                        ++counts.failed;
                        continue;
                    }
                    if (response.status != 200)
                        ++counts.notOk;
                    else if (std::find(files.begin(), files.end(), response.body) != files.end())
                        ++counts.whole;
                    else
                        ++counts.torn;
                }
            });
        long rotations = 0;
        long failedCopies = 0;
        QElapsedTimer clock;
        clock.start();
        while (counts.whole + counts.torn + counts.notOk + counts.failed < requests &&
               clock.elapsed() < maxSeconds * 1000) {
            if (control.DoCopyAFile())
                ++rotations;
            else
                ++failedCopies;
            QCoreApplication::processEvents();
        }
        stop = true;
        for (std::thread& client : clients)
            client.join();
        const double seconds = double(clock.elapsed()) / 1000;
        const long done = counts.whole + counts.torn + counts.notOk + counts.failed;
        std::printf("load: %ld GETs on %d keep-alive connections in %.1f s: %.0f requests/s\n",
                    done, kClients, seconds, double(done) / seconds);
        std::printf("      %ld rotations (%.0f/s), %ld failed copies\n", rotations,
                    double(rotations) / seconds, failedCopies);
        std::printf("      %ld whole bodies, %ld torn, %ld not 200, %ld failed exchanges\n",
                    counts.whole.load(), counts.torn.load(), counts.notOk.load(),
                    counts.failed.load());
        ok = ok && counts.torn == 0 && counts.notOk == 0 && counts.failed == 0 && rotations > 0 &&
             done == requests;

        const ValidatorCounts v = checkValidators(control, server.port(), 400);
        std::printf("validators, nginx's defaults: %d rotations, %d changed the content; ETag "
                    "unchanged %d times, Last-Modified unchanged %d times, conditional GET "
                    "answered 304 for new content %d times\n",
                    v.rotations, v.contentChanged, v.staleEtag, v.staleLastModified, v.wrong304);
    }
    {
        // The served file with its validators off: every GET gets the current picture.
        Nginx server(tmp.path() + "/nocache",
                     "location = /images/JpgForTweak.jpg { etag off; if_modified_since off; "
                     "add_header Cache-Control \"no-cache\"; }");
        QDir().mkpath(tmp.path() + "/nocache");
        QFile::link(tmp.path() + "/www", tmp.path() + "/nocache/www");
        const QString why = server.start(nginx);
        if (!why.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(why));
            return 2;
        }
        const ValidatorCounts v = checkValidators(control, server.port(), 400);
        std::printf("validators, etag off + if_modified_since off: %d rotations, %d changed the "
                    "content, conditional GET answered 304 for new content %d times\n",
                    v.rotations, v.contentChanged, v.wrong304);
        ok = ok && v.contentChanged > 0 && v.wrong304 == 0;
    }
    QStringList strays = QDir(web).entryList(QDir::Files | QDir::Hidden | QDir::System);
    strays.removeAll(QLatin1String(orv::kTargetName));
    std::printf("stray files in the target folder: %lld\n", static_cast<long long>(strays.size()));
    ok = ok && strays.isEmpty();
    std::printf("httpload %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
