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
#include "nginx.h"
#include "pageviewers.h"
#include "served.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using longrun::kEverySeconds;
using longrun::Totals;
using longrun::Viewers;
using longrun::Way;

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
