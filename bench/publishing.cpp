// Publishing: the time from a picture handed to the publisher to the picture in place at each
// kind of destination, against curl and OpenSSH's sftp doing the same steps from the command
// line, on the servers of the publish tests (sshd, nginx's WebDAV, proftpd, radosgw).
#include "cases.h"

#include "measure.h"
#include "publish/servers.h"
#include "publisher.h"

#include <QTemporaryDir>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

namespace bench {

namespace {

using namespace publishtest;

// Runs a tool to its end and fails the benchmark when it fails.
void mustRun(const QStringList& argv) {
    const QString why = run(argv.front(), argv.mid(1));
    if (!why.isEmpty()) {
        std::fprintf(stderr, "%s\n", why.toUtf8().constData());
        std::exit(1);
    }
}

// The same steps as the publisher's, by hand: upload under the temporary name and rename (one
// sftp batch; one curl with its post-quote; a PUT and a MOVE), or the body's hash and one
// signed PUT.
void byHand(const std::string& scheme, const orv::Destination& d, const QString& file,
            const QString& work, const AllServers& servers) {
    const QString temporary = QString::fromStdString(d.temporaryName());
    const QString name = QString::fromStdString(d.name());
    const QString folder = QString::fromStdString(d.folder());
    if (scheme == "sftp") {
        const QString batch = work + "/batch";
        writeText(batch, ("put " + file + " " + folder + temporary + "\nrename " + folder +
                          temporary + " " + folder + name + "\n")
                             .toUtf8());
        mustRun({"sftp", "-b", batch, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                 "-o", "UserKnownHostsFile=" + servers.sftp.knownHosts(), "-P",
                 QString::fromStdString(d.port), QString::fromStdString(d.user + "@" + d.host)});
    } else if (scheme == "ftp") {
        const QString base =
            QString::fromStdString("ftp://" + d.user + "@" + d.host + ":" + d.port) + folder;
        mustRun({"curl", "-sS", "-f", "-n", "-T", file, base + temporary, "-Q",
                 "-RNFR " + temporary, "-Q", "-RNTO " + name});
    } else if (scheme == "webdav") {
        const QString base = QString::fromStdString("http://" + d.host + ":" + d.port) + folder;
        const QString withUser =
            QString::fromStdString("http://" + d.user + "@" + d.host + ":" + d.port) + folder;
        mustRun({"curl", "-sS", "-f", "-n", "-T", file, withUser + temporary});
        mustRun({"curl", "-sS", "-f", "-n", "-X", "MOVE", "-H", "Destination: " + base + name, "-H",
                 "Overwrite: T", withUser + temporary});
    } else {
        QByteArray sum;
        run("sha256sum", {file}, &sum);
        mustRun({"curl", "-sS", "-f", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                 QString(kAwsKey) + ":" + kAwsSecret, "-H",
                 "x-amz-content-sha256: " + QString::fromUtf8(sum.left(64)), "-H",
                 "Content-Type: image/jpeg", "-H", "Cache-Control: no-cache", "-T", file,
                 QString::fromStdString(servers.s3.endpoint() + "/" + d.host + "/" + d.path)});
    }
}

} // namespace

Outcome publishLatency(const Inputs& in) {
    AllServers servers;
    if (const QString why =
            servers.start(QStringLiteral(ORVANTA_TESTS_DIR "/publish/start-radosgw.sh"));
        !why.isEmpty()) {
        std::fprintf(stderr, "%s\n", why.toUtf8().constData());
        std::exit(1);
    }
    // The photograph of the rotation cases, as the rotation wrote it to the target.
    const QString file = in.photo() + "/QuotesSupply/photo.jpg";
    std::ifstream stream(file.toStdString(), std::ios::binary);
    const auto bytes = std::make_shared<const std::string>(std::istreambuf_iterator<char>(stream),
                                                           std::istreambuf_iterator<char>());
    QTemporaryDir work;
    const std::pair<std::string, std::string> kinds[] = {
        {"sftp", servers.sftp.url("bench.jpg")},
        {"ftp", servers.ftp.url("bench.jpg")},
        {"webdav", servers.dav.url("bench.jpg")},
        {"s3", servers.s3.url("bench.jpg")},
    };
    orv::PublishSettings settings;
    settings.s3Endpoint = servers.s3.endpoint();
    settings.sshKnownHosts = servers.sftp.knownHosts().toStdString();

    std::vector<double> oursTotal, referenceTotal;
    for (const auto& [scheme, url] : kinds) {
        std::string why;
        const orv::Destination d = *orv::readDestination(url, &why);
        std::string failed;
        orv::Publisher publisher({d}, settings,
                                 [&failed](std::size_t, const std::string& c) { failed = c; });
        std::uint64_t sent = 0;
        std::vector<double> ours, reference;
        interleave(
            runs(), 1,
            [&] {
                const double from = wallMs();
                publisher.offer(bytes);
                ++sent;
                while (publisher.finished(0) < sent)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (!failed.empty()) {
                    std::fprintf(stderr, "%s\n", failed.c_str());
                    std::exit(1);
                }
                return wallMs() - from;
            },
            [&] {
                const double from = wallMs();
                byHand(scheme, d, file, work.path(), servers);
                return wallMs() - from;
            },
            ours, reference);
        std::fprintf(stderr, "publish %-6s %7.1f ms, by hand %7.1f ms, ratio %.2f\n",
                     scheme.c_str(), median(ours), median(reference),
                     median(ours) / median(reference));
        for (std::size_t i = 0; i < ours.size(); ++i) {
            if (oursTotal.size() <= i) {
                oursTotal.push_back(0);
                referenceTotal.push_back(0);
            }
            oursTotal[i] += ours[i];
            referenceTotal[i] += reference[i];
        }
    }
    return medians(oursTotal, referenceTotal);
}

} // namespace bench
