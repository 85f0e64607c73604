// Small files that declare more than they hold must be loaded or refused cheaply: at most 1 s
// of CPU and 50 MB of memory beyond what the process held before. Each file is loaded in a
// child process of its own (this binary, run with --probe), which reports its CPU time and the
// growth of its peak RSS, so one file's cost cannot hide behind another's.
#include "hostilefiles.h"
#include "picture.h"
#include "sanitized.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace {

// The program may spend 100 MB on pictures, and it holds the shown picture and the next one at
// once: one load may cost half of that.
constexpr double kMaxCpuSeconds = 1.0;
constexpr long kMaxExtraKilobytes = 50 * 1024;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The peak RSS of this process's memory, from /proc: getrusage's ru_maxrss survives exec, so
// a child started by a test process that once held 100 MB reports at least that.
long peakKilobytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// The child: loads a small real picture of every format first, so that plugins and decoder
// libraries are in before the baseline is taken, then the file. Prints one line:
// "<loaded|refused> <cpu seconds> <extra peak KB> <size or message>".
int probe(const char* path) {
    QTemporaryDir warm;
    QImage small(8, 8, QImage::Format_RGB32);
    small.fill(Qt::red);
    for (const char* format : {"png", "jpg", "bmp", "ppm", "xpm", "tif", "ico", "cur", "icns"}) {
        const QString p = warm.filePath(QStringLiteral("w.%1").arg(format));
        QFile f(p);
        f.open(QIODevice::WriteOnly);
        f.write(hostile::encode(small, format == std::string("tif") ? "tiff" : format));
        f.close();
        QImage image;
        try {
            orv::loadPicture(p, image);
        } catch (const orv::PictureError&) {
        }
    }
    const long before = peakKilobytes();
    const double start = cpuSeconds();
    QImage image;
    std::string outcome;
    try {
        orv::loadPicture(QString::fromLocal8Bit(path), image);
        outcome = "loaded " + std::to_string(image.width()) + "x" + std::to_string(image.height());
    } catch (const orv::PictureError& e) {
        outcome = std::string("refused ") + e.what();
    }
    const double cpu = cpuSeconds() - start;
    const long extra = peakKilobytes() - before;
    const std::size_t space = outcome.find(' ');
    std::printf("%s %.3f %ld %s\n", outcome.substr(0, space).c_str(), cpu, extra,
                outcome.substr(space + 1).c_str());
    return 0;
}

struct Probe {
    bool ran = false;
    std::string verdict; // loaded or refused
    double cpu = 0;
    long extraKb = 0;
    std::string detail;
};

// `errors`: where the child's standard error goes; null, to this process's.
Probe runProbe(const QString& path, QByteArray* errors = nullptr) {
    QProcess child;
    child.setProcessChannelMode(errors ? QProcess::SeparateChannels
                                       : QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {"--probe", path});
    Probe result;
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
        return result;
    }
    if (errors)
        *errors = child.readAllStandardError();
    const QByteArray line = child.readAllStandardOutput().trimmed();
    char verdict[16] = {};
    int consumed = 0;
    if (std::sscanf(line.constData(), "%15s %lf %ld %n", verdict, &result.cpu, &result.extraKb,
                    &consumed) >= 3) {
        result.ran = true;
        result.verdict = verdict;
        result.detail = line.constData() + consumed;
    }
    return result;
}

// Loads each file in a child process and checks that it stays within bounds.
void expectWithinBounds(const std::vector<hostile::File>& files) {
    QTemporaryDir dir;
    for (const hostile::File& file : files) {
        SCOPED_TRACE(file.name.toStdString());
        ASSERT_FALSE(file.bytes.isEmpty());
        ASSERT_LE(file.bytes.size(), 64 * 1024);
        const QString path = dir.filePath(file.name);
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(file.bytes);
        out.close();
        const Probe probe = runProbe(path);
        ASSERT_TRUE(probe.ran) << "the loading process did not report";
        std::printf("  %-28s %5lld B  %-7s cpu %.3f s  +%6ld KB  %s\n",
                    file.name.toStdString().c_str(), static_cast<long long>(file.bytes.size()),
                    probe.verdict.c_str(), probe.cpu, probe.extraKb, probe.detail.c_str());
        EXPECT_TRUE(probe.verdict == "loaded" || probe.verdict == "refused");
        EXPECT_FALSE(probe.detail.empty());
        if (kSanitized)
            continue; // the sanitizers' own memory and time say nothing about the loader's
        EXPECT_LE(probe.cpu, kMaxCpuSeconds);
        EXPECT_LE(probe.extraKb, kMaxExtraKilobytes);
    }
}

TEST(HostileFiles, EachIsLoadedOrRefusedWithinBounds) {
    expectWithinBounds(hostile::findings());
}

TEST(HostileFiles, CostlyFamiliesStayWithinBounds) {
    expectWithinBounds(hostile::costlyFamilies());
    expectWithinBounds(hostile::costlyFamiliesWithinBudget());
}

// What the fuzz campaigns found, kept in fuzz/reproducers/FORMAT/, each loaded under its
// folder's extension (none for "noext").
TEST(HostileFiles, FuzzReproducersStayWithinBounds) {
    const std::map<QString, QString> extensions = {
        {"png", ".png"}, {"xpm", ".xpm"},   {"bmp", ".bmp"},  {"cur", ".cur"},
        {"ico", ".ico"}, {"icns", ".icns"}, {"jpeg", ".jpg"}, {"tiff", ".tif"},
        {"gif", ".gif"}, {"pnm", ".ppm"},   {"noext", ""}};
    std::vector<hostile::File> files;
    const QDir root(ORVANTA_REPRODUCERS_DIR);
    for (const QString& format : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        ASSERT_TRUE(extensions.count(format)) << format.toStdString();
        const QDir folder(root.filePath(format));
        for (const QString& name : folder.entryList(QDir::Files)) {
            QFile in(folder.filePath(name));
            ASSERT_TRUE(in.open(QIODevice::ReadOnly));
            QString base = name;
            base.replace('.', '-');
            files.push_back({format + "-" + base + extensions.at(format), in.readAll()});
        }
    }
    ASSERT_FALSE(files.empty());
    expectWithinBounds(files);
}

// A TIFF of 82 bytes declaring 2^31 - 1 pixels a side: the product of its sizes overflowed
// (the sanitized build aborted, a release build said "Wrong image format").
TEST(HostileFiles, SizesThatOverflowAProductAreTooLarge) {
    const Probe probe = runProbe(QStringLiteral(ORVANTA_REPRODUCERS_DIR) +
                                 "/tiff/width-and-height-2-to-the-31-less-1.tif");
    ASSERT_TRUE(probe.ran) << "the loading process did not report";
    EXPECT_EQ(probe.verdict, "refused");
    EXPECT_EQ(probe.detail.rfind("Picture too large to show (2147483647 x 2147483647 pixels, ", 0),
              0u)
        << probe.detail;
}

// The lines that a loading process wrote to standard error, but Qt's own at start-up.
QList<QByteArray> loadersLines(const QByteArray& errors) {
    QList<QByteArray> lines;
    for (const QByteArray& line : errors.split('\n'))
        if (!line.isEmpty() && !line.startsWith("QStandardPaths:"))
            lines << line;
    return lines;
}

// A reader may warn thousands of times about one file (libtiff about every unknown tag, four
// times a load; Qt's XPM reader about every empty row). A picture that is shown anyway says
// nothing on standard error; one that fails says it in one line, with its path.
TEST(HostileFiles, ReadersWarningsBecomeAtMostOneLine) {
    QTemporaryDir dir;
    std::vector<hostile::File> files;
    for (const hostile::File& file : hostile::costlyFamiliesWithinBudget())
        if (file.name == "tiff-2000-unknown-tags.tif" ||
            file.name == "xpm-600x14000-empty-rows.xpm")
            files.push_back(file);
    ASSERT_EQ(files.size(), 2u);
    // The same tags before a strip that lies past the end of the file.
    QByteArray failing = hostile::tiffWithUnknownTags(2000);
    const QByteArray stripAt("\x11\x01\x04\x00\x01\x00\x00\x00\x08\x00\x00\x00", 12);
    const qsizetype entry = failing.indexOf(stripAt);
    ASSERT_GT(entry, 0);
    failing.replace(entry + 8, 4, QByteArray("\0\0\x10\0", 4));
    files.push_back({"tiff-2000-unknown-tags-strip-missing.tif", failing});
    for (const hostile::File& file : files) {
        SCOPED_TRACE(file.name.toStdString());
        const QString path = dir.filePath(file.name);
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(file.bytes);
        out.close();
        QByteArray errors;
        const Probe probe = runProbe(path, &errors);
        ASSERT_TRUE(probe.ran) << "the loading process did not report";
        const QList<QByteArray> lines = loadersLines(errors);
        if (probe.verdict == "loaded") {
            EXPECT_TRUE(lines.isEmpty())
                << lines.value(0).toStdString() << " and " << lines.size() - 1 << " more";
        } else {
            ASSERT_EQ(lines.size(), 1) << errors.left(500).toStdString();
            EXPECT_TRUE(lines[0].contains(path.toLocal8Bit())) << lines[0].toStdString();
            EXPECT_TRUE(lines[0].contains("more)")) << lines[0].toStdString();
        }
    }
}

// libpng refuses these, and its default error handler wrote "libpng error: ..." to standard
// error past Qt's reader, once or twice a load, beside the program's own line (or alone).
TEST(HostileFiles, LibpngsErrorsBecomeTheLoadersOneLine) {
    const QByteArray header = hostile::pngHeader(16, 16);
    QByteArray rows;
    for (int y = 0; y < 16; ++y)
        rows += char(0) + QByteArray(48, '\x40'); // no filter, then 16 grey RGB pixels
    const QByteArray pixels = hostile::zlib(rows);
    const QByteArray iend = hostile::pngChunk("IEND", {});
    QByteArray badCrc = hostile::pngChunk("IDAT", pixels);
    badCrc[badCrc.size() - 1] = char(badCrc.back() ^ 1);
    QByteArray badCodes = pixels;
    badCodes[2] = char(badCodes[2] ^ 0xff);
    QByteArray badHeader = header;
    badHeader[24] = 7; // a bit depth that PNG does not have
    badHeader.replace(29, 4, QByteArray());
    hostile::be32(badHeader, hostile::crc32(badHeader.mid(12, 17)));
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* cause; // libpng's message
    };
    const Case cases[] = {
        {"png-crc-error.png", header + badCrc + iend, "libpng error: IDAT: CRC error"},
        {"png-bad-deflate.png", header + hostile::pngChunk("IDAT", badCodes) + iend,
         "libpng error: IDAT: invalid code lengths set"},
        {"png-bad-bit-depth.png", badHeader + hostile::pngChunk("IDAT", pixels) + iend,
         "libpng error: Invalid IHDR data"},
        {"png-too-little-data.png", header + hostile::pngChunk("IDAT", pixels.left(10)) + iend,
         "libpng error: Not enough image data"},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(c.name);
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(c.bytes);
        out.close();
        QByteArray errors;
        const Probe probe = runProbe(path, &errors);
        ASSERT_TRUE(probe.ran) << "the loading process did not report";
        EXPECT_EQ(probe.verdict, "refused");
        const QList<QByteArray> lines = loadersLines(errors);
        ASSERT_EQ(lines.size(), 1) << errors.left(500).toStdString();
        EXPECT_TRUE(lines[0].contains(path.toLocal8Bit())) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QByteArray("the decoder said: ") + c.cause))
            << lines[0].toStdString();
    }
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--probe") == 0)
        return probe(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
