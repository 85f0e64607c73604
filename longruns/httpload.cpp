// The served file under HTTP load: a real nginx on 127.0.0.1 serves the target folder while
// the program's rotation replaces the target as fast as it can, and 16 clients on keep-alive
// connections fetch it. Every body of a 200 must be one of the supply's files, whole. Then
// nginx's validators under the shipped site, with pictures replaced back to back: nginx's ETag
// is the modification second and the size, so a picture followed within one second by another
// of the same size keeps its ETag and Last-Modified, and a conditional request gets 304 for the
// new one. Counted over a camera roll (a folder of photos, or generated JPEGs of differing
// sizes when none is given) and over pictures of equal size; and the page's own requests,
// which ask with If-Unmodified-Since one second before the server's time, must never get a
// picture in the second it was written.
//
//   orvanta_httpload [REQUESTS] [MAX_SECONDS] [PHOTO_FOLDER]   (default 100000 requests, 300 s)
//
// Prints requests/s, rotations, torn bodies and the validator counts; exits non-zero on a torn
// body, a failed exchange, a site without working validators or a page request that got a
// picture in its own second. The blind spot itself is nginx's and is reported, not judged.
#include "filecopy.h"
#include "fixedpaths.h"
#include "http.h"
#include "nginx.h"
#include "served.h"
#include "testsupport.h"

#include <QBuffer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using webtest::httpDate;
using webtest::httpHeader;
using webtest::httpStatus;
using webtest::loopback;
using webtest::noisePicture;
using webtest::parseHttpDate;

const char kRequestPath[] = "/images/JpgForTweak.jpg";
constexpr int kClients = 16;

struct Response {
    int status = 0;
    std::string etag;
    std::string lastModified;
    std::string date;
    std::string cacheControl;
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
        return request("GET", extraHeaders, response);
    }
    bool request(const char* method, const std::string& extraHeaders, Response& response) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0 && !open())
                return false;
            if (exchange(method, extraHeaders, response))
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
    bool exchange(const char* method, const std::string& extraHeaders, Response& response) {
        const std::string request = std::string(method) + ' ' + kRequestPath +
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
        response.status = httpStatus(buffer_);
        response.etag = httpHeader(head, "ETag");
        response.lastModified = httpHeader(head, "Last-Modified");
        response.date = httpHeader(head, "Date");
        response.cacheControl = httpHeader(head, "Cache-Control");
        const std::string length = httpHeader(head, "Content-Length");
        const bool closes = httpHeader(head, "Connection") == "close";
        const bool hasBody = std::string_view(method) != "HEAD" && response.status != 304;
        const std::size_t bodyLength = length.empty() || !hasBody ? 0 : std::stoul(length);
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

// The requests handed out to the clients, and what they got.
struct Counts : webtest::FetchCounts<long> {
    std::atomic<long> issued{0};
};

// Pictures replaced back to back, each followed by the requests that show the blind spot.
struct BlindSpot {
    int rotations = 0;
    int sameSecond = 0;     // written within the second of the picture before
    int sameValidators = 0; // ETag and Last-Modified as for the picture before
    int wrong304 = 0;       // a conditional request with the validators before got 304
    int pageRefused = 0;    // the page's request got 412, without the picture
    int pagePicture = 0;    // the page's request got the picture
    int pageTooSoon = 0;    // ... in the second it was written: could be replaced unseen
};

// `pictures` are the files' paths; consecutive ones must differ in content.
BlindSpot measureBlindSpot(quint16 port, const std::string& target,
                           const std::vector<std::string>& pictures, int rotations) {
    BlindSpot counts;
    Connection connection(port);
    Response before;
    std::time_t beforeSecond = -1;
    for (int i = 0; i < rotations; ++i) {
        struct stat st;
        Response now;
        if (!orv::copyOver(pictures[std::size_t(i) % pictures.size()], target) ||
            ::stat(target.c_str(), &st) != 0 || !connection.request("HEAD", "", now))
            continue;
        ++counts.rotations;
        if (beforeSecond >= 0) {
            counts.sameSecond += st.st_mtime == beforeSecond;
            counts.sameValidators +=
                now.etag == before.etag && now.lastModified == before.lastModified;
            Response conditional;
            if (connection.request("HEAD",
                                   "If-None-Match: " + before.etag +
                                       "\r\nIf-Modified-Since: " + before.lastModified + "\r\n",
                                   conditional) &&
                conditional.status == 304)
                ++counts.wrong304;
        }
        // As the page asks: If-Unmodified-Since one second before the server's time, as far as
        // its last Date tells.
        Response page;
        if (connection.request(
                "GET", "If-Unmodified-Since: " + httpDate(parseHttpDate(now.date) - 1) + "\r\n",
                page)) {
            counts.pageRefused += page.status == 412;
            if (page.status == 200) {
                ++counts.pagePicture;
                counts.pageTooSoon += parseHttpDate(page.lastModified) >= parseHttpDate(page.date);
            }
        }
        before = now;
        beforeSecond = st.st_mtime;
    }
    return counts;
}

// A description of a set of pictures' sizes: their range and how many there are.
std::string describeSizes(const std::vector<std::string>& paths) {
    std::vector<qint64> sizes;
    for (const std::string& path : paths)
        sizes.push_back(QFileInfo(QString::fromStdString(path)).size());
    std::sort(sizes.begin(), sizes.end());
    const long distinct = long(std::unique(sizes.begin(), sizes.end()) - sizes.begin());
    char text[160];
    std::snprintf(text, sizeof text, "%zu files of %lld to %lld bytes, %ld distinct sizes",
                  paths.size(), static_cast<long long>(sizes.front()),
                  static_cast<long long>(sizes.back()), distinct);
    return text;
}

// The photos of `folder` (JPEGs, in name order, at most 200), or generated JPEGs of differing
// sizes in `scratch` when no folder is given.
std::vector<std::string> cameraRoll(const QString& folder, const QString& scratch,
                                    std::mt19937& random) {
    std::vector<std::string> paths;
    if (!folder.isEmpty()) {
        QStringList found;
        QDirIterator it(folder, {"*.jpg", "*.jpeg", "*.JPG", "*.JPEG"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next();
        found.sort();
        for (const QString& path : found.mid(0, 200))
            paths.push_back(path.toStdString());
        return paths;
    }
    QDir().mkpath(scratch);
    for (int i = 0; i < 24; ++i) {
        const QString path = scratch + QStringLiteral("/photo%1.jpg").arg(i);
        testsupport::writeFile(path, noisePicture(int(300 + random() % 200),
                                                  int(200 + random() % 150), "JPEG", random));
        paths.push_back(path.toStdString());
    }
    return paths;
}

void printBlindSpot(const char* what, const std::string& sizes, const BlindSpot& b) {
    std::printf("blind spot, %s (%s): %d rotations back to back, %d within the second of the "
                "one before; ETag and Last-Modified as before %d times; a conditional request "
                "with the validators before got 304 for the new picture %d times\n",
                what, sizes.c_str(), b.rotations, b.sameSecond, b.sameValidators, b.wrong304);
    std::printf("      the page's requests: 412 without the picture %d times, the picture %d "
                "times, of which in the second it was written %d\n",
                b.pageRefused, b.pagePicture, b.pageTooSoon);
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication app(argc, argv);
    const long requests = argc > 1 ? std::atol(argv[1]) : 100000;
    const long maxSeconds = argc > 2 ? std::atol(argv[2]) : 300;
    const QString nginx = longrun::findNginx();
    if (nginx.isEmpty())
        return 2;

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

    testsupport::HandRotatedWindows windows(web);
    TOrvantaF1& control = windows.control;
    TOrvantaF1TestAccess::formActivate(control);

    bool ok = true;
    {
        const auto server =
            longrun::startNginx(nginx, tmp.path() + "/default", tmp.path() + "/www", "");
        if (!server)
            return 2;

        Counts counts;
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&, port = server->port()] {
                Connection connection(port);
                Response response;
                while (!stop && counts.issued.fetch_add(1) < requests) {
                    if (!connection.get("", response)) {
                        ++counts.failed;
                        continue;
                    }
                    counts.answered(response.status, [&] {
                        return std::find(files.begin(), files.end(), response.body) != files.end();
                    });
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
    }
    {
        // The picture served as the shipped site serves it.
        const QByteArray location = longrun::siteLocation(tmp.path() + "/www");
        if (location.isEmpty())
            return 2;
        const auto server =
            longrun::startNginx(nginx, tmp.path() + "/site", tmp.path() + "/www", location);
        if (!server)
            return 2;
        const std::string target = (web + QLatin1String(orv::kTargetName)).toStdString();

        // Without a rotation the validators do their work: asked with them, the server answers
        // 304, and the answer carries the site's Cache-Control.
        Connection connection(server->port());
        Response first, again;
        const bool revalidates =
            connection.request("HEAD", "", first) && !first.etag.empty() &&
            first.cacheControl == ORVANTA_CACHE_CONTROL &&
            connection.request("HEAD",
                               "If-None-Match: " + first.etag +
                                   "\r\nIf-Modified-Since: " + first.lastModified + "\r\n",
                               again) &&
            again.status == 304;
        std::printf("validators under the shipped site: ETag %s, Last-Modified %s, Cache-Control "
                    "%s; asked with them: %d\n",
                    first.etag.c_str(), first.lastModified.c_str(), first.cacheControl.c_str(),
                    again.status);
        ok = ok && revalidates;

        std::vector<std::string> equal;
        for (int i = 0; i < 8; ++i) {
            const QString path = tmp.path() + QStringLiteral("/equal/%1.bmp").arg(i);
            testsupport::writeFile(path, noisePicture(200, 150, "BMP", random));
            equal.push_back(path.toStdString());
        }
        const QString photos = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
        const std::vector<std::string> roll = cameraRoll(photos, tmp.path() + "/roll", random);
        if (roll.size() < 2) {
            std::fprintf(stderr, "fewer than two JPEGs in %s\n", qPrintable(photos));
            return 2;
        }
        const std::string rollName = photos.isEmpty()
                                         ? std::string("camera roll stand-in, generated JPEGs")
                                         : "camera roll " + photos.toStdString();
        for (const auto& [name, sizes, counts] :
             {std::tuple{rollName, describeSizes(roll),
                         measureBlindSpot(server->port(), target, roll, 400)},
              std::tuple{std::string("equal size, BMPs of 200x150"), describeSizes(equal),
                         measureBlindSpot(server->port(), target, equal, 400)}}) {
            printBlindSpot(name.c_str(), sizes, counts);
            ok = ok && counts.rotations > 0 && counts.pageTooSoon == 0;
        }
    }
    QStringList strays = QDir(web).entryList(QDir::Files | QDir::Hidden | QDir::System);
    strays.removeAll(QLatin1String(orv::kTargetName));
    std::printf("stray files in the target folder: %lld\n", static_cast<long long>(strays.size()));
    ok = ok && strays.isEmpty();
    std::printf("httpload %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
