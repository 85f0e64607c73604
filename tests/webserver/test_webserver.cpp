// The rotation under a real web server: nginx serves the target folder while the rotation step
// replaces the target again and again, and a client fetching the target over HTTP at the same
// time must only ever receive one of the supply files, whole. A target rewritten in place would
// hand the client empty or half-written pictures.
#include "fixedpaths.h"
#include "http.h"
#include "nginx.h"
#include "testsupport.h"

#include <QBuffer>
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>

namespace {

using webtest::connectTo;
using webtest::loopback;
using webtest::Nginx;
using webtest::noisePicture;
using webtest::Socket;

constexpr int kMinRotations = 500;
constexpr int kMinReads = 2000;
constexpr qint64 kMaxRunMs = 45'000;
const char kRequestPath[] = "/images/JpgForTweak.jpg";

// One GET on a connection of its own. HTTP/1.0: the server closes the connection after the
// body, so everything up to the end of the stream is the response. `response` is reused from
// call to call (no large allocation per request), `body` points into it. False when the
// exchange itself failed (no connection, no complete header).
bool httpGet(quint16 port, const char* path, std::string& response, int& status,
             std::string_view& body) {
    Socket s;
    const timeval timeout{5, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (!connectTo(s, port))
        return false;
    const std::string request =
        std::string("GET ") + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(s.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return false;
    constexpr std::size_t kChunk = 65536;
    response.clear();
    for (;;) {
        const std::size_t had = response.size();
        response.resize(had + kChunk);
        const ssize_t got = ::recv(s.get(), response.data() + had, kChunk, 0);
        response.resize(had + static_cast<std::size_t>(got > 0 ? got : 0));
        if (got < 0)
            return false;
        if (got == 0)
            break;
    }
    const std::size_t headerEnd = response.find("\r\n\r\n");
    if (!response.starts_with("HTTP/1.") || headerEnd == std::string::npos || response.size() < 12)
        return false;
    status = webtest::httpStatus(response);
    body = std::string_view(response).substr(headerEnd + 4);
    return true;
}

struct ClientCounts : webtest::FetchCounts<int> {
    std::atomic<int> reads{0};
};

// Fetches the target until told to stop; every 200 must carry one of `files` exactly.
void fetchLoop(quint16 port, const QList<QByteArray>& files, const std::atomic<bool>& stop,
               ClientCounts& counts) {
    std::string response;
    response.reserve(2 << 20);
    while (!stop.load()) {
        int status = 0;
        std::string_view body;
        if (!httpGet(port, kRequestPath, response, status, body)) {
            ++counts.failed;
            continue;
        }
        ++counts.reads;
        counts.answered(status, [&] {
            return std::any_of(files.begin(), files.end(), [&](const QByteArray& file) {
                return std::string_view(file.constData(), std::size_t(file.size())) == body;
            });
        });
        // Leaves the rotations and the server their share of a small machine; at this pace
        // the reads still outnumber the rotations several times over.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

class TestWebServer : public QObject {
    Q_OBJECT

private slots:
    void readersNeverSeeAPartialPicture() {
        const QString nginx = webtest::findNginx();
        if (nginx.isEmpty())
            QFAIL(webtest::kNoNginx);

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString web = tmp.path() + QStringLiteral("/www/images/");
        QVERIFY(QDir().mkpath(web));
        const QString workDir = tmp.path() + QStringLiteral("/work");

        // Three supply files of clearly different sizes, each over 200 KB.
        struct Supply {
            const char* name;
            int w, h;
            const char* format;
        };
        const Supply supply[] = {{"QuotesSupply/small.png", 280, 280, "PNG"},
                                 {"QuotesSupply/medium.ppm", 400, 380, "PPM"},
                                 {"QuotesSupply/large.bmp", 560, 540, "BMP"}};
        std::mt19937 random(7);
        QList<QByteArray> files;
        for (const Supply& s : supply) {
            files << noisePicture(s.w, s.h, s.format, random);
            QVERIFY(files.last().size() >= 200 * 1024);
            QVERIFY(testsupport::writeFile(workDir + u'/' + QLatin1String(s.name), files.last()));
        }
        testsupport::CurrentDir cwd(workDir);

        testsupport::HandRotatedWindows windows(web); // the loop below does the rotating
        TOrvantaF1& control = windows.control;

        // The activation scans the supply and makes the first copy, so the target exists
        // before the first request.
        TOrvantaF1TestAccess::formActivate(control);
        QVERIFY(files.contains(testsupport::readAll(web + QLatin1String(orv::kTargetName))));

        Nginx server(tmp.path());
        const QString why = server.start(nginx);
        QVERIFY2(why.isEmpty(), qPrintable(why));

        ClientCounts counts;
        std::atomic<bool> stop{false};
        std::thread client(fetchLoop, server.port(), std::cref(files), std::cref(stop),
                           std::ref(counts));
        // Stops and joins the client however this function is left.
        struct Joiner {
            std::atomic<bool>& stop;
            std::thread& client;
            void join() {
                stop = true;
                if (client.joinable())
                    client.join();
            }
            ~Joiner() { join(); }
        } joiner{stop, client};

        int rotations = 0;
        QElapsedTimer clock;
        clock.start();
        while ((rotations < kMinRotations || counts.reads.load() < kMinReads) &&
               clock.elapsed() < kMaxRunMs) {
            QVERIFY(control.DoCopyAFile());
            ++rotations;
            QCoreApplication::processEvents(); // let the display window paint, as it would
        }
        joiner.join(); // the counts are final from here on
        const qint64 runMs = clock.elapsed();
        std::printf("webserver: %d rotations, %d reads (%d whole pictures, %d torn, %d not 200, "
                    "%d failed exchanges) in %lld ms\n",
                    rotations, counts.reads.load(), counts.whole.load(), counts.torn.load(),
                    counts.notOk.load(), counts.failed.load(), static_cast<long long>(runMs));
        std::fflush(stdout);

        QCOMPARE(counts.torn.load(), 0);
        QCOMPARE(counts.notOk.load(), 0);
        QCOMPARE(counts.failed.load(), 0);
        QVERIFY(rotations >= kMinRotations);
        QVERIFY(counts.reads.load() >= kMinReads);
        // The rotations leave nothing else behind in the served folder, and never touch the
        // supply.
        QCOMPARE(QDir(web).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QLatin1String(orv::kTargetName)});
        for (qsizetype i = 0; i < files.size(); ++i)
            QCOMPARE(testsupport::readAll(QLatin1String(supply[i].name)), files[i]);
    }

    // The program under a strict umask replaces the served picture; nginx's workers, as
    // www-data, must still be allowed to read each new one. Needs root: only a root master
    // process starts its workers as another user.
    void servedPictureStaysReadableUnderAnyUmask() {
        const QString nginx = webtest::findNginx();
        if (nginx.isEmpty())
            QFAIL(webtest::kNoNginx);
        if (::geteuid() != 0)
            QSKIP("needs root: nginx starts its workers as www-data only from a root master");

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        // The workers must be able to reach the served folder.
        QVERIFY(QFile::setPermissions(
            tmp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                            QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup));
        const QString web = tmp.path() + QStringLiteral("/www/images/");
        QVERIFY(QDir().mkpath(web));
        const QString workDir = tmp.path() + QStringLiteral("/work");
        std::mt19937 random(11);
        QList<QByteArray> files;
        for (const char* name :
             {"QuotesSupply/a.png", "QuotesSupply/b.png", "QuotesSupply/c.png"}) {
            files << noisePicture(40 + int(files.size()) * 8, 40, "PNG", random);
            QVERIFY(testsupport::writeFile(workDir + u'/' + QLatin1String(name), files.last()));
        }
        testsupport::CurrentDir cwd(workDir);

        testsupport::HandRotatedWindows windows(web);
        TOrvantaF1& control = windows.control;
        const QString target = web + QLatin1String(orv::kTargetName);
        // The first copy makes the target as any new file: 0644 under the usual umask.
        const mode_t previous = ::umask(022);
        TOrvantaF1TestAccess::formActivate(control);
        const auto modeOf = [&target] {
            struct stat st;
            return ::stat(target.toLocal8Bit().constData(), &st) == 0 ? st.st_mode & 07777 : 0;
        };
        QCOMPARE(modeOf(), mode_t{0644});

        Nginx server(tmp.path());
        server.runWorkersAs("www-data");
        const QString why = server.start(nginx);
        QVERIFY2(why.isEmpty(), qPrintable(why));

        std::string response;
        for (const mode_t umask : {022, 027, 077}) {
            ::umask(umask);
            for (int rotation = 0; rotation < 10; ++rotation) {
                const bool copied = control.DoCopyAFile();
                QVERIFY(copied);
                const QByteArray now = testsupport::readAll(target);
                QVERIFY(files.contains(now));
                int status = 0;
                std::string_view body;
                QVERIFY(httpGet(server.port(), kRequestPath, response, status, body));
                QCOMPARE(status, 200);
                QVERIFY(body == std::string_view(now.constData(), std::size_t(now.size())));
            }
            std::printf("webserver: served file mode %o after 10 rotations under umask %03o\n",
                        modeOf(), umask);
            std::fflush(stdout);
            QCOMPARE(modeOf(), mode_t{0644});
        }
        ::umask(previous);
    }
};

ORVANTA_TEST_MAIN(TestWebServer)
#include "test_webserver.moc"
