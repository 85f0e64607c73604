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

bool readAt(QIODevice& file, qint64 at, char* into, qint64 count) {
    return file.seek(at) && file.read(into, count) == count;
}

bool startsWithPng(QIODevice& file, qint64 at, qint64 end) {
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
PngShape walkPng(QIODevice& file, qint64 start, qint64 end) {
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

// Whether width x height pixels at `bytesPerPixel` cost more than `budget`, without
// overflowing on sizes a header may claim (up to 2^32 on each side).
bool costsMore(qint64 width, qint64 height, qint64 bytesPerPixel, qint64 budget) {
    if (width <= 0 || height <= 0)
        return false;
    const qint64 pixels = budget / bytesPerPixel; // the most pixels the budget pays for
    return height > pixels / width;
}

[[noreturn]] void failTooLarge(qint64 width, qint64 height, qint64 fileSize) {
    fail(QStringLiteral("Picture too large for its file size (%1 x %2 pixels in %3 bytes)")
             .arg(width)
             .arg(height)
             .arg(fileSize));
}

// A PNG held inside an icon file: whole, and of a size its file can pay for. The icon
// decoders hand it to the PNG decoder as it is, with no limit of their own.
void checkEmbeddedPng(QIODevice& file, qint64 start, qint64 end, qint64 fileSize,
                      const char* damaged) {
    if (!startsWithPng(file, start, end))
        return;
    const PngShape shape = walkPng(file, start, end);
    if (!shape.whole)
        fail(QString::fromLatin1(damaged));
    // Decoded to 4 bytes a pixel, then scaled or converted into a copy.
    if (costsMore(shape.width, shape.height, 8, decodingBudget(fileSize)))
        failTooLarge(shape.width, shape.height, fileSize);
}

void checkIcns(QIODevice& file, qint64 fileSize, const char* damaged) {
    char header[8];
    if (!readAt(file, 0, header, 8) || std::memcmp(header, "icns", 4) != 0)
        return; // the decoder says what it is not
    // The decoder walks the entries up to the end of the file, whatever length the header
    // gives, and allocates what an entry claims before reading it: 1.5 GB for a 230-byte file.
    const qint64 end = fileSize;
    for (qint64 at = 8; end - at >= 8;) {
        if (!readAt(file, at, header, 8))
            return;
        const qint64 length = bigEndian32(header + 4);
        if (length < 8)
            return; // the decoder stops at such an entry
        if (length > end - at)
            fail(QString::fromLatin1(damaged));
        checkEmbeddedPng(file, at + 8, at + length, fileSize, damaged);
        // The table of contents gives every entry's length again, and the decoder allocates
        // what it says, less the entry's own 8-byte header, before reading: 4 GB for a 419-byte
        // file, whether the length is too large or below 8.
        if (std::memcmp(header, "TOC ", 4) == 0)
            for (qint64 item = at + 8; item + 8 <= at + length; item += 8) {
                char entry[8];
                if (!readAt(file, item, entry, 8))
                    return;
                const quint32 claimed = bigEndian32(entry + 4);
                if (claimed < 8 || claimed > quint32(fileSize))
                    fail(QString::fromLatin1(damaged));
            }
        at += length;
    }
}

void checkIcon(QIODevice& file, qint64 fileSize, const char* damaged) {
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
        if (offset >= fileSize)
            continue;
        checkEmbeddedPng(file, offset, std::min(fileSize, offset + size), fileSize, damaged);
        // A bitmap entry: its own header's size counts, whatever the directory says; the
        // height covers the picture and its mask.
        char header[12];
        if (readAt(file, offset, header, 12) && littleEndian32(header) >= 40) {
            const qint64 width = qAbs(qint64(qint32(littleEndian32(header + 4))));
            const qint64 height = qAbs(qint64(qint32(littleEndian32(header + 8))));
            if (costsMore(width, height, 8, decodingBudget(fileSize)))
                failTooLarge(width, height, fileSize);
        }
    }
}

// The GIF decoder draws every frame onto a picture of the logical screen's size and keeps a
// second one for the frames' disposal; a frame reaching past the screen makes it larger. Its
// own size() reports the first frame, which may be empty while the screen is 16000 x 16000.
QSize gifCanvas(QIODevice& file, qint64 fileSize) {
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

// The size in a BMP's own header, read as Qt's reader reads it: a header cut short reads as
// zeros, a negative height (rows stored top down) counts by its magnitude, which Qt's size()
// does not report. Headers that Qt refuses (one plane or bust) are left to it.
QSize bmpSize(QIODevice& file) {
    char header[30] = {};
    if (!file.seek(0) || file.read(header, sizeof header) < 14 || header[0] != 'B' ||
        header[1] != 'M')
        return {};
    auto le16 = [&header](int at) { return uchar(header[at]) | uchar(header[at + 1]) << 8; };
    if (littleEndian32(header + 14) == 12) // the old OS/2 header: 16-bit sizes
        return le16(22) == 1 ? QSize(le16(18), le16(20)) : QSize();
    if (le16(26) != 1)
        return {};
    const qint64 width = qAbs(qint64(qint32(littleEndian32(header + 18))));
    const qint64 height = qAbs(qint64(qint32(littleEndian32(header + 22))));
    return QSize(int(std::min<qint64>(width, 1 << 30)), int(std::min<qint64>(height, 1 << 30)));
}

struct JpegHeaders {
    bool progressive = false;
    bool cutInHeaders = false; // a segment before the scan runs past the end of the file
};

// Walks the JPEG's marker segments up to the scan. libjpeg keeps every coefficient of a
// progressive picture until its last scan: 2 bytes for each sample of each component, at most
// 6 bytes a pixel, beside the decoded picture. A segment that runs past the end of the file
// leaves no scan to decode, and skipping it makes Qt's reader call read() 32,000 times at the
// end of the file, 2 bytes of filler at a time.
// Where the next 0xff byte at or after `at` is; the file's size when there is none.
qint64 nextFF(QIODevice& file, qint64 at, qint64 fileSize) {
    char block[4096];
    while (at < fileSize) {
        const qint64 got = file.seek(at) ? file.read(block, sizeof block) : -1;
        if (got <= 0)
            return fileSize;
        const void* found = std::memchr(block, 0xff, std::size_t(got));
        if (found)
            return at + (static_cast<const char*>(found) - block);
        at += got;
    }
    return fileSize;
}

JpegHeaders walkJpeg(QIODevice& file, qint64 fileSize) {
    JpegHeaders found;
    char marker[4];
    if (!readAt(file, 0, marker, 2) || uchar(marker[0]) != 0xff || uchar(marker[1]) != 0xd8)
        return found; // not a JPEG at all: the decoder says so
    for (qint64 at = 2; fileSize - at >= 2;) {
        if (!readAt(file, at, marker, 2))
            return found;
        if (uchar(marker[0]) != 0xff) { // stray bytes: on to the next 0xff, a block at a time
            at = nextFF(file, at, fileSize);
            continue;
        }
        if (uchar(marker[1]) == 0xff) { // fill byte
            ++at;
            continue;
        }
        const uchar code = uchar(marker[1]);
        if (code == 0xda || code == 0xd9)
            return found;
        if (code == 0xc2 || code == 0xc6 || code == 0xca || code == 0xce)
            found.progressive = true;
        if (code == 0x01 || code == 0xd8 || (code >= 0xd0 && code <= 0xd7)) { // no length
            at += 2;
            continue;
        }
        if (fileSize - at < 4 || !readAt(file, at, marker, 4))
            return found;
        const qint64 length = uchar(marker[2]) << 8 | uchar(marker[3]);
        if (length > fileSize - at - 2) {
            found.cutInHeaders = true;
            return found;
        }
        at += 2 + length;
    }
    return found;
}

// Bytes a pixel that the decoder's own picture takes before it is converted to the 4-byte
// format that is shown; 0 when it decodes straight into that format. Taken as an int: some
// decoders report a value outside the enumeration for a file they cannot read.
qint64 intermediateBytesPerPixel(int format) {
    if (format == QImage::Format_Invalid || format == QImage::Format_RGB32 ||
        format == QImage::Format_ARGB32 || format == QImage::Format_ARGB32_Premultiplied)
        return 0;
    if (format < 0 || format >= QImage::NImageFormats)
        return 16; // the widest format there is
    return (QImage::toPixelFormat(QImage::Format(format)).bitsPerPixel() + 7) / 8;
}

} // namespace

qint64 decodingBudget(qint64 fileSize) {
    return kBaseBudget + kBytesPerFileByte * fileSize;
}

void checkBeforeDecoding(QIODevice& file, const char* reader, const char* damaged) {
    // A FIFO or another sequential file can neither be walked nor read again from its start.
    // The rotation loads only pictures that it has just copied, and it copies regular files
    // only, so such a file is left to the decoder as it is.
    if (file.isSequential())
        return;
    const qint64 fileSize = file.size();
    const std::string_view name(reader);
    qint64 extraBytesPerPixel = 0;
    if (name == "png") {
        if (startsWithPng(file, 0, fileSize) && !walkPng(file, 0, fileSize).whole)
            fail(QString::fromLatin1(damaged));
    } else if (name == "icns") {
        checkIcns(file, fileSize, damaged);
    } else if (name == "ico" || name == "cur") {
        checkIcon(file, fileSize, damaged);
    } else if (name == "jpeg") {
        const JpegHeaders headers = walkJpeg(file, fileSize);
        if (headers.cutInHeaders)
            fail(QString::fromLatin1(damaged));
        if (headers.progressive)
            extraBytesPerPixel = 6;
    } else if (name == "gif") {
        const QSize canvas = gifCanvas(file, fileSize);
        if (costsMore(canvas.width(), canvas.height(), 8, decodingBudget(fileSize)))
            failTooLarge(canvas.width(), canvas.height(), fileSize);
    } else if (name == "bmp") {
        const QSize size = bmpSize(file);
        if (costsMore(size.width(), size.height(), 4, decodingBudget(fileSize)))
            failTooLarge(size.width(), size.height(), fileSize);
    }
    file.seek(0);
    {
        QImageReader header(&file, reader);
        header.setAutoDetectImageFormat(false);
        // A BMP stored top down reports a negative height: it costs by its magnitude. Taken
        // as 64-bit numbers: a TIFF may declare a height of 2^31, reported as the lowest int.
        const QSize reported = header.size();
        const qint64 width = qAbs(qint64(reported.width()));
        const qint64 height = qAbs(qint64(reported.height()));
        if (width > 0 && height > 0) {
            const qint64 bytesPerPixel =
                4 + extraBytesPerPixel + intermediateBytesPerPixel(int(header.imageFormat()));
            // Beyond the loader's own limit its message says more than ours would.
            if (!costsMore(width, height, 4, kMaxDecodedBytes) &&
                costsMore(width, height, bytesPerPixel, decodingBudget(fileSize)))
                failTooLarge(width, height, fileSize);
        }
    }
    file.seek(0);
}

} // namespace orv
