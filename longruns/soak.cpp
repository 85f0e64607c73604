// The soak: the program's own rotation (TOrvantaF1::DoCopyAFile, as the timer calls it, with
// the display window loading every picture) run ROTATIONS times in a row as fast as it goes,
// with the events processed between rotations, so a rotation often supersedes a decode that
// is still running. Prints the peak RSS of an early and of the last stretch of the run, the
// open file descriptors, stray files in the target folder and any target that is not byte for
// byte one of the supply's files.
//
//   orvanta_soak [ROTATIONS]        (default 100000)
//
// Exits non-zero when a target was not a supply file, a file was left in the target folder,
// the number of open descriptors changed, or (without sanitizers, which keep freed memory in
// quarantine) RSS grew by 2 MB or more. RSS is read every 10 rotations once the decoder has
// settled, less the picture memory that the decoder keeps (which follows the sizes of the
// last pictures by design), and the peak of the stretch that follows rotation 1,000 (or the
// middle of a short run) is compared with the peak of the run's last stretch: a leak raises
// the peak, the picture of the moment does not.
#include "fixedpaths.h"
#include "orvantau1.h"
#include "picturedecoder.h"
#include "sanitized.h"
#include "testsupport.h"

#include <QApplication>
#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace {

long rssKilobytes() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

int openDescriptors() {
    return int(QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

QByteArray picture(int width, int height, QRgb colour, const char* format) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.drawEllipse(2, 2, width - 4, height - 4);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    orv::returnFreedPicturesToSystem(); // as the program starts
    QApplication app(argc, argv);
    const long rotations = argc > 1 ? std::atol(argv[1]) : 100000;
    const long settled = std::min(1000L, rotations / 2);

    QTemporaryDir work;
    QDir::setCurrent(work.path());
    // Pictures of several formats and sizes, two of them the same size (the display reuses
    // its buffer then), one a 1600x1200 photo-sized JPEG.
    const struct {
        const char* name;
        QByteArray bytes;
    } supply[] = {
        {"a.png", picture(320, 240, qRgb(200, 30, 30), "PNG")},
        {"b.png", picture(320, 240, qRgb(30, 200, 30), "PNG")},
        {"c.jpg", picture(640, 480, qRgb(30, 30, 200), "JPEG")},
        {"d.bmp", picture(100, 300, qRgb(120, 120, 0), "BMP")},
        {"e.jpg", picture(1600, 1200, qRgb(0, 120, 120), "JPEG")},
        {"sub/f.ppm", picture(64, 64, qRgb(90, 0, 90), "PPM")},
    };
    std::set<QByteArray> hashes;
    for (const auto& file : supply) {
        const QString path = QStringLiteral("QuotesSupply/") + file.name;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(file.bytes) != file.bytes.size())
            return 2;
        hashes.insert(QCryptographicHash::hash(file.bytes, QCryptographicHash::Sha256));
    }
    const QString web = work.path() + QStringLiteral("/www/images/");
    QDir().mkpath(web);
    const QString target = web + QLatin1String(orv::kTargetName);

    // The soak drives the rotation itself, into a target folder of its own, and scans the
    // supply as an activation would.
    testsupport::HandRotatedWindows windows(web);
    TOrvantaF1& control = windows.control;
    TDisplayF1& display = windows.display;
    control.show();
    TOrvantaF1TestAccess::formActivate(control);
    QCoreApplication::processEvents();

    // The stretches whose RSS peaks are compared: a quarter of what follows the settling.
    const long stretch = std::max(1L, (rotations - settled) / 4);
    auto waitForDecoder = [&display] {
        QElapsedTimer waited;
        waited.start();
        while (!display.pictureSettled() && waited.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::processEvents();
    };
    long failed = 0;
    long mismatched = 0;
    long rssEarly = 0;
    long rssLate = 0;
    int fdsSettled = 0;
    QElapsedTimer clock;
    clock.start();
    for (long i = 1; i <= rotations; ++i) {
        if (!control.DoCopyAFile())
            ++failed;
        QCoreApplication::processEvents();
        // Every target is checked for the short runs, one in 97 for the long one.
        if (rotations <= 20000 || i % 97 == 0) {
            QFile served(target);
            if (!served.open(QIODevice::ReadOnly) ||
                !hashes.count(
                    QCryptographicHash::hash(served.readAll(), QCryptographicHash::Sha256)))
                ++mismatched;
        }
        if (i == settled) {
            waitForDecoder();
            fdsSettled = openDescriptors();
        }
        const bool early = i >= settled && i < settled + stretch;
        const bool late = i > rotations - stretch;
        if ((early || late) && i % 10 == 0) {
            waitForDecoder();
            // The kept picture memory grows and shrinks with the pictures by design (and is
            // bounded on its own); what is beyond it must not grow.
            const long rss = rssKilobytes() - long(display.decoder().memory().heldBytes() / 1024);
            (early ? rssEarly : rssLate) = std::max(early ? rssEarly : rssLate, rss);
        }
    }
    const double seconds = double(clock.elapsed()) / 1000;
    waitForDecoder();
    const int fdsEnd = openDescriptors();
    QStringList strays = QDir(web).entryList(QDir::Files | QDir::Hidden | QDir::System);
    strays.removeAll(QLatin1String(orv::kTargetName));

    std::printf("rotations            %ld in %.1f s (%.0f/s), %ld failed copies\n", rotations,
                seconds, double(rotations) / seconds, failed);
    std::printf(
        "peak RSS beyond kept pictures %ld KB in rotations %ld-%ld, %ld KB in the last %ld: "
        "%+ld KB%s\n",
        rssEarly, settled, settled + stretch - 1, rssLate, stretch, rssLate - rssEarly,
        kSanitized ? " (sanitized build: not judged)" : "");
    std::printf("open descriptors     %d at rotation %ld, %d at the end\n", fdsSettled, settled,
                fdsEnd);
    std::printf("stray files          %lld%s%s\n", static_cast<long long>(strays.size()),
                strays.isEmpty() ? "" : ": ", qPrintable(strays.join(' ')));
    std::printf("targets not a supply file: %ld\n", mismatched);
    const bool ok = failed == 0 && mismatched == 0 && strays.isEmpty() && fdsEnd == fdsSettled &&
                    (kSanitized || rssLate - rssEarly < 2048);
    std::printf("soak %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
