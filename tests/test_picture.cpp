// Picture loading: every format by name and by first bytes, the user's messages, and the
// pictures that must load (cut short, very large, icons of PNGs) or must not (forged sizes,
// costs that their files cannot pay for, files that cannot be read).
#include "hostilefiles.h"
#include "inflatedsize.h"
#include "jpegfiles.h"
#include "picture.h"
#include "picturelimits.h"
#include "soundfiles.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <utility>

// Readable sizes in failure messages.
void PrintTo(const QSize& size, std::ostream* out) {
    *out << size.width() << "x" << size.height();
}

namespace {

constexpr QRgb kLeft = qRgb(200, 40, 30);
constexpr QRgb kRight = qRgb(20, 60, 220);
constexpr QRgb kLeftTranslucent = qRgba(200, 40, 30, 128);

// The fixtures: left half one colour, right half another, split on a JPEG block edge so that
// even the lossy format keeps both halves nearly exact.
QImage makeSource(QImage::Format format, int width = 64, int height = 32) {
    QImage image(width, height, format);
    if (format == QImage::Format_Mono) {
        image.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.setPixel(x, y, x < width / 2 ? 0 : 1);
        return image;
    }
    const bool gray = format == QImage::Format_Grayscale8;
    const bool alpha = image.hasAlphaChannel();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const QRgb left = gray ? qRgb(40, 40, 40) : alpha ? kLeftTranslucent : kLeft;
            const QRgb right = gray ? qRgb(210, 210, 210) : kRight;
            image.setPixelColor(x, y, QColor::fromRgba(x < width / 2 ? left : right));
        }
    return image;
}

QByteArray encode(const QImage& image, const char* format) {
    const hostile::Written written = hostile::writeWithQt(image, format);
    EXPECT_TRUE(written.ok) << format << ": " << written.error.toStdString();
    return written.bytes;
}

// Qt has no GIF writer. A 4-colour GIF of the fixture's layout (index 1 left, 3 right), coded
// with 3-bit LZW codes only: a clear code before every second pixel keeps the table small.
QByteArray makeGif(const char* signature, int width = 64, int height = 32) {
    QByteArray gif(signature);
    auto u16 = [&gif](int v) {
        gif += char(v & 0xff);
        gif += char(v >> 8);
    };
    u16(width);
    u16(height);
    gif += char(0x81); // global colour table of 4 entries
    gif += char(0);
    gif += char(0);
    for (QRgb c : {qRgb(0, 0, 0), kLeft, qRgb(0, 255, 0), kRight}) {
        gif += char(qRed(c));
        gif += char(qGreen(c));
        gif += char(qBlue(c));
    }
    gif += char(0x2c);
    u16(0);
    u16(0);
    u16(width);
    u16(height);
    gif += char(0);
    gif += hostile::gifClearCoded(width * height,
                                  [width](int i) { return i % width < width / 2 ? 1 : 3; });
    gif += char(0x3b);
    return gif;
}

// The largest difference of any channel of any pixel, alpha included; -1 when sizes differ.
int maxChannelDifference(const QImage& first, const QImage& second) {
    if (first.size() != second.size())
        return -1;
    // pixel() would give premultiplied values for premultiplied formats.
    const QImage a = first.convertToFormat(QImage::Format_ARGB32);
    const QImage b = second.convertToFormat(QImage::Format_ARGB32);
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            for (int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q),
                          qAlpha(p) - qAlpha(q)})
                worst = std::max(worst, std::abs(d));
        }
    return worst;
}

// The same for a lossy picture: JPEG blends the colours of the two columns beside the split.
int maxChannelDifferenceBesideSplit(const QImage& a, const QImage& b) {
    const int half = a.width() / 2;
    const int h = a.height();
    return std::max(
        maxChannelDifference(a.copy(0, 0, half - 2, h), b.copy(0, 0, half - 2, h)),
        maxChannelDifference(a.copy(half + 2, 0, half - 2, h), b.copy(half + 2, 0, half - 2, h)));
}

std::string loadError(const QString& path) {
    QImage image;
    try {
        orv::loadPicture(path, image);
    } catch (const orv::PictureError& e) {
        return e.what();
    }
    return "(loaded)";
}

class PictureTest : public testing::Test {
protected:
    QString path(const QString& name) const { return dir.filePath(name); }

    QString write(const QString& name, const QByteArray& bytes) const {
        const QString p = path(name);
        QDir().mkpath(QFileInfo(p).absolutePath());
        QFile file(p);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << p.toStdString();
        EXPECT_EQ(file.write(bytes), bytes.size());
        return p;
    }

    QTemporaryDir dir;
};

TEST_F(PictureTest, EachFormatLoadsWithItsPixels) {
    struct Case {
        const char* name;
        const char* writer; // "gif87a"/"gif89a": built by hand
        QImage::Format source;
        int size; // square when set, 64 x 32 otherwise
        int tolerance;
    };
    const Case cases[] = {
        {"opaque.png", "png", QImage::Format_RGB32, 0, 0},
        {"translucent.png", "png", QImage::Format_ARGB32, 0, 1},
        {"p.xpm", "xpm", QImage::Format_RGB32, 0, 0},
        {"p.bmp", "bmp", QImage::Format_RGB32, 0, 0},
        {"p.cur", "cur", QImage::Format_ARGB32, 0, 1},
        {"p.ico", "ico", QImage::Format_ARGB32, 0, 1},
        {"p.icns", "icns", QImage::Format_ARGB32, 32, 1},
        {"p.jpg", "jpeg", QImage::Format_RGB32, 0, 3},
        {"opaque.tif", "tiff", QImage::Format_RGB32, 0, 0},
        {"translucent.tiff", "tiff", QImage::Format_ARGB32, 0, 1},
        {"old.gif", "gif87a", QImage::Format_RGB32, 0, 0},
        {"new.gif", "gif89a", QImage::Format_RGB32, 0, 0},
        {"p.pbm", "pbm", QImage::Format_Mono, 0, 0},
        {"p.pgm", "pgm", QImage::Format_Grayscale8, 0, 0},
        {"p.ppm", "ppm", QImage::Format_RGB32, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = c.size ? c.size : 64;
        const int h = c.size ? c.size : 32;
        const QImage source = makeSource(c.source, w, h);
        const QByteArray bytes =
            QByteArray(c.writer).startsWith("gif")
                ? makeGif(c.writer == std::string("gif87a") ? "GIF87a" : "GIF89a")
                : encode(source, c.writer);
        const QImage::Format want =
            source.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
        // A picture of the same size and format is already there: its pixels must not survive.
        QImage image(w, h, want);
        image.fill(Qt::magenta);
        orv::loadPicture(write(c.name, bytes), image);
        EXPECT_EQ(image.format(), want);
        EXPECT_EQ(image.size(), QSize(w, h));
        const bool lossy = c.writer == std::string("jpeg");
        const int difference = lossy ? maxChannelDifferenceBesideSplit(image, source)
                                     : maxChannelDifference(image, source);
        EXPECT_GE(difference, 0);
        EXPECT_LE(difference, c.tolerance);
    }
}

TEST_F(PictureTest, ChoosesTheFormatByNameOrElseByFirstBytes) {
    const QImage rgb = makeSource(QImage::Format_RGB32);
    const QByteArray png = encode(rgb, "png");
    const QByteArray jpeg = encode(rgb, "jpeg");
    const QByteArray garbage = "Not a picture: a line of text long enough to fill any header.\n";
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* error; // null: loads, 64 x 32
    };
    const Case cases[] = {
        // Extensions, whatever their case, and the JPEG family's four names.
        {"PIC.JPG", jpeg, nullptr},
        {"p.Jpeg", jpeg, nullptr},
        {"p.jpe", jpeg, nullptr},
        {"p.jfif", jpeg, nullptr},
        {"p.TIF", encode(rgb, "tiff"), nullptr},
        {"many.dots.in.name.PnG", png, nullptr},
        // Any of the three any-map names reads any of the three kinds.
        {"colour-in.pbm", encode(rgb, "ppm"), nullptr},
        {"text.txt", garbage, "Unknown picture extension"},
        {"p.webp", png, "Unknown picture extension"},
        {"p.jpg.bak", jpeg, "Unknown picture extension"},
        // Content that is not what the name says.
        {"png-named.jpg", png, "Wrong image format"},
        {"jpeg-named.png", jpeg, "Wrong image format"},
        {"png-named.xpm", png, "Wrong image format"},
        {"png-named.bmp", png, "Wrong image format"},
        {"png-named.tiff", png, "Wrong image format"},
        {"png-named.gif", png, "Wrong image format"},
        {"png-named.ppm", png, "Wrong image format"},
        {"text.pgm", garbage, "Wrong image format"},
        {"cut-short.png", png.left(png.size() / 2), "Wrong image format"},
        {"text.ico", garbage, "Stream is not an Icon type"},
        {"png.cur", png, "Stream is not an Icon type"},
        {"text.icns", garbage, "Stream is not an ICNS type"},
        {"broken.jpg", QByteArray("\xff\xd8\xff\xe0", 4) + garbage, "JPEG error"},
        // No extension: the first bytes decide, in table order; a dot in a folder is no
        // extension.
        {"png", png, nullptr},
        {"dotted.folder/png", png, nullptr},
        {"xpm", encode(rgb, "xpm"), nullptr},
        {"bmp", encode(rgb, "bmp"), nullptr},
        {"jpeg", jpeg, nullptr},
        {"tiff", encode(rgb, "tiff"), nullptr},
        {"gif87a", makeGif("GIF87a"), nullptr},
        {"gif89a", makeGif("GIF89a"), nullptr},
        {"pbm", encode(makeSource(QImage::Format_Mono), "pbm"), nullptr},
        {"pgm", encode(makeSource(QImage::Format_Grayscale8), "pgm"), nullptr},
        {"ppm", encode(rgb, "ppm"), nullptr},
        {"trailing-dot.", png, nullptr},
        {"bm-text", "BM" + garbage, "Wrong image format"},
        {"big-endian-tiff-text", QByteArray("MM\0*", 4) + garbage, "Wrong image format"},
        {"jpeg-text", QByteArray("\xff\xd8", 2) + garbage, "JPEG error"},
        {"p7-text", "P7" + garbage, "Unknown picture format"},
        {"gif88a-text", "GIF88a" + garbage, "Unknown picture format"},
        {"text", garbage, "Unknown picture format"},
        {"empty", QByteArray(), "Unknown picture format"},
        // Icons are never told by their content.
        {"icon", encode(makeSource(QImage::Format_ARGB32), "ico"), "Unknown picture format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString p = write(c.name, c.bytes);
        if (c.error) {
            EXPECT_EQ(loadError(p), c.error);
            continue;
        }
        QImage image;
        EXPECT_NO_THROW(orv::loadPicture(p, image));
        EXPECT_EQ(image.size(), QSize(64, 32));
    }
}

TEST_F(PictureTest, NamesThePathExactlyWhenTheFileCannotBeOpened) {
    ASSERT_TRUE(QDir(dir.path()).mkpath("folder.png"));
    ASSERT_TRUE(QDir(dir.path()).mkpath("folder"));
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    const QString cases[] = {
        path("missing.png"), path("no such pictüre.JPG"),
        path("missing"),     "relative/missing.gif",
        "./folder.png",      path("folder"),
    };
    for (const QString& p : cases) {
        SCOPED_TRACE(p.toStdString());
        EXPECT_EQ(loadError(p), "Unable to open file \"" + p.toStdString() + "\"");
    }
    // The extension is judged before the file is looked for.
    EXPECT_EQ(loadError(path("missing.txt")), "Unknown picture extension");
    QDir::setCurrent(previous);
}

TEST_F(PictureTest, EmptyFileWithAKnownExtensionGivesAnEmptyPicture) {
    for (const char* name : {"empty.png", "empty.jpg", "empty.ico", "EMPTY.GIF"}) {
        SCOPED_TRACE(name);
        QImage image = makeSource(QImage::Format_RGB32);
        orv::loadPicture(write(name, {}), image);
        EXPECT_TRUE(image.isNull());
    }
}

TEST_F(PictureTest, JpegCutShortLoadsAtFullSize) {
    const QImage source = makeSource(QImage::Format_RGB32, 64, 64);
    const QByteArray jpeg = encode(source, "jpeg");
    const qsizetype scan = jpeg.indexOf(QByteArray("\xff\xda", 2)); // start of the pixel data
    ASSERT_GT(scan, 0);
    QImage image;
    orv::loadPicture(write("cut.jpg", jpeg.left(scan + (jpeg.size() - scan) * 3 / 4)), image);
    ASSERT_EQ(image.size(), QSize(64, 64));
    // The part that was there keeps its colours; the decoder fills the rest with grey.
    EXPECT_LE(maxChannelDifferenceBesideSplit(image.copy(0, 0, 64, 24), source.copy(0, 0, 64, 24)),
              3);
    QImage grey(64, 1, QImage::Format_RGB32);
    grey.fill(qRgb(128, 128, 128));
    EXPECT_LE(maxChannelDifference(image.copy(0, 63, 64, 1), grey), 2);
}

TEST_F(PictureTest, ExifOrientationIsIgnored) {
    // An APP1 segment saying "rotate 90 degrees" (orientation 6) right after the start marker.
    const QByteArray exif = QByteArray::fromHex("ffe1002245786966000049492a00080000000100"
                                                "12010300010000000600000000000000");
    QByteArray jpeg = encode(makeSource(QImage::Format_RGB32), "jpeg");
    jpeg.insert(2, exif);
    QImage image;
    orv::loadPicture(write("rotated.jpg", jpeg), image);
    EXPECT_EQ(image.size(), QSize(64, 32));
    EXPECT_LE(maxChannelDifferenceBesideSplit(image, makeSource(QImage::Format_RGB32)), 3);
}

quint32 crc32(const QByteArray& bytes) {
    quint32 crc = 0xffffffff;
    for (char byte : bytes) {
        crc ^= quint8(byte);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void putBigEndian(QByteArray& bytes, qsizetype at, int count, quint32 value) {
    for (int k = count - 1; k >= 0; --k, value >>= 8)
        bytes[at + k] = char(value & 0xff);
}

TEST_F(PictureTest, ForgedHugeSizeIsRefusedWithoutAllocating) {
    const QImage small = makeSource(QImage::Format_RGB32);

    QByteArray png = encode(small, "png"); // IHDR: width at 16, height at 20, CRC after
    putBigEndian(png, 16, 4, 30000);
    putBigEndian(png, 20, 4, 30000);
    putBigEndian(png, 29, 4, crc32(png.mid(12, 17)));

    QByteArray jpeg = encode(small, "jpeg"); // SOF0: height, then width, after the precision
    const qsizetype sof = jpeg.indexOf(QByteArray("\xff\xc0", 2));
    ASSERT_GT(sof, 0);
    putBigEndian(jpeg, sof + 5, 2, 60000);
    putBigEndian(jpeg, sof + 7, 2, 60000);

    QByteArray xpm = encode(small, "xpm");
    xpm.replace("\"64 32 ", "\"30000 30000 ");

    const struct {
        const char* name;
        QByteArray bytes;
        const char* error;
    } cases[] = {
        // 4 bytes a pixel and a little for each row; the decoders' own pictures of 1 byte
        // (XPM) and 1 bit (PBM) a pixel besides.
        {"huge.png", png, "Picture too large to show (30000 x 30000 pixels, 3434 MB to decode)"},
        {"huge.jpg", jpeg, "Picture too large to show (60000 x 60000 pixels, 14378 MB to decode)"},
        {"huge.xpm", xpm, "Picture too large to show (30000 x 30000 pixels, 4292 MB to decode)"},
        {"huge.ppm", "P6\n30000 30000\n255\n" + QByteArray(64, 'x'),
         "Picture too large to show (30000 x 30000 pixels, 3434 MB to decode)"},
        {"huge.pbm", "P4\n30000 30000\n" + QByteArray(64, 'x'),
         "Picture too large to show (30000 x 30000 pixels, 3542 MB to decode)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loadError(write(c.name, c.bytes)), c.error);
    }
}

// An icon or cursor of the given pictures, each entry a PNG or a bitmap as Qt's writer makes it.
QByteArray iconOf(const std::vector<QImage>& images, const std::vector<bool>& asPng, bool cursor) {
    std::vector<hostile::IconEntry> entries;
    for (std::size_t i = 0; i < images.size(); ++i) {
        QByteArray body = encode(images[i], asPng[i] ? "png" : "ico");
        if (!asPng[i])
            body = body.mid(6 + 16); // the bitmap that follows Qt's one-entry directory
        entries.push_back({body, images[i].width(), images[i].height()});
    }
    return hostile::iconFile(entries, cursor);
}

TEST_F(PictureTest, IconsOfPngEntriesLoad) {
    const QImage small = makeSource(QImage::Format_ARGB32, 16, 16);
    const QImage large = makeSource(QImage::Format_ARGB32, 256, 256);
    const QImage bitmap = makeSource(QImage::Format_ARGB32, 32, 32);
    const QImage bitmap48 = makeSource(QImage::Format_ARGB32, 48, 48);
    struct Case {
        const char* name;
        std::vector<QImage> images;
        std::vector<bool> asPng;
        QImage shown; // the decoders show the first entry
    };
    const Case cases[] = {
        {"png-16.ico", {small}, {true}, small},
        {"png-256.ico", {large}, {true}, large},
        {"png-256.cur", {large}, {true}, large},
        // As ImageMagick writes a 256-pixel icon: the PNG first, smaller bitmaps after it.
        {"png-then-bitmaps.ico", {large, bitmap48, bitmap}, {true, false, false}, large},
        {"bitmap-then-png.ico", {bitmap, large}, {false, true}, bitmap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool cursor = QByteArray(c.name).endsWith(".cur");
        QImage image;
        ASSERT_NO_THROW(orv::loadPicture(write(c.name, iconOf(c.images, c.asPng, cursor)), image));
        EXPECT_EQ(image.size(), c.shown.size());
        const int difference = maxChannelDifference(image, c.shown);
        EXPECT_GE(difference, 0);
        EXPECT_LE(difference, 1);
    }
}

// A picture with the detail of a photograph: every pixel differs from its neighbours.
QImage photoLike(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    std::minstd_rand noise(7);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int n = int(noise() & 31);
            row[x] = qRgb((x / 8 + n) & 0xff, (y / 8 + 2 * n) & 0xff, ((x + y) / 16 + n) & 0xff);
        }
    }
    return image;
}

TEST_F(PictureTest, LargeRealPicturesLoad) {
    // 12 megapixels: a camera's JPEG, baseline and progressive, a flat colour as PNG (Qt writes
    // 8-bit RGB, ImageMagick a 1-bit palette), scans as TIFF, uncompressed and LZW.
    const QImage photo = photoLike(4000, 3000);
    QImage flat(4000, 3000, QImage::Format_RGB32);
    flat.fill(qRgb(51, 102, 204));
    QImage mono(4000, 3000, QImage::Format_Mono);
    mono.setColorTable({qRgb(51, 102, 204), qRgb(255, 255, 255)});
    mono.fill(0);
    auto withWriter = [](const QImage& image, const char* format, int quality, bool progressive,
                         int compression) {
        const hostile::Written written =
            hostile::writeWithQt(image, format, quality, progressive, compression);
        EXPECT_TRUE(written.ok) << written.error.toStdString();
        return written.bytes;
    };
    struct Case {
        const char* name;
        QByteArray bytes;
        QRgb corner; // the pixel at (0, 0); for JPEG, within a few levels
    };
    const Case cases[] = {
        {"camera.jpg", withWriter(photo, "jpeg", 92, false, 0), photo.pixel(0, 0)},
        {"camera-progressive.jpg", withWriter(photo, "jpeg", 92, true, 0), photo.pixel(0, 0)},
        {"flat.png", withWriter(flat, "png", -1, false, 0), flat.pixel(0, 0)},
        {"flat-1bit.png", withWriter(mono, "png", -1, false, 0), flat.pixel(0, 0)},
        {"scan.tif", withWriter(photo, "tiff", -1, false, 0), photo.pixel(0, 0)},
        {"scan-lzw.tif", withWriter(photo, "tiff", -1, false, 1), photo.pixel(0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage image;
        ASSERT_NO_THROW(orv::loadPicture(write(c.name, c.bytes), image))
            << loadError(path(c.name)) << ", " << c.bytes.size() << " bytes";
        EXPECT_EQ(image.size(), QSize(4000, 3000));
        const QRgb corner = image.pixel(0, 0);
        const bool lossy = QByteArray(c.name).endsWith(".jpg");
        EXPECT_LE(std::abs(qRed(corner) - qRed(c.corner)), lossy ? 12 : 0);
        EXPECT_LE(std::abs(qGreen(corner) - qGreen(c.corner)), lossy ? 12 : 0);
        EXPECT_LE(std::abs(qBlue(corner) - qBlue(c.corner)), lossy ? 12 : 0);
    }
}

TEST_F(PictureTest, CostsThatTheFileCannotPayForAreRefused) {
    // Each costs far more than its file of at most 64 KB pays for (see hostilefiles.h); the
    // message names the picture's size.
    struct Case {
        const char* name;
        const char* error; // the message, or its start up to the cost
    };
    const Case cases[] = {
        {"png-ztxt-bombs.png", "Picture too large to show (1 x 1 pixels, "},
        {"png-ztxt-bombs-after-idat.png", "Picture too large to show (1 x 1 pixels, "},
        {"png-ztxt-bombs-no-extension", "Picture too large to show (1 x 1 pixels, "},
        {"icns-png-ztxt-bombs.icns", "Picture too large to show (1 x 1 pixels, "},
        {"ico-png-ztxt-bombs.ico", "Picture too large to show (1 x 1 pixels, "},
        {"jpeg-progressive-6000-scans.jpg", "JPEG error"},
        {"jpeg-baseline-component-scans.jpg", "Picture too large to show (4600 x 4600 pixels, "},
        {"jpeg-progressive-cmyk.jpg", "Picture too large to show (2950 x 2950 pixels, "},
        {"tiff-1x16000000-1bit.tif", "Picture too large to show (1 x 16000000 pixels, "},
        {"bmp-1x16000000-rle.bmp", "Picture too large to show (1 x 16000000 pixels, "},
        {"tiff-shared-strips.tif", "Wrong image format"},
        {"tiff-shared-strips-big-endian.tif", "Wrong image format"},
        {"tiff-jbig-claims-2-to-the-20.tif", "Wrong image format"},
        {"tiff-jbig-bilevel-claims-60000.tif", "Wrong image format"},
        {"tiff-progressive-jpeg-strip.tif", "Picture too large to show (2680 x 2680 pixels, "},
        {"tiff-4087-unknown-tags.tif", "Picture too large to show (16 x 16 pixels, "},
        {"tiff-fax4-11000000x1.tif", "Picture too large to show (11000000 x 1 pixels, "},
        {"tiff-fax4-5500000x2.tif", "Picture too large to show (5500000 x 2 pixels, "},
        {"tiff-fax3-2d-5120000x2.tif", "Picture too large to show (5120000 x 2 pixels, "},
        {"tiff-planar-rgba-3150.tif", "Picture too large to show (3150 x 3150 pixels, "},
        {"tiff-planar-rgb-3150.tif", "Picture too large to show (3150 x 3150 pixels, "},
        {"tiff-planar-tiles-rgba-3152.tif", "Picture too large to show (3152 x 3152 pixels, "},
        {"tiff-planar-tiles-cmyk-3152.tif", "Picture too large to show (3152 x 3152 pixels, "},
        {"tiff-pixarlog-rgba-2500.tif", "Picture too large to show (2500 x 2500 pixels, "},
    };
    const std::vector<hostile::File> files = hostile::costlyFamilies();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = std::find_if(files.begin(), files.end(),
                                       [&c](const hostile::File& f) { return f.name == c.name; });
        ASSERT_NE(file, files.end());
        const std::string error = loadError(write(c.name, file->bytes));
        EXPECT_EQ(error.substr(0, std::strlen(c.error)), c.error) << error;
    }
    // The same walk passes a sound picture of the same kind: scans, strips and text that the
    // file pays for.
    QImage photo = photoLike(640, 480);
    photo.setText("Comment", QString(20000, u'x'));
    for (const char* name : {"ten-scans.jpg", "text.png", "strips.tif"}) {
        SCOPED_TRACE(name);
        const QByteArray format = QByteArray(name).mid(QByteArray(name).lastIndexOf('.') + 1);
        const hostile::Written written =
            hostile::writeWithQt(photo, format == "tif" ? "tiff" : format.constData(), -1, true);
        ASSERT_TRUE(written.ok);
        EXPECT_EQ(loadError(write(name, written.bytes)), "(loaded)");
    }
}

// Sound pictures of forms that real writers use, each checked by its pixels: no bound may
// refuse them. The GIF of 8 colours and 3000 x 2250 costs its screen, 27 MB, and was refused
// when the check counted the screen twice.
TEST_F(PictureTest, UnusualSoundPicturesLoadWithTheirPixels) {
    QImage bands(3000, 2250, QImage::Format_Indexed8);
    bands.setColorTable({qRgb(255, 0, 0), qRgb(219, 0, 36), qRgb(182, 0, 73), qRgb(146, 0, 109),
                         qRgb(109, 0, 146), qRgb(73, 0, 182), qRgb(36, 0, 219), qRgb(0, 0, 255)});
    for (int y = 0; y < bands.height(); ++y)
        std::memset(bands.scanLine(y), y * 8 / bands.height(), std::size_t(bands.width()));
    QImage transparentBands = bands;
    QList<QRgb> colours = bands.colorTable();
    colours[7] = 0;
    transparentBands.setColorTable(colours);
    QImage small(97, 61, QImage::Format_Indexed8);
    small.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255), qRgb(30, 160, 90), qRgb(250, 200, 0)});
    for (int y = 0; y < small.height(); ++y)
        for (int x = 0; x < small.width(); ++x)
            small.setPixel(x, y, uint((x / 7 + y / 5) % 4));
    QImage photo(400, 300, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y)
        for (int x = 0; x < photo.width(); ++x)
            photo.setPixel(x, y, qRgb(x * 255 / 399, y * 255 / 299, (x + y) * 255 / 698));
    // Black and white squares of 8 pixels, for the bi-level codecs.
    QImage squares(333, 250, QImage::Format_RGB32);
    for (int y = 0; y < squares.height(); ++y)
        for (int x = 0; x < squares.width(); ++x)
            squares.setPixel(x, y, (x / 8 + y / 8) % 2 ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
    QImage planarPhoto = photo.copy(0, 0, 256, 256);
    // A fax page (A4 at 200 dpi) of text-like strokes.
    QImage page(1728, 2200, QImage::Format_RGB32);
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x)
            page.setPixel(x, y,
                          (x / 3 + y / 5) % 7 == 0 || y % 40 == 0 ? qRgb(0, 0, 0)
                                                                  : qRgb(255, 255, 255));
    using jpegfiles::Options;
    struct Case {
        const char* name;
        QByteArray bytes;
        QImage expected;
        int tolerance; // per channel, for the lossy codecs
    };
    const Case cases[] = {
        {"gif-8-colours-3000x2250.gif", soundfiles::gif(bands), bands, 0},
        {"gif-300-frames.gif", soundfiles::gif(small, 300), small, 0},
        {"gif-transparent-3000x2250.gif", soundfiles::gif(bands, 1, 0, 7), transparentBands, 0},
        {"gif-restore-to-previous.gif", soundfiles::gif(small, 2, 3), small, 0},
        {"png-16-bit-interlaced.png", soundfiles::png16(small, true, 8192), small, 0},
        {"png-one-byte-chunks.png", soundfiles::png16(small, false, 1), small, 0},
        {"png-icc-profile-of-1-mb.png", soundfiles::png16(small, false, 8192, 1 << 20), small, 0},
        {"jpeg-cmyk.jpg", jpegfiles::encode(photo, Options{.stored = JCS_CMYK, .h = 1, .v = 1}),
         photo, 24},
        {"jpeg-arithmetic.jpg", jpegfiles::encode(photo, Options{.arithmetic = true}), photo, 24},
        {"jpeg-restart-every-row.jpg", jpegfiles::encode(photo, Options{.restartRows = 1}), photo,
         24},
#if ORVANTA_TESTS_WRITE_TIFF
        {"tiff-fax-group-3.tif", soundfiles::tiff(squares, COMPRESSION_CCITTFAX3, 16), squares, 0},
        {"tiff-fax-group-4.tif", soundfiles::tiff(squares, COMPRESSION_CCITTFAX4, 250), squares, 0},
        {"tiff-jpeg-strips.tif", soundfiles::tiff(photo, COMPRESSION_JPEG, 16), photo, 24},
        // Planes and codecs whose decoders hold more than the strip: what a picture of
        // ordinary size costs is still paid for.
        {"tiff-planes-rgb-256.tif",
         soundfiles::tiff(planarPhoto, COMPRESSION_ADOBE_DEFLATE, 256, true), planarPhoto, 0},
        {"tiff-planes-rgb-strips.tif", soundfiles::tiff(photo, COMPRESSION_LZW, 7, true), photo, 0},
        {"tiff-fax-page-group-4.tif", soundfiles::tiff(page, COMPRESSION_CCITTFAX4, 2200), page, 0},
        {"tiff-fax-page-group-3-2d.tif",
         soundfiles::tiff(page, COMPRESSION_CCITTFAX3, 64, false, GROUP3OPT_2DENCODING), page, 0},
        {"tiff-pixarlog.tif", soundfiles::tiff(photo, COMPRESSION_PIXARLOG, 300), photo, 2},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.isEmpty());
        QImage image;
        ASSERT_NO_THROW(orv::loadPicture(write(c.name, c.bytes), image))
            << loadError(path(c.name)) << ", " << c.bytes.size() << " bytes";
        EXPECT_LE(maxChannelDifference(image, c.expected), c.tolerance);
    }
#if ORVANTA_TESTS_WRITE_TIFF
    // The one compression refused whole: Qt's reader decodes a bi-level TIFF line by line,
    // which libtiff's JBIG codec cannot, so even a JBIG TIFF as libtiff writes it never showed.
    const QByteArray jbig = soundfiles::tiff(squares, COMPRESSION_JBIG, 250);
    ASSERT_FALSE(jbig.isEmpty());
    EXPECT_EQ(loadError(write("tiff-jbig.tif", jbig)), "Wrong image format");
#endif
}

// A device that holds `bytes` and fails its reads from number `failing` on (0: the first), with
// a size or, when sequential, without one.
class FailingDevice : public QIODevice {
public:
    FailingDevice(QByteArray bytes, int failing, bool sequential)
        : bytes_(std::move(bytes)), failing_(failing), sequential_(sequential) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return sequential_; }
    qint64 size() const override { return sequential_ ? 0 : bytes_.size(); }
    bool seek(qint64 at) override {
        at_ = at;
        return QIODevice::seek(at);
    }

protected:
    qint64 readData(char* data, qint64 most) override {
        const int read = reads_++;
        if (failing_ >= 0 && read >= failing_)
            return -1;
        const qint64 count = std::min(most, bytes_.size() - at_);
        std::memcpy(data, bytes_.constData() + at_, std::size_t(count));
        at_ += count;
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray bytes_;
    int failing_;
    bool sequential_;
    int reads_ = 0;
    qint64 at_ = 0;
};

TEST(PictureDevice, ReadErrorsAreNotTakenForAnEmptyFile) {
    const QByteArray png = encode(makeSource(QImage::Format_RGB32), "png");
    struct Case {
        const char* name;
        QByteArray bytes;
        int failing; // -1: none
        bool sequential;
        const char* error; // null: loads; "" gives an empty picture
    };
    const Case cases[] = {
        {"first read fails", png, 0, false, "Unable to read file \"p.png\""},
        {"first read fails, no size", png, 0, true, "Unable to read file \"p.png\""},
        {"second read fails", png, 1, false, "Unable to read file \"p.png\""},
        {"whole", png, -1, false, nullptr},
        {"whole, no size", png, -1, true, nullptr},
        {"empty", QByteArray(), -1, false, ""},
        {"empty, no size", QByteArray(), -1, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FailingDevice device(c.bytes, c.failing, c.sequential);
        QImage image = makeSource(QImage::Format_RGB32, 8, 8);
        std::string error = "(loaded)";
        try {
            orv::loadPicture(device, "p.png", image);
        } catch (const orv::PictureError& e) {
            error = e.what();
        }
        if (!c.error) {
            EXPECT_EQ(error, "(loaded)");
            EXPECT_EQ(image.size(), QSize(64, 32));
        } else if (*c.error == 0) {
            EXPECT_EQ(error, "(loaded)");
            EXPECT_TRUE(image.isNull());
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

// Qt's own decode of a JPEG, in the shown format; null when Qt's reader refuses it.
QImage decodedByQt(const QByteArray& jpeg) {
    QBuffer buffer;
    buffer.setData(jpeg);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    reader.setAutoTransform(false);
    const QImage image = reader.read();
    return image.isNull() ? image : image.convertToFormat(QImage::Format_RGB32);
}

// Whether two pictures of 4 bytes a pixel hold the same bytes, the fourth (0xff in
// Format_RGB32) too, which QImage's own comparison leaves out.
testing::AssertionResult sameBytes(const QImage& got, const QImage& want) {
    if (got.size() != want.size() || got.format() != want.format())
        return testing::AssertionFailure()
               << "got " << got.width() << "x" << got.height() << " in format " << got.format()
               << ", want " << want.width() << "x" << want.height() << " in format "
               << want.format();
    for (int y = 0; y < got.height(); ++y) {
        const auto* a = reinterpret_cast<const quint32*>(got.constScanLine(y));
        const auto* b = reinterpret_cast<const quint32*>(want.constScanLine(y));
        for (int x = 0; x < got.width(); ++x)
            if (a[x] != b[x])
                return testing::AssertionFailure() << "first difference at (" << x << ", " << y
                                                   << "): " << std::hex << a[x] << " for " << b[x];
    }
    return testing::AssertionSuccess();
}

// The first three quarters of a JPEG's data, from its first scan on.
QByteArray cutShort(const QByteArray& jpeg) {
    const qsizetype scan = jpeg.indexOf(QByteArray("\xff\xda", 2));
    return jpeg.left(scan + (jpeg.size() - scan) * 3 / 4);
}

TEST_F(PictureTest, JpegPixelsAreThoseOfQtsReader) {
    // Odd sizes leave partial blocks at the right and bottom edges.
    const QImage photo = photoLike(61, 43);
    using jpegfiles::Options;
    auto jpeg = [&photo](const Options& options) { return jpegfiles::encode(photo, options); };
    QByteArray strayBytes = jpeg({});
    for (qsizetype at = strayBytes.size() / 2; at < strayBytes.size() / 2 + 40; at += 4)
        strayBytes[at] = '\xff'; // markers where the data should be
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {
        // Three colour components: decoded by the loader itself.
        {"4:2:0", jpeg({})},
        {"4:2:2", jpeg({.h = 2, .v = 1})},
        {"4:4:4", jpeg({.h = 1, .v = 1})},
        {"4:4:0", jpeg({.h = 1, .v = 2})},
        {"4:1:1", jpeg({.h = 4, .v = 1})},
        {"4:2:0 progressive", jpeg({.progressive = true})},
        {"4:2:2 progressive", jpeg({.h = 2, .v = 1, .progressive = true})},
        {"4:4:4 progressive", jpeg({.h = 1, .v = 1, .progressive = true})},
        {"stored as RGB", jpeg({.stored = JCS_RGB, .h = 1, .v = 1})},
        {"arithmetic coding", jpeg({.arithmetic = true})},
        {"progressive, arithmetic coding", jpeg({.progressive = true, .arithmetic = true})},
        {"restart markers", jpeg({.restartRows = 1})},
        {"Qt's writer", encode(photo, "jpeg")},
        {"1 x 1", jpegfiles::encode(photo.copy(0, 0, 1, 1), {})},
        {"cut short", cutShort(jpeg({}))},
        {"progressive, cut short", cutShort(jpeg({.progressive = true}))},
        {"stray bytes in the data", strayBytes},
        {"cut within the header", jpeg({}).left(100)},
        // Left to Qt's reader.
        {"grey", jpeg({.stored = JCS_GRAYSCALE, .h = 1, .v = 1})},
        {"grey, progressive", jpeg({.stored = JCS_GRAYSCALE, .h = 1, .v = 1, .progressive = true})},
        {"CMYK", jpeg({.stored = JCS_CMYK, .h = 1, .v = 1})},
        {"YCCK", jpeg({.stored = JCS_YCCK})},
        {"grey, cut short", cutShort(jpeg({.stored = JCS_GRAYSCALE, .h = 1, .v = 1}))},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const QImage want = decodedByQt(c.bytes);
        const QString p = write(QStringLiteral("case-%1.jpg").arg(i), c.bytes);
        if (want.isNull()) {
            EXPECT_EQ(loadError(p), "JPEG error");
            continue;
        }
        QImage image;
        ASSERT_NO_THROW(orv::loadPicture(p, image)) << loadError(p);
        EXPECT_TRUE(sameBytes(image, want));
        // Read as it comes, without a size: a file left to Qt's reader is read again from its
        // start.
        FailingDevice sequential(c.bytes, -1, true);
        QImage streamed;
        ASSERT_NO_THROW(orv::loadPicture(sequential, "p.jpg", streamed));
        EXPECT_TRUE(sameBytes(streamed, want));
    }
}

// A camera picture too large to be read whole first: decoded from the file as it is read,
// baseline and progressive, whole and cut short.
TEST_F(PictureTest, LargeJpegFromTheFileIsThatOfQtsReader) {
    const QImage photo = photoLike(4000, 3000);
    using jpegfiles::Options;
    const QByteArray baseline = jpegfiles::encode(photo, {.quality = 92});
    const QByteArray progressive = jpegfiles::encode(photo, {.progressive = true, .quality = 92});
    const std::pair<const char*, QByteArray> cases[] = {
        {"baseline.jpg", baseline},
        {"progressive.jpg", progressive},
        {"baseline-cut-short.jpg", cutShort(baseline)},
        {"progressive-cut-short.jpg", cutShort(progressive)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        ASSERT_GT(bytes.size(), 1 << 20); // larger ones are not read whole first
        QImage image;
        ASSERT_NO_THROW(orv::loadPicture(write(name, bytes), image)) << loadError(path(name));
        EXPECT_TRUE(sameBytes(image, decodedByQt(bytes)));
    }
}

// A read that fails within a JPEG's data ends the decode there (a decode that is no longer
// wanted makes its file fail so): the rows after it are never decoded, and the load says the
// file could not be read. Reading on as if the file had ended would decode the whole picture.
TEST(PictureDevice, AFailingReadEndsAJpegDecodeAtOnce) {
    const QImage photo = photoLike(1024, 1024);
    const QByteArray jpeg = jpegfiles::encode(photo, {.h = 1, .v = 1, .quality = 100});
    const QImage whole = decodedByQt(jpeg);
    // The reads fail from the ninth on, at most 0.5 MB into the data of 2 MB.
    ASSERT_GT(jpeg.size(), 2 << 20);
    FailingDevice device(jpeg, 8, true);
    constexpr QRgb kUntouched = qRgb(255, 0, 255);
    QImage image(1024, 1024, QImage::Format_RGB32);
    image.fill(kUntouched); // written over in place, as far as the decode goes
    std::string error = "(loaded)";
    try {
        orv::loadPicture(device, "p.jpg", image);
    } catch (const orv::PictureError& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "Unable to read file \"p.jpg\"");
    ASSERT_EQ(image.size(), QSize(1024, 1024));
    EXPECT_TRUE(sameBytes(image.copy(0, 0, 1024, 8), whole.copy(0, 0, 1024, 8)));
    QImage untouched(1024, 1, QImage::Format_RGB32);
    untouched.fill(kUntouched);
    EXPECT_TRUE(sameBytes(image.copy(0, 1023, 1024, 1), untouched));
}

#if ORVANTA_TESTS_WRITE_TIFF
// libtiff reads a strip in steps and takes a read that fails (-1) for a count of bytes: it then
// clears its buffer from one byte before its start. Wherever a TIFF's reading fails, the load
// says the file could not be read, and nothing is written outside a buffer (AddressSanitizer
// watches the second).
TEST(PictureDevice, AFailingReadWithinATiffSaysSo) {
    // Over 1 MB, so that the decoder reads the device itself; one strip, which libtiff reads
    // in steps.
    const QImage photo = photoLike(1024, 512);
    const QByteArray tiff = soundfiles::tiff(photo, COMPRESSION_NONE, photo.height());
    ASSERT_GT(tiff.size(), 1 << 20);
    int failures = 0;
    for (int failing = 1; failing < 400; ++failing) {
        SCOPED_TRACE(failing);
        FailingDevice device(tiff, failing, false);
        QImage image;
        try {
            orv::loadPicture(device, "p.tif", image);
            break; // every read came before the failing one
        } catch (const orv::PictureError& e) {
            EXPECT_STREQ(e.what(), "Unable to read file \"p.tif\"");
            ++failures;
        }
    }
    EXPECT_GT(failures, 2);
}
#endif

TEST_F(PictureTest, HundredMegapixelPictureLoads) {
    // 10000 x 10000 in one bit a pixel keeps the file at 12.5 MB: white, one black row.
    const int side = 10000;
    QByteArray pbm = "P4\n10000 10000\n";
    const qsizetype header = pbm.size();
    pbm.append(QByteArray(side / 8 * side, '\0'));
    std::fill(pbm.begin() + header + 5000 * (side / 8), pbm.begin() + header + 5001 * (side / 8),
              char(0xff));
    QImage image;
    orv::loadPicture(write("big.pbm", pbm), image);
    ASSERT_EQ(image.size(), QSize(side, side));
    EXPECT_EQ(image.format(), QImage::Format_RGB32);
    EXPECT_EQ(image.pixel(9999, 4999), qRgb(255, 255, 255));
    EXPECT_EQ(image.pixel(9999, 5000), qRgb(0, 0, 0));
}

// The largest picture the loader accepts (16384 pixels wide, 16384 rows on 64 bits, 8192 on 32),
// three times: the shown picture, one waiting to be shown and the one being decoded, which must
// all fit in the address space of a 32-bit program too. One row more is refused from the
// header alone.
TEST_F(PictureTest, ThreePicturesOfTheLargestAcceptedSizeLoadSideBySide) {
    const int width = 16384;
    const int height = int(orv::kMaxDecodedBytes / 4 / width);
    ASSERT_EQ(qint64{width} * height * 4, orv::kMaxDecodedBytes);
    const auto pbm = [width](int rows, int blackRow) {
        QByteArray bytes =
            "P4\n" + QByteArray::number(width) + ' ' + QByteArray::number(rows) + '\n';
        const qsizetype header = bytes.size();
        bytes.append(QByteArray(qsizetype(width / 8) * rows, '\0'));
        std::fill_n(bytes.begin() + header + qsizetype(blackRow) * (width / 8), width / 8,
                    char(0xff));
        return bytes;
    };
    QImage pictures[3];
    const int blackRows[3] = {0, height / 2, height - 1};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        orv::loadPicture(write(QString("%1.pbm").arg(i), pbm(height, blackRows[i])), pictures[i]);
        ASSERT_EQ(pictures[i].size(), QSize(width, height));
        EXPECT_EQ(pictures[i].format(), QImage::Format_RGB32);
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(pictures[i].pixel(width - 1 - i, blackRows[j]),
                      i == j ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
    }
    EXPECT_EQ(loadError(write("taller.pbm", pbm(height + 1, 0))),
              QString("Picture too large to show (%1 x %2 pixels, %3 MB to decode)")
                  .arg(width)
                  .arg(height + 1)
                  .arg((orv::kMaxDecodedBytes >> 20) + 1)
                  .toStdString());
}

TEST_F(PictureTest, ReusesTheBufferOfAPictureOfTheSameSize) {
    QImage red(64, 48, QImage::Format_RGB32);
    red.fill(qRgb(220, 0, 0));
    QImage blue(64, 48, QImage::Format_RGB32);
    blue.fill(qRgb(0, 0, 220));
    for (const char* format : {"jpeg", "png"}) {
        SCOPED_TRACE(format);
        QImage image;
        orv::loadPicture(write(QString("red.") + format, encode(red, format)), image);
        const uchar* buffer = image.constBits();
        orv::loadPicture(write(QString("blue.") + format, encode(blue, format)), image);
        EXPECT_EQ(image.constBits(), buffer);
        EXPECT_LE(maxChannelDifference(image, blue), 2);
    }
}

TEST(InflatedSize, CountsWhatZlibInflates) {
    std::minstd_rand noise(3);
    QByteArray random(300000, Qt::Uninitialized);
    for (char& byte : random)
        byte = char(noise());
    QByteArray text;
    for (int i = 0; i < 20000; ++i)
        text += QByteArray::number(i * 7919 % 1000) + " bottles ";
    struct Case {
        const char* name;
        QByteArray raw;
        int level;
    };
    const Case cases[] = {
        {"nothing", QByteArray(), 9},
        {"one byte", "x", 9},
        {"text, dynamic codes", text, 9},
        {"text, stored", text, 0},
        {"random, stored blocks", random, 9},
        {"zeros, fixed and dynamic codes", QByteArray(20 << 20, '\0'), 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray stream = qCompress(c.raw, c.level).mid(4); // Qt's size prefix off
        EXPECT_EQ(orv::inflatedSize(stream.constData(), stream.size(), qint64{1} << 40),
                  c.raw.size());
    }
    const QByteArray bomb = qCompress(QByteArray(20 << 20, 'a'), 9).mid(4);
    // Counting stops once the cap is passed, within one block's last code.
    const qint64 capped = orv::inflatedSize(bomb.constData(), bomb.size(), 1 << 20);
    EXPECT_GT(capped, 1 << 20);
    EXPECT_LE(capped, (1 << 20) + 258);
    // A stream cut short counts what it holds; not a zlib stream counts nothing.
    const qint64 half = orv::inflatedSize(bomb.constData(), bomb.size() / 2, qint64{1} << 40);
    EXPECT_GT(half, 9 << 20);
    EXPECT_LT(half, 11 << 20);
    EXPECT_EQ(orv::inflatedSize("\x78\x9c", 2, 100), 0);
    EXPECT_EQ(orv::inflatedSize("PK\3\4 not zlib", 14, 100), 0);
    // A copy reaching back before the stream's start is where an inflater stops: a fixed
    // block whose first code is the length 3, distance 1 (no byte before it).
    EXPECT_EQ(orv::inflatedSize("\x78\x9c\x03\x02\x00", 5, 100), 0);
}

TEST(SamplePictures, AllLoadExceptTheNote) {
    // The pictures of both sample folders: the browsers' formats and the others.
    const QDir samples(ORVANTA_SAMPLES_DIR);
    const QStringList names = samples.entryList(QDir::Files, QDir::Name);
    ASSERT_GE(names.size(), 5);
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const QString p = samples.filePath(name);
        if (name.endsWith(".txt")) {
            EXPECT_EQ(loadError(p), "Unknown picture extension");
            continue;
        }
        EXPECT_LT(QFileInfo(p).size(), 60 * 1024);
        QImage image;
        EXPECT_NO_THROW(orv::loadPicture(p, image));
        EXPECT_FALSE(image.isNull());
    }
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv); // image format plugins are found through the application
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
