#pragma once
// The web server of the tests and benchmarks that serve the target: nginx on 127.0.0.1 on a
// free port, with a configuration of its own, and the small socket helpers it is probed with.
#include "noisepicture.h"
#include "testsupport.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace webtest {

// What a run that needs nginx says when it finds none.
inline constexpr char kNoNginx[] = "nginx is not installed (tools/install-deps.sh installs it)";

// nginx where Debian installs it, else on the PATH; empty when it is not installed.
inline QString findNginx() {
    return QStandardPaths::findExecutable(
        QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
}

inline sockaddr_in loopback(quint16 port) {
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
inline quint16 freePort() {
    Socket s;
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (s.get() < 0 || ::bind(s.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

inline bool connectTo(const Socket& s, quint16 port) {
    const sockaddr_in address = loopback(port);
    return s.get() >= 0 &&
           ::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// nginx on 127.0.0.1 with a configuration of its own, everything it writes kept in `dir`, in
// the foreground as one process, so it is stopped by its process id. Stopped when this object
// goes, also when the test fails halfway.
class Nginx {
public:
    // `serverLines` go into the server block as they are (a location, headers).
    explicit Nginx(const QString& dir, const QByteArray& serverLines = {})
        : dir_(dir), serverLines_(serverLines) {}
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;
    ~Nginx() { stop(); }

    quint16 port() const { return port_; }
    qint64 processId() const { return process_.processId(); }

    // `httpLines` go into the http block as they are (a proxy_cache_path).
    void setHttpLines(const QByteArray& httpLines) { httpLines_ = httpLines; }
    // As many clients at once as `connections` (a few thousand by default).
    void setWorkerConnections(int connections) { workerConnections_ = connections; }

    // Serves with worker processes that run as `user`, as a system's nginx does (the master
    // must run as root for that).
    void runWorkersAs(const QByteArray& user) { workerUser_ = user; }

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
events { worker_connections CONNECTIONS; }
http {
    access_log off;
    client_body_temp_path DIR/temp/body;
    proxy_temp_path DIR/temp/proxy;
    fastcgi_temp_path DIR/temp/fastcgi;
    uwsgi_temp_path DIR/temp/uwsgi;
    scgi_temp_path DIR/temp/scgi;
    keepalive_requests 100000;
    HTTP_LINES
    server {
        listen 127.0.0.1:PORT;
        root DIR/www;
        SERVER_LINES
    }
}
)";
        if (!workerUser_.isEmpty())
            text.replace("master_process off;",
                         "master_process on;\nworker_processes 1;\nuser " + workerUser_ + ";");
        return text.replace("DIR", dir_.toUtf8())
            .replace("PORT", QByteArray::number(port))
            .replace("CONNECTIONS", QByteArray::number(workerConnections_))
            .replace("HTTP_LINES", httpLines_)
            .replace("SERVER_LINES", serverLines_);
    }

    QString dir_;
    QByteArray serverLines_;
    QByteArray workerUser_;
    QByteArray httpLines_;
    int workerConnections_ = 4096;
    QProcess process_;
    quint16 port_ = 0;
};

// Pictures of noise that compress to nothing, so each file is as large as its pixels; the
// formats decode cheaply, so the rotations are bound by the copy.
inline QByteArray noisePicture(int w, int h, const char* format, std::mt19937& random) {
    return testsupport::noisePicture(w, h, format, [&random] { return std::uint32_t(random()); });
}

} // namespace webtest
