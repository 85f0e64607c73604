#pragma once
// The servers that pictures are published to in the tests, each started by the test as the
// user who runs it, on 127.0.0.1, with everything it writes in a folder of its own: OpenSSH's
// sshd (SFTP), nginx with its WebDAV methods, proftpd (FTP) and Ceph's radosgw (S3). The
// clients' credentials are where users keep them: an ssh-agent of the test's, a ~/.netrc in
// a home of the test's, the AWS variables.
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace publishtest {

inline constexpr char kFtpUser[] = "u";
inline constexpr char kPassword[] = "secret";
inline constexpr char kAwsKey[] = "ORVANTATESTKEY";
inline constexpr char kAwsSecret[] = "orvanta-test-secret";
inline constexpr char kBucket[] = "pictures";
inline constexpr char kEmptySha256[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

inline std::string userName() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? entry->pw_name : "root";
}

inline QByteArray groupName() {
    const group* entry = ::getgrgid(::getgid());
    return entry ? entry->gr_name : "root";
}

inline bool writeText(const QString& path, const QByteArray& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

inline QByteArray readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline sockaddr_in loopback(quint16 port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening socket on 127.0.0.1 that never accepts: the kernel completes the connections
// and nothing ever answers, as a hung server does. Port 0 picks a free one.
class SilentListener {
public:
    explicit SilentListener(quint16 port = 0)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address = loopback(port);
        socklen_t size = sizeof address;
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::listen(fd_, 16) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port_ = ntohs(address.sin_port);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    ~SilentListener() { ::close(fd_); }
    quint16 port() const { return port_; }

private:
    int fd_;
    quint16 port_ = 0;
};

// A port on 127.0.0.1 that was free a moment ago.
inline quint16 freePort() {
    return SilentListener().port();
}

inline bool answers(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A process of the test's, started by posix_spawn with its output appended to a log file.
// (Not QProcess: its way of starting a process hides the main thread's later locking from
// ThreadSanitizer, which then reports races that are none.)
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    QString start(const QString& program, const QStringList& args, const QString& log) {
        // Killed when the test ends by any means (a crash, a sanitizer's halt, exit()).
        std::vector<std::string> strings{"setpriv", "--pdeathsig", "KILL", "--",
                                         program.toStdString()};
        for (const QString& arg : args)
            strings.push_back(arg.toStdString());
        std::vector<char*> argv;
        for (std::string& arg : strings)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const std::string logPath = log.toStdString();
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int error = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            pid_ = -1;
            return program + ": " + QString::fromLocal8Bit(std::strerror(error));
        }
        return {};
    }

    bool running() {
        if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ > 0;
    }

    // Waits up to `ms` for the end; returns its exit code, or -1 (still running, or killed).
    int finish(int ms) {
        for (int waited = 0; running() && waited < ms; waited += 10)
            QThread::msleep(10);
        if (running())
            return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    void signal(int number) {
        if (pid_ > 0)
            ::kill(pid_, number);
    }

    void stop() {
        if (!running())
            return;
        signal(SIGCONT);
        signal(SIGTERM);
        if (finish(5000) == -1 && running()) {
            signal(SIGKILL);
            finish(5000);
        }
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

// A server process in the foreground, stopped by its process id when this object goes.
class Server {
public:
    // Starts `program` and waits until `port` answers; returns why not, or an empty text.
    QString start(const QString& program, const QStringList& args, quint16 port,
                  const QString& log) {
        if (QString why = process_.start(program, args, log); !why.isEmpty())
            return why;
        QElapsedTimer clock;
        clock.start();
        while (process_.running() && clock.elapsed() < 10000) {
            if (answers(port))
                return {};
            QThread::msleep(10);
        }
        return program + " did not answer on port " + QString::number(port) + ": " +
               QString::fromUtf8(readText(log));
    }

    void stop() { process_.stop(); }

    // Holds the server still, as a hung one: connections are still completed by the kernel.
    void pause() { process_.signal(SIGSTOP); }
    void resume() { process_.signal(SIGCONT); }

private:
    Child process_;
};

// Runs a tool to its end; returns why it failed, or an empty text. Its output goes to `out`.
inline QString run(const QString& program, const QStringList& args, QByteArray* out = nullptr) {
    QTemporaryDir dir;
    const QString log = dir.path() + "/output";
    Child child;
    if (QString why = child.start(program, args, log); !why.isEmpty())
        return why;
    const int code = child.finish(60000);
    const QByteArray output = readText(log);
    if (out)
        *out = output;
    if (code != 0)
        return program + " " + args.join(' ') + ": " + QString::fromUtf8(output);
    return {};
}

// sshd with its own host key, and an ssh-agent holding the one key it accepts.
class Sftp {
public:
    QString start(const QString& dir) {
        dir_ = dir;
        QDir().mkpath(dir + "/files");
        // As root, sshd wants its privilege separation folder.
        if (::getuid() == 0)
            QDir().mkpath("/run/sshd");
        for (const char* key : {"hostkey", "userkey"})
            if (QString why =
                    run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir + "/" + key});
                !why.isEmpty())
                return why;
        QFile::copy(dir + "/userkey.pub", dir + "/authorized_keys");
        port_ = freePort();
        const QByteArray config = "Port " + QByteArray::number(port_) +
                                  "\nListenAddress 127.0.0.1\nHostKey " + dir.toUtf8() +
                                  "/hostkey\nPidFile " + dir.toUtf8() +
                                  "/sshd.pid\nAuthorizedKeysFile " + dir.toUtf8() +
                                  "/authorized_keys\nUsePAM no\nStrictModes no\n"
                                  "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                  "Subsystem sftp internal-sftp\n";
        if (!writeText(dir + "/sshd_config", config))
            return "cannot write sshd_config";
        const QList<QByteArray> hostKey = readText(dir + "/hostkey.pub").split(' ');
        knownHosts_ = dir + "/known_hosts";
        writeText(knownHosts_, "[127.0.0.1]:" + QByteArray::number(port_) + " " + hostKey[0] + " " +
                                   hostKey[1] + "\n");
        writeText(dir + "/known_hosts_empty", "");
        if (QString why = sshd_.start("/usr/sbin/sshd", {"-D", "-e", "-f", dir + "/sshd_config"},
                                      port_, dir + "/sshd.log");
            !why.isEmpty())
            return why;
        const QString socket = dir + "/agent.sock";
        if (QString why = agent_.startAgent(socket); !why.isEmpty())
            return why;
        ::setenv("SSH_AUTH_SOCK", socket.toUtf8().constData(), 1);
        return run("ssh-add", {"-q", dir + "/userkey"});
    }

    std::string url(const QString& name, const std::string& user = userName()) const {
        return "sftp://" + user + "@127.0.0.1:" + std::to_string(port_) +
               (dir_ + "/files/" + name).toStdString();
    }
    QString file(const QString& name) const { return dir_ + "/files/" + name; }
    QString knownHosts() const { return knownHosts_; }
    QString emptyKnownHosts() const { return dir_ + "/known_hosts_empty"; }

private:
    struct Agent {
        Child process;
        QString startAgent(const QString& socket) {
            // ssh-agent is set-group-ID, which drops the kill on the test's end: it runs a
            // watcher of the test instead, and ends when that does.
            const QString watch =
                QStringLiteral("while kill -0 %1 2>/dev/null; do sleep 1; done").arg(::getpid());
            if (QString why = process.start("ssh-agent", {"-a", socket, "--", "bash", "-c", watch},
                                            socket + ".log");
                !why.isEmpty())
                return why;
            for (int i = 0; i < 500 && !QFile::exists(socket); ++i)
                QThread::msleep(10);
            return QFile::exists(socket) ? QString() : "ssh-agent made no socket";
        }
    };
    QString dir_, knownHosts_;
    quint16 port_ = 0;
    Server sshd_;
    Agent agent_;
};

// nginx with PUT and MOVE behind basic auth; GET for anybody, as a web host serves.
class WebDav {
public:
    QString start(const QString& dir, const QString& htpasswd) {
        dir_ = dir;
        QDir().mkpath(dir + "/files");
        QDir().mkpath(dir + "/temp");
        port_ = freePort();
        QByteArray config = R"(daemon off;
master_process off;
pid DIR/nginx.pid;
error_log DIR/error.log;
events { worker_connections 256; }
http {
    client_body_temp_path DIR/temp/body;
    proxy_temp_path DIR/temp/proxy;
    fastcgi_temp_path DIR/temp/fastcgi;
    uwsgi_temp_path DIR/temp/uwsgi;
    scgi_temp_path DIR/temp/scgi;
    access_log DIR/access.log;
    client_max_body_size 64m;
    server {
        listen 127.0.0.1:PORT;
        root DIR/files;
        location / {
            dav_methods PUT MOVE;
            limit_except GET HEAD {
                auth_basic "pictures";
                auth_basic_user_file HTPASSWD;
            }
        }
    }
}
)";
        config.replace("DIR", dir.toUtf8())
            .replace("PORT", QByteArray::number(port_))
            .replace("HTPASSWD", htpasswd.toUtf8());
        if (!writeText(dir + "/nginx.conf", config))
            return "cannot write nginx.conf";
        return nginx_.start("/usr/sbin/nginx",
                            {"-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
                            port_, dir + "/nginx.out");
    }

    std::string url(const QString& name, const std::string& user = kFtpUser) const {
        return "http://" + user + "@127.0.0.1:" + std::to_string(port_) + "/" + name.toStdString();
    }
    std::string webUrl(const QString& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name.toStdString();
    }
    QString file(const QString& name) const { return dir_ + "/files/" + name; }
    // The requests of a method that nginx logged so far.
    int logged(const QByteArray& method) const {
        return int(readText(dir_ + "/access.log").count("\"" + method + " "));
    }
    Server& server() { return nginx_; }

private:
    QString dir_;
    quint16 port_ = 0;
    Server nginx_;
};

// proftpd with one user of its own file, whose login folder is `dir`/files.
class Ftp {
public:
    QString start(const QString& dir, quint16 port = 0) {
        dir_ = dir;
        QDir().mkpath(dir + "/files");
        port_ = port ? port : freePort();
        const QByteArray d = dir.toUtf8();
        const QByteArray uid = QByteArray::number(::getuid());
        const QByteArray gid = QByteArray::number(::getgid());
        QByteArray crypted;
        if (QString why = run("openssl", {"passwd", "-1", kPassword}, &crypted); !why.isEmpty())
            return why;
        crypted = crypted.trimmed();
        writeText(dir + "/ftpd.passwd", QByteArray(kFtpUser) + ":" + crypted + ":" + uid + ":" +
                                            gid + "::" + d + "/files:/bin/sh\n");
        writeText(dir + "/ftpd.group", "g:x:" + gid + ":" + kFtpUser + "\n");
        // proftpd refuses user files that others may read.
        QFile::setPermissions(dir + "/ftpd.passwd", QFile::ReadOwner | QFile::WriteOwner);
        QFile::setPermissions(dir + "/ftpd.group", QFile::ReadOwner | QFile::WriteOwner);
        const passwd* me = ::getpwuid(::getuid());
        const QByteArray config =
            "ServerType standalone\nDefaultServer on\nPort " + QByteArray::number(port_) +
            "\nDefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\nUser " +
            QByteArray(me ? me->pw_name : "root") + "\nGroup " + groupName() + "\nPassivePorts " +
            QByteArray::number(port_ + 1) + " " + QByteArray::number(port_ + 40) +
            "\nAuthOrder mod_auth_file.c\nAuthUserFile " + d + "/ftpd.passwd\nAuthGroupFile " + d +
            "/ftpd.group\nRequireValidShell off\nRootLogin on\nPidFile " + d +
            "/proftpd.pid\nScoreboardFile " + d + "/proftpd.scoreboard\nDelayTable " + d +
            "/proftpd.delay\nWtmpLog off\nSystemLog " + d +
            "/proftpd.log\nTransferLog none\nAllowOverwrite on\nUseReverseDNS off\n"
            "<IfModule mod_ctrls.c>\nControlsEngine off\nControlsSocket " +
            d + "/proftpd.sock\n</IfModule>\n";
        if (!writeText(dir + "/proftpd.conf", config))
            return "cannot write proftpd.conf";
        return restart();
    }

    // Starts the server again on the same port after stop().
    QString restart() {
        return proftpd_.start("/usr/sbin/proftpd", {"-n", "-q", "-c", dir_ + "/proftpd.conf"},
                              port_, dir_ + "/proftpd.out");
    }
    void stop() { proftpd_.stop(); }

    std::string url(const QString& name, const std::string& user = kFtpUser) const {
        return "ftp://" + user + "@127.0.0.1:" + std::to_string(port_) + "/" + name.toStdString();
    }
    QString file(const QString& name) const { return dir_ + "/files/" + name; }

private:
    QString dir_;
    quint16 port_ = 0;
    Server proftpd_;
};

// Ceph's S3 gateway on a one-machine cluster (start-radosgw.sh), with one bucket.
class S3 {
public:
    QString start(const QString& dir, const QString& script) {
        dir_ = dir;
        port_ = freePort();
        QString why = run(script, {dir + "/ceph", QString::number(freePort()),
                                   QString::number(port_), kAwsKey, kAwsSecret});
        started_ = QFile::exists(dir + "/ceph/pids");
        return why;
    }
    ~S3() {
        if (!started_)
            return;
        // Killed: the OSD does not end on SIGTERM once its monitor is gone, and the cluster
        // keeps nothing worth saving.
        for (const QByteArray& pid : readText(dir_ + "/ceph/pids").split('\n'))
            if (pid.toInt() > 0)
                ::kill(pid.toInt(), SIGKILL);
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const QString& key) const {
        return std::string("s3://") + kBucket + "/" + key.toStdString();
    }

private:
    QString dir_;
    quint16 port_ = 0;
    bool started_ = false;
};

// Every server, with the clients' credentials where users keep them, in a home of the run's
// own (HOME, SSH_AUTH_SOCK and the AWS variables of this process are set for it), and the
// bucket made.
struct AllServers {
    QTemporaryDir dir;
    Sftp sftp;
    WebDav dav;
    Ftp ftp;
    S3 s3;

    QString start(const QString& radosgwScript) {
        const QString d = dir.path();
        QDir().mkpath(d + "/home");
        ::setenv("HOME", (d + "/home").toUtf8().constData(), 1);
        writeText(d + "/home/.netrc", QByteArray("machine 127.0.0.1 login ") + kFtpUser +
                                          " password " + kPassword +
                                          "\nmachine 127.0.0.1 login wrong password wrong\n");
        QFile::setPermissions(d + "/home/.netrc", QFile::ReadOwner | QFile::WriteOwner);
        ::setenv("AWS_ACCESS_KEY_ID", kAwsKey, 1);
        ::setenv("AWS_SECRET_ACCESS_KEY", kAwsSecret, 1);
        QByteArray apr;
        if (QString why = run("openssl", {"passwd", "-apr1", kPassword}, &apr); !why.isEmpty())
            return why;
        writeText(d + "/htpasswd", QByteArray(kFtpUser) + ":" + apr);
        for (const auto& [what, why] : {std::pair{"sshd", sftp.start(d + "/sftp")},
                                        std::pair{"nginx", dav.start(d + "/dav", d + "/htpasswd")},
                                        std::pair{"proftpd", ftp.start(d + "/ftp")},
                                        std::pair{"radosgw", s3.start(d, radosgwScript)}}) {
            if (!why.isEmpty())
                return QStringLiteral("cannot start ") + what + ": " + why;
        }
        return makeBucket();
    }

private:
    // The bucket, made with a signed PUT of nothing.
    QString makeBucket() {
        QByteArray answer;
        const QString why = run("curl",
                                {"-sS", "-f", "-X", "PUT", "--aws-sigv4", "aws:amz:us-east-1:s3",
                                 "--user", QString(kAwsKey) + ":" + kAwsSecret, "-H",
                                 "x-amz-content-sha256: " + QString(kEmptySha256),
                                 QString::fromStdString(s3.endpoint()) + "/" + kBucket},
                                &answer);
        return why.isEmpty() ? QString() : "creating the bucket: " + why;
    }
};

} // namespace publishtest
