// Checks on a picture file before its decoder runs. Decoders trust the sizes that a file
// declares: a PNG chunk claiming 2 GB makes libpng allocate and wait for 2 GB, a 34-byte GIF
// or a 600-byte JPEG declaring 16000 x 16000 gets a 1 GB picture filled in seconds. Both are
// caught here by comparing what the file declares with what its bytes can hold.
#include "picturecheck.h"

#include "picture.h"

#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace orv {
namespace {

// Every picture may cost this much, whatever its file size: 6 megapixels at 4 bytes a pixel.
// With the part that grows with the file, a file of 64 KB may cost at most 88 MB.
constexpr qint64 kBaseBudget = qint64{24} << 20;
// Deflate expands a byte to at most about 1032 bytes; no format here packs tighter per byte
// in practice, so a real picture's decoded size stays under this many bytes per file byte.
constexpr qint64 kBytesPerFileByte = 1024;
// Above this the loader refuses the picture by its own size, with its own message.
constexpr qint64 kMaxDecodedBytes = qint64{1} << 30;

constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";

[[noreturn]] void fail(const QString& message) {
    throw PictureError(message.toStdString());
}

quint32 bigEndian32(const char* p) {
    return quint32(uchar(p[0])) << 24 | quint32(uchar(p[1])) << 16 | quint32(uchar(p[2])) << 8 |
           quint32(uchar(p[3]));
}

quint32 littleEndian32(const char* p) {
    return quint32(uchar(p[0])) | quint32(uchar(p[1])) << 8 | quint32(uchar(p[2])) << 16 |
           quint32(uchar(p[3])) << 24;
}

bool readAt(QFile& file, qint64 at, char* into, qint64 count) {
    return file.seek(at) && file.read(into, count) == count;
}

bool startsWithPng(QFile& file, qint64 at, qint64 end) {
    char signature[8];
    return end - at >= 8 && readAt(file, at, signature, 8) &&
           std::memcmp(signature, kPngSignature, 8) == 0;
}

struct PngShape {
    bool whole = false; // every chunk lies within [start, end)
    qint64 width = 0;
    qint64 height = 0;
};

// Walks the chunks of the PNG at [start, end) by their headers alone, seeking over their data:
// a chunk longer than what is left would make libpng allocate its length and then wait for
// bytes that never come. Reaching the end without IEND is left to the decoder.
PngShape walkPng(QFile& file, qint64 start, qint64 end) {
    PngShape shape;
    qint64 at = start + 8;
    char header[8];
    bool first = true;
    while (end - at >= 8) {
        if (!readAt(file, at, header, 8))
            return shape;
        const qint64 length = bigEndian32(header);
        // A chunk is its length, type and CRC; PNG allows at most 2^31 - 1 bytes of data.
        if (length > 0x7fffffff || length + 12 > end - at)
            return shape;
        if (first && std::memcmp(header + 4, "IHDR", 4) == 0 && length >= 8) {
            char size[8];
            if (!readAt(file, at + 8, size, 8))
                return shape;
            shape.width = bigEndian32(size);
            shape.height = bigEndian32(size + 4);
        }
        first = false;
        at += length + 12;
        if (std::memcmp(header + 4, "IEND", 4) == 0)
            break;
    }
    shape.whole = true;
    return shape;
}

[[noreturn]] void failTooLarge(qint64 width, qint64 height, qint64 fileSize) {
    fail(QStringLiteral("Picture too large for its file size (%1 x %2 pixels in %3 bytes)")
             .arg(width)
             .arg(height)
             .arg(fileSize));
}

// A PNG held inside an icon file: whole, and of a size its file can pay for. The icon
// decoders hand it to the PNG decoder as it is, with no limit of their own.
void checkEmbeddedPng(QFile& file, qint64 start, qint64 end, qint64 fileSize, const char* damaged) {
    if (!startsWithPng(file, start, end))
        return;
    const PngShape shape = walkPng(file, start, end);
    if (!shape.whole)
        fail(QString::fromLatin1(damaged));
    // Decoded to 4 bytes a pixel, then scaled or converted into a copy.
    if (shape.width * shape.height * 8 > decodingBudget(fileSize))
        failTooLarge(shape.width, shape.height, fileSize);
}

void checkIcns(QFile& file, qint64 fileSize, const char* damaged) {
    char header[8];
    if (!readAt(file, 0, header, 8) || std::memcmp(header, "icns", 4) != 0)
        return; // the decoder says what it is not
    const qint64 end = std::min<qint64>(bigEndian32(header + 4), fileSize);
    for (qint64 at = 8; end - at >= 8;) {
        if (!readAt(file, at, header, 8))
            return;
        const qint64 length = bigEndian32(header + 4);
        if (length < 8 || length > end - at)
            return; // the decoder refuses such an entry without reading it
        checkEmbeddedPng(file, at + 8, at + length, fileSize, damaged);
        at += length;
    }
}

void checkIcon(QFile& file, qint64 fileSize, const char* damaged) {
    char header[6];
    if (!readAt(file, 0, header, 6))
        return;
    const int count = uchar(header[4]) | uchar(header[5]) << 8;
    for (int i = 0; i < count; ++i) {
        char entry[16];
        if (!readAt(file, 6 + 16 * qint64{i}, entry, 16))
            return;
        const qint64 size = littleEndian32(entry + 8);
        const qint64 offset = littleEndian32(entry + 12);
        if (offset < fileSize)
            checkEmbeddedPng(file, offset, std::min(fileSize, offset + size), fileSize, damaged);
    }
}

// The GIF decoder draws every frame onto a picture of the logical screen's size and keeps a
// second one for the frames' disposal; a frame reaching past the screen makes it larger. Its
// own size() reports the first frame, which may be empty while the screen is 16000 x 16000.
QSize gifCanvas(QFile& file, qint64 fileSize) {
    char header[13];
    if (!readAt(file, 0, header, 13))
        return {};
    auto le16 = [](const char* p) { return qint64(uchar(p[0]) | uchar(p[1]) << 8); };
    qint64 width = le16(header + 6);
    qint64 height = le16(header + 8);
    qint64 at = 13;
    if (uchar(header[10]) & 0x80)
        at += 3 << ((uchar(header[10]) & 7) + 1);
    auto skipSubBlocks = [&file, &at, fileSize] {
        char length;
        while (at < fileSize && readAt(file, at, &length, 1) && length != 0)
            at += 1 + uchar(length);
        ++at;
    };
    char introducer[10];
    while (at < fileSize && readAt(file, at, introducer, 1)) {
        if (introducer[0] == 0x21) { // extension: label, then sub-blocks
            at += 2;
            skipSubBlocks();
        } else if (introducer[0] == 0x2c) { // image: descriptor, colour table, LZW data
            if (!readAt(file, at, introducer, 10))
                break;
            width = std::max(width, le16(introducer + 1) + le16(introducer + 5));
            height = std::max(height, le16(introducer + 3) + le16(introducer + 7));
            at += 10;
            if (uchar(introducer[9]) & 0x80)
                at += 3 << ((uchar(introducer[9]) & 7) + 1);
            ++at; // LZW minimum code size
            skipSubBlocks();
        } else {
            break; // trailer or damage: the decoder stops there too
        }
    }
    return QSize(int(std::min<qint64>(width, 1 << 17)), int(std::min<qint64>(height, 1 << 17)));
}

// libjpeg keeps every coefficient of a progressive picture until its last scan: 2 bytes for
// each sample of each component, at most 6 bytes a pixel, beside the decoded picture.
bool isProgressiveJpeg(QFile& file, qint64 fileSize) {
    char marker[4];
    for (qint64 at = 2; fileSize - at >= 4;) {
        if (!readAt(file, at, marker, 4) || uchar(marker[0]) != 0xff)
            return false;
        const uchar code = uchar(marker[1]);
        if (code == 0xff) { // fill byte
            ++at;
            continue;
        }
        if (code == 0xda || code == 0xd9)
            return false;
        if (code == 0xc2 || code == 0xc6 || code == 0xca || code == 0xce)
            return true;
        at += 2 + (uchar(marker[2]) << 8 | uchar(marker[3]));
    }
    return false;
}

// Bytes a pixel that the decoder's own picture takes before it is converted to the 4-byte
// format that is shown; 0 when it decodes straight into that format.
qint64 intermediateBytesPerPixel(QImage::Format format) {
    switch (format) {
    case QImage::Format_Invalid:
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
        return 0;
    default:
        return (QImage::toPixelFormat(format).bitsPerPixel() + 7) / 8;
    }
}

} // namespace

qint64 decodingBudget(qint64 fileSize) {
    return kBaseBudget + kBytesPerFileByte * fileSize;
}

void checkBeforeDecoding(QFile& file, const char* reader, const char* damaged) {
    const qint64 fileSize = file.size();
    const std::string_view name(reader);
    qint64 extraBytesPerPixel = 0;
    if (name == "png") {
        if (!walkPng(file, 0, fileSize).whole)
            fail(QString::fromLatin1(damaged));
    } else if (name == "icns") {
        checkIcns(file, fileSize, damaged);
    } else if (name == "ico" || name == "cur") {
        checkIcon(file, fileSize, damaged);
    } else if (name == "jpeg" && isProgressiveJpeg(file, fileSize)) {
        extraBytesPerPixel = 6;
    } else if (name == "gif") {
        const QSize canvas = gifCanvas(file, fileSize);
        const qint64 pixels = qint64{canvas.width()} * canvas.height();
        if (pixels * 8 > decodingBudget(fileSize))
            failTooLarge(canvas.width(), canvas.height(), fileSize);
    }
    file.seek(0);
    {
        QImageReader header(&file, reader);
        header.setAutoDetectImageFormat(false);
        const QSize size = header.size();
        if (size.isValid()) {
            const qint64 pixels = qint64{size.width()} * size.height();
            const qint64 bytesPerPixel =
                4 + extraBytesPerPixel + intermediateBytesPerPixel(header.imageFormat());
            // Beyond the loader's own limit its message says more than ours would.
            if (pixels * 4 <= kMaxDecodedBytes && pixels * bytesPerPixel > decodingBudget(fileSize))
                failTooLarge(size.width(), size.height(), fileSize);
        }
    }
    file.seek(0);
}

} // namespace orv
