// Writes the seed corpus of the loader's fuzz campaign: for each format a set of small valid
// pictures of many sizes, bit depths, palettes and layouts, made with Qt's writers or built
// byte by byte where Qt has no writer (GIF, interlaced PNG, text PNM, icons of PNGs, JPEGs of
// several scans, TIFF strips and tiles, run-length bitmaps) or with libjpeg (the JPEG samplings,
// colour spaces and codings that Qt's writer does not make) or with libtiff (JPEG strips, JBIG,
// fax), plus the hostile files of the tests. Usage: make_seeds FOLDER (one sub-folder per format is
// made in it).
#include "hostilefiles.h"
#include "jpegfiles.h"
#include "soundfiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>
#include <map>
#include <vector>

namespace {

using Corpus = std::map<QString, std::vector<QByteArray>>;

// Fills an ARGB32 picture from the coordinates alone, so a size and format give the same pixels on
// each run, then converts it. Alpha is 255 on every third diagonal and 96 to 216 elsewhere.
// `colours` counts only for Format_Indexed8.
QImage pattern(int width, int height, QImage::Format format, int colours = 256) {
    QImage rgb(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            rgb.setPixel(x, y,
                         qRgba((x * 37 + y * 11) & 0xff, (x * 5 + y * 73) & 0xff,
                               (x ^ y) * 29 & 0xff, (x + y) % 3 == 0 ? 255 : 96 + 40 * (x % 4)));
    // % binds tighter than -, so green stays within 0 to 255, and qMax keeps a table of one colour
    // from dividing by zero. With 2 colours the entries are (0, 255, 0) with alpha 0 and (255,
    // 248, 13) with alpha 255.
    if (format == QImage::Format_Indexed8) {
        QList<QRgb> table;
        for (int i = 0; i < colours; ++i)
            table.push_back(qRgba(i * 255 / qMax(1, colours - 1), 255 - i * 7 % 256, i * 13 % 256,
                                  i % 5 == 0 ? 0 : 255));
        return rgb.convertToFormat(format, table);
    }
    return rgb.convertToFormat(format);
}

QByteArray gif(int width, int height, bool interlaced, bool local, int frames, bool extensions) {
    QByteArray out("GIF89a");
    hostile::le16(out, width);
    hostile::le16(out, height);
    out += char(local ? 0x00 : 0x81); // global table of 4 colours, or none
    out += char(0);
    out += char(0);
    if (!local)
        out += QByteArray("\0\0\0\xff\0\0\0\xff\0\0\0\xff", 12);
    if (extensions) {
        out += QByteArray("\x21\xff\x0bNETSCAPE2.0\x03\x01\0\0\0", 19);
        out += QByteArray("\x21\xfe\x05hello\0", 9);
    }
    for (int f = 0; f < frames; ++f) {
        if (extensions)
            out += QByteArray("\x21\xf9\x04\x05\x0a\0\x02\0", 8); // delay, transparent 2
        out += char(0x2c);
        hostile::le16(out, 0);
        hostile::le16(out, 0);
        hostile::le16(out, width);
        hostile::le16(out, height);
        out += char((interlaced ? 0x40 : 0) | (local ? 0x81 : 0));
        if (local)
            out += QByteArray("\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0\xb0\xc0", 12);
        // 3-bit codes with a clear code before every second pixel, as in the picture tests.
        out += hostile::gifClearCoded(width * height, [f](int i) { return (i + f) % 4; });
    }
    out += char(0x3b);
    return out;
}

// An 8-bit RGB or palette PNG, Adam7-interlaced when asked, with stored filter types that
// cycle through all five.
QByteArray png(int width, int height, bool interlaced, bool palette) {
    const int channels = palette ? 1 : 3;
    QByteArray raw;
    auto addPass = [&](int x0, int y0, int dx, int dy) {
        for (int y = y0; y < height; y += dy) {
            if (x0 >= width)
                return;
            raw += char(y % 5);
            for (int x = x0; x < width; x += dx)
                for (int c = 0; c < channels; ++c)
                    raw += char((x * 31 + y * 17 + c * 90) & (palette ? 3 : 0xff));
        }
    };
    hostile::forEachPngPass(interlaced, addPass);
    QByteArray out = hostile::pngHeader(std::uint32_t(width), std::uint32_t(height), 8,
                                        palette ? 3 : 2, interlaced ? 1 : 0);
    if (palette) {
        out += hostile::pngChunk("PLTE", QByteArray("\xff\0\0\0\xff\0\0\0\xff\xff\xff\xff", 12));
        out += hostile::pngChunk("tRNS", QByteArray("\x80\xff", 2));
    }
    out += hostile::pngChunk("gAMA", QByteArray("\0\0\xb1\x8f", 4));
    out += hostile::pngChunk("tEXt", QByteArray("Title\0seed", 10));
    out += hostile::pngChunk("IDAT", qCompress(raw, 6).mid(4)); // zlib stream without Qt's size
    out += hostile::pngChunk("IEND", {});
    return out;
}

// Writes the samples as decimal text. P1 has one bit a pixel and, unlike the others, no maximum
// value in its header. Any kind but '1' and '2' gets three values a pixel.
QByteArray asciiPnm(char kind, int width, int height) {
    QByteArray out = QByteArray("P") + kind + "\n# seed\n" + QByteArray::number(width) + " " +
                     QByteArray::number(height) + "\n";
    if (kind != '1')
        out += "255\n";
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int v = (x * 40 + y * 20) & 0xff;
            if (kind == '1')
                out += QByteArray::number((x + y) & 1) + " ";
            else if (kind == '2')
                out += QByteArray::number(v) + " ";
            else
                out += QByteArray::number(v) + " " + QByteArray::number(255 - v) + " 7 ";
        }
        out += "\n";
    }
    return out;
}

void addWritten(Corpus& corpus, const QString& folder, const QImage& image, const char* format,
                int quality = -1, bool progressive = false, int compression = -1) {
    const hostile::Written written =
        hostile::writeWithQt(image, format, quality, progressive, compression);
    if (written.ok && !written.bytes.isEmpty() && written.bytes.size() <= 64 * 1024)
        corpus[folder].push_back(written.bytes);
}

// Small sound files of the structures that the checks count: text chunks, icons of PNGs,
// JPEGs in several scans, TIFFs in strips and tiles, run-length bitmaps.
void addStructures(Corpus& corpus) {
    const QImage picture = pattern(17, 9, QImage::Format_ARGB32);
    const QByteArray png = hostile::encode(picture, "png");
    const QByteArray idatAndEnd = png.mid(png.indexOf("IDAT") - 4);
    const QByteArray start = png.left(png.indexOf("IDAT") - 4);
    QByteArray itxt("XML:com.adobe.xmp\0\1\0\0\0", 22);
    itxt += hostile::zlib("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
    QByteArray iccp("ICC\0\0", 5);
    iccp += hostile::zlib(QByteArray(300, '\x11'));
    corpus["png"].push_back(start + hostile::pngCompressedText("zTXt", 5000) + idatAndEnd);
    corpus["png"].push_back(start + hostile::pngChunk("iTXt", itxt) + idatAndEnd);
    corpus["png"].push_back(start + hostile::pngChunk("iCCP", iccp) + idatAndEnd);
    corpus["png"].push_back(start + idatAndEnd.left(idatAndEnd.size() - 12) +
                            hostile::pngCompressedText("iTXt", 3000) +
                            hostile::pngChunk("IEND", {}));
    // Icons and cursors whose entries are PNGs, alone or beside bitmaps.
    const QByteArray bitmap =
        hostile::encode(pattern(16, 16, QImage::Format_ARGB32), "ico").mid(6 + 16);
    for (const bool cursor : {false, true}) {
        const char* folder = cursor ? "cur" : "ico";
        corpus[folder].push_back(hostile::iconFile({{png, 17, 9}}, cursor));
        corpus[folder].push_back(hostile::iconFile({{png, 0, 0}, {bitmap, 16, 16}}, cursor));
        corpus[folder].push_back(hostile::iconFile({{bitmap, 16, 16}, {png, 17, 9}}, cursor));
    }
    // JPEG headers of several scans: each component alone, progressive CMYK, 4:2:0.
    using Scan = hostile::JpegScan;
    corpus["jpeg"].push_back(
        hostile::jpegScans(24, 16, false, {0x11, 0x11, 0x11}, {{{0}}, {{1}}, {{2}}}));
    corpus["jpeg"].push_back(hostile::jpegScans(24, 16, true, {0x11, 0x11, 0x11, 0x11},
                                                {{{0, 1, 2, 3}, 0, 0}, {{3}, 1, 63}}));
    corpus["jpeg"].push_back(hostile::jpegScans(
        33, 17, true, {0x22, 0x11, 0x11},
        {Scan{{0, 1, 2}, 0, 0}, Scan{{0}, 1, 5}, Scan{{1}, 1, 63}, Scan{{2}, 1, 63}}));
    // TIFFs: deflate strips of a row each, tiles, planes apart.
    const QByteArray row = hostile::zlib(QByteArray(3 * 16, '\x40'));
    std::vector<std::uint32_t> offsets, counts;
    for (int i = 0; i < 4; ++i) {
        offsets.push_back(8 + std::uint32_t(i * row.size()));
        counts.push_back(std::uint32_t(row.size()));
    }
    const QByteArray rows = row + row + row + row;
    corpus["tiff"].push_back(hostile::tiff({{256, 4, {16}},
                                            {257, 4, {4}},
                                            {258, 3, {8, 8, 8}},
                                            {259, 3, {8}},
                                            {262, 3, {2}},
                                            {273, 4, offsets},
                                            {277, 3, {3}},
                                            {278, 4, {1}},
                                            {279, 4, counts}},
                                           rows));
    corpus["tiff"].push_back(hostile::tiff({{256, 4, {16}},
                                            {257, 4, {16}},
                                            {258, 3, {8}},
                                            {259, 3, {1}},
                                            {262, 3, {1}},
                                            {277, 3, {1}},
                                            {322, 4, {16}},
                                            {323, 4, {16}},
                                            {324, 4, {8}},
                                            {325, 4, {256}}},
                                           QByteArray(256, '\x7f')));
    corpus["tiff"].push_back(hostile::tiff({{256, 4, {4}},
                                            {257, 4, {4}},
                                            {258, 3, {8, 8, 8}},
                                            {259, 3, {1}},
                                            {262, 3, {2}},
                                            {273, 4, {8, 24, 40}},
                                            {277, 3, {3}},
                                            {278, 4, {4}},
                                            {279, 4, {16, 16, 16}},
                                            {284, 3, {2}}},
                                           QByteArray(48, '\x20')));
    // Run-length bitmaps: a run, a literal run, end of line, a jump, end of picture.
    QByteArray rle = hostile::bmpHeader(
        {.dataOffset = 54 + 8, .width = 8, .height = 4, .compression = 1, .colours = 2});
    rle += QByteArray("\0\0\0\0\xff\0\0\0", 8);
    rle += QByteArray("\x04\x01\0\x04\0\1\1\0\0\0\0\x02\x01\x01\x03\x00\0\1", 18);
    corpus["bmp"].push_back(rle);
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds FOLDER\n");
        return 2;
    }
    Corpus corpus;
    const QSize sizes[] = {{1, 1}, {3, 5}, {17, 9}, {33, 33}, {64, 16}};
    const QImage::Format formats[] = {QImage::Format_Mono,       QImage::Format_Indexed8,
                                      QImage::Format_Grayscale8, QImage::Format_Grayscale16,
                                      QImage::Format_RGB32,      QImage::Format_ARGB32,
                                      QImage::Format_RGB888,     QImage::Format_RGBA64};
    for (const QSize size : sizes)
        for (const QImage::Format format : formats) {
            const QImage image = pattern(size.width(), size.height(), format);
            addWritten(corpus, "png", image, "png");
            addWritten(corpus, "bmp", image, "bmp");
            addWritten(corpus, "tiff", image, "tiff", -1, false, 0);
            addWritten(corpus, "tiff", image, "tiff", -1, false, 1);
            addWritten(corpus, "pnm", image,
                       format == QImage::Format_Mono         ? "pbm"
                       : format == QImage::Format_Grayscale8 ? "pgm"
                                                             : "ppm");
            if (size.width() <= 33) {
                addWritten(corpus, "xpm", image, "xpm");
                addWritten(corpus, "ico", image, "ico");
                addWritten(corpus, "cur", image, "cur");
            }
        }
    for (int colours : {2, 16, 200}) {
        addWritten(corpus, "png", pattern(17, 9, QImage::Format_Indexed8, colours), "png");
        addWritten(corpus, "xpm", pattern(9, 7, QImage::Format_Indexed8, colours), "xpm");
        addWritten(corpus, "bmp", pattern(17, 9, QImage::Format_Indexed8, colours), "bmp");
    }
    for (const int side : {16, 32, 64, 128})
        addWritten(corpus, "icns", pattern(side, side, QImage::Format_ARGB32), "icns");
    for (const QSize size : {QSize(1, 1), QSize(8, 8), QSize(17, 9), QSize(64, 48)})
        for (const int quality : {5, 50, 95})
            for (const bool progressive : {false, true}) {
                const QImage image = pattern(size.width(), size.height(), QImage::Format_RGB32);
                addWritten(corpus, "jpeg", image, "jpeg", quality, progressive);
                addWritten(corpus, "jpeg", image.convertToFormat(QImage::Format_Grayscale8), "jpeg",
                           quality, progressive);
            }
    // The JPEGs that the loader decodes with libjpeg itself, of every sampling and coding, and
    // the CMYK ones that it leaves to Qt's reader.
    using jpegfiles::Options;
    const Options kinds[] = {
        {.h = 1, .v = 1},
        {.h = 2, .v = 1},
        {.h = 1, .v = 2},
        {.h = 4, .v = 1},
        {.h = 1, .v = 1, .progressive = true},
        {.h = 2, .v = 1, .progressive = true},
        {.stored = JCS_RGB, .h = 1, .v = 1},
        {.arithmetic = true},
        {.progressive = true, .arithmetic = true},
        {.restartRows = 1},
        {.stored = JCS_CMYK, .h = 1, .v = 1},
        {.stored = JCS_YCCK, .progressive = true},
    };
    for (const QSize size : {QSize(1, 1), QSize(17, 9), QSize(33, 17)})
        for (const Options& kind : kinds)
            corpus["jpeg"].push_back(jpegfiles::encode(
                pattern(size.width(), size.height(), QImage::Format_RGB32), kind));
    for (const QSize size : {QSize(1, 1), QSize(5, 3), QSize(17, 9), QSize(40, 40)})
        for (const bool interlaced : {false, true}) {
            corpus["gif"].push_back(gif(size.width(), size.height(), interlaced, false, 1, false));
            corpus["gif"].push_back(gif(size.width(), size.height(), interlaced, true, 2, true));
            corpus["png"].push_back(png(size.width(), size.height(), interlaced, false));
            corpus["png"].push_back(png(size.width(), size.height(), interlaced, true));
        }
    for (const char kind : {'1', '2', '3'})
        for (const QSize size : {QSize(1, 1), QSize(4, 3), QSize(12, 5)})
            corpus["pnm"].push_back(asciiPnm(kind, size.width(), size.height()));
    // TIFFs in the codecs beside deflate, as libtiff writes them: JPEG strips, JBIG (refused
    // by its tag), fax, LZW, PackBits, PixarLog, planes apart; and strips that are progressive
    // JPEGs.
    for (const QSize size : {QSize(17, 9), QSize(64, 48)}) {
        const QImage image = pattern(size.width(), size.height(), QImage::Format_RGB32);
        for (const int compression : {COMPRESSION_JPEG, COMPRESSION_JBIG, COMPRESSION_CCITTFAX3,
                                      COMPRESSION_CCITTFAX4, COMPRESSION_LZW, COMPRESSION_PACKBITS})
            for (const int rowsPerStrip : {8, size.height()})
                corpus["tiff"].push_back(soundfiles::tiff(image, compression, rowsPerStrip));
        // Fax with 2-D coding in group 3, planes of their own, and the codecs whose decoders
        // hold more than the strip: PixarLog, zstd, LERC, WebP.
        for (const int rowsPerStrip : {8, size.height()}) {
            corpus["tiff"].push_back(soundfiles::tiff(image, COMPRESSION_CCITTFAX3, rowsPerStrip,
                                                      false, GROUP3OPT_2DENCODING));
            for (const int compression :
                 {COMPRESSION_ADOBE_DEFLATE, COMPRESSION_LZW, COMPRESSION_LZMA, COMPRESSION_ZSTD,
                  COMPRESSION_LERC, COMPRESSION_NONE})
                corpus["tiff"].push_back(soundfiles::tiff(image, compression, rowsPerStrip, true));
            for (const int compression : {COMPRESSION_ZSTD, COMPRESSION_LERC, COMPRESSION_WEBP})
                corpus["tiff"].push_back(soundfiles::tiff(image, compression, rowsPerStrip));
            corpus["tiff"].push_back(soundfiles::tiff(image, COMPRESSION_PIXARLOG, rowsPerStrip));
            corpus["tiff"].push_back(
                soundfiles::tiff(image, COMPRESSION_PIXARLOG, rowsPerStrip, true));
        }
        corpus["tiff"].push_back(hostile::tiffFax(4, std::uint32_t(size.width()), 4));
        corpus["tiff"].push_back(hostile::tiffFax(3, std::uint32_t(size.width()), 4, 1));
        for (const bool tiled : {false, true})
            corpus["tiff"].push_back(hostile::tiffPlanar(16, 16, 4, tiled));
        corpus["tiff"].push_back(hostile::tiffPlanar(16, 16, 4, true, 5));
        corpus["tiff"].push_back(hostile::tiffPixarLog(16, 16, 4));
        for (const bool progressive : {false, true}) {
            const QByteArray strip =
                jpegfiles::encode(image, {.h = 1, .v = 1, .progressive = progressive});
            corpus["tiff"].push_back(hostile::tiff({{256, 4, {std::uint32_t(size.width())}},
                                                    {257, 4, {std::uint32_t(size.height())}},
                                                    {258, 3, {8, 8, 8}},
                                                    {259, 3, {7}},
                                                    {262, 3, {6}},
                                                    {273, 4, {8}},
                                                    {277, 3, {3}},
                                                    {278, 4, {std::uint32_t(size.height())}},
                                                    {279, 4, {std::uint32_t(strip.size())}},
                                                    {530, 3, {1, 1}}},
                                                   strip));
        }
    }
    addStructures(corpus);
    // The hostile files, each to the campaign of its format; a name without an extension to
    // the campaign without one.
    const std::map<QString, QString> byExtension = {
        {"png", "png"}, {"gif", "gif"}, {"jpg", "jpeg"}, {"icns", "icns"},
        {"ico", "ico"}, {"cur", "cur"}, {"bmp", "bmp"},  {"ppm", "pnm"},
        {"pbm", "pnm"}, {"pgm", "pnm"}, {"xpm", "xpm"},  {"tif", "tiff"}};
    for (const auto& files : {hostile::findings(), hostile::costlyFamilies()})
        for (const hostile::File& file : files) {
            if (!file.name.contains('.')) {
                corpus["noext"].push_back(file.bytes);
                continue;
            }
            const auto found = byExtension.find(file.name.section('.', -1));
            if (found != byExtension.end())
                corpus[found->second].push_back(file.bytes);
        }
    // Without an extension the first bytes decide: a few of every format.
    for (const auto& [format, seeds] : corpus)
        for (std::size_t i = 0; i < seeds.size(); i += 5)
            corpus["noext"].push_back(seeds[i]);

    const QDir root(QString::fromLocal8Bit(argv[1]));
    for (const auto& [format, seeds] : corpus) {
        root.mkpath(format);
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            QFile out(
                root.filePath(QStringLiteral("%1/seed-%2").arg(format).arg(i, 3, 10, QChar('0'))));
            if (!out.open(QIODevice::WriteOnly) || out.write(seeds[i]) != seeds[i].size())
                return 1;
        }
        std::printf("%-6s %zu seeds\n", qPrintable(format), seeds.size());
    }
    return 0;
}
