// The rotation under a real web server: nginx serves the target folder while the rotation step
// replaces the target again and again, and a client fetching the target over HTTP at the same
// time must only ever receive one of the supply files, whole. A target rewritten in place would
// hand the client empty or half-written pictures.
#include "displayu1.h"
#include "fixedpaths.h"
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr int kMinRotations = 500;
constexpr int kMinReads = 2000;
constexpr qint64 kMaxRunMs = 45'000;
const char kRequestPath[] = "/images/JpgForTweak.jpg";

sockaddr_in loopback(quint16 port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// A port on 127.0.0.1 that was free a moment ago; the server may still lose it to someone else,
// so starting it is retried on another.
quint16 freePort() {
    Socket s;
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (s.get() < 0 || ::bind(s.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

bool connectTo(const Socket& s, quint16 port) {
    const sockaddr_in address = loopback(port);
    return s.get() >= 0 &&
           ::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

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
    status = std::atoi(response.c_str() + 9);
    body = std::string_view(response).substr(headerEnd + 4);
    return true;
}

// nginx on 127.0.0.1 with a configuration of its own, everything it writes kept in `dir`, in
// the foreground as one process, so it is stopped by its process id. Stopped when this object
// goes, also when the test fails halfway.
class Nginx {
public:
    explicit Nginx(const QString& dir) : dir_(dir) {}
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;
    ~Nginx() { stop(); }

    quint16 port() const { return port_; }

    // Serves `dir`/www. Returns an empty text when the server answers, else why it does not.
    QString start(const QString& program) {
        QDir().mkpath(dir_ + "/temp");
        QString why;
        for (int attempt = 0; attempt < 5; ++attempt) {
            const quint16 port = freePort();
            if (port == 0)
                return QStringLiteral("no free port on 127.0.0.1");
            if (!testsupport::writeFile(dir_ + "/nginx.conf", config(port)))
                return QStringLiteral("cannot write the configuration");
            process_.setProcessChannelMode(QProcess::ForwardedChannels);
            process_.start(
                program, {"-p", dir_ + "/", "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"});
            if (!process_.waitForStarted(5000))
                return program + ": " + process_.errorString();
            QElapsedTimer clock;
            clock.start();
            while (process_.state() == QProcess::Running && clock.elapsed() < 5000) {
                Socket probe;
                if (connectTo(probe, port)) {
                    port_ = port;
                    return {};
                }
                QThread::msleep(20);
            }
            why = QString::fromUtf8(testsupport::readAll(dir_ + "/error.log"));
            stop();
        }
        return QStringLiteral("nginx did not start: ") + why;
    }

    void stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        const qint64 pid = process_.processId();
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        if (!process_.waitForFinished(5000)) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            process_.waitForFinished(5000);
        }
    }

private:
    QByteArray config(quint16 port) const {
        QByteArray text = R"(daemon off;
master_process off;
pid DIR/nginx.pid;
error_log DIR/error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path DIR/temp/body;
    proxy_temp_path DIR/temp/proxy;
    fastcgi_temp_path DIR/temp/fastcgi;
    uwsgi_temp_path DIR/temp/uwsgi;
    scgi_temp_path DIR/temp/scgi;
    server {
        listen 127.0.0.1:PORT;
        root DIR/www;
    }
}
)";
        return text.replace("DIR", dir_.toUtf8()).replace("PORT", QByteArray::number(port));
    }

    QString dir_;
    QProcess process_;
    quint16 port_ = 0;
};

// Pictures of noise that compress to nothing, so each file is as large as its pixels; the
// formats decode cheaply, so the rotations are bound by the copy.
QByteArray noisePicture(int w, int h, const char* format, std::mt19937& random) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = 0xff000000u | (random() & 0xffffffu);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

struct ClientCounts {
    std::atomic<int> reads{0};
    std::atomic<int> ok{0};
    std::atomic<int> torn{0};
    std::atomic<int> notOk{0};
    std::atomic<int> failed{0};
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
        if (status != 200)
            ++counts.notOk;
        else if (std::any_of(files.begin(), files.end(), [&](const QByteArray& file) {
                     return std::string_view(file.constData(), std::size_t(file.size())) == body;
                 }))
            ++counts.ok;
        else
            ++counts.torn;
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
        const QString nginx = QStandardPaths::findExecutable(
            QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
        if (nginx.isEmpty())
            QFAIL("nginx is not installed (tools/install-deps.sh installs it)");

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

        TOrvantaF1 control;
        OrvantaF1 = &control;
        TDisplayF1 display;
        DisplayF1 = &display;
        control.Timer1->stop(); // the loop below does the rotating
        TOrvantaF1TestAccess::destPath(control) = web;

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
                    rotations, counts.reads.load(), counts.ok.load(), counts.torn.load(),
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
};

ORVANTA_TEST_MAIN(TestWebServer)
#include "test_webserver.moc"
