// Checks on a picture file before its decoder runs. Decoders trust what a file declares: a PNG
// chunk claiming 2 GB makes libpng allocate and wait for 2 GB, a 34-byte GIF declaring
// 16000 x 16000 gets a 1 GB picture filled in seconds, a 60 KB PNG of compressed text inflates
// to 300 MB, a JPEG of 6,000 empty scans goes over its picture 6,000 times. Each is caught here
// by counting what the file's structure makes the decoder spend, in bytes of memory or their
// worth in work, and comparing it with what the file's size pays for (picturelimits.h).
#include "picturecheck.h"

#include "inflatedsize.h"
#include "picture.h"
#include "picturelimits.h"

#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cstring>
#include <vector>

namespace orv {
namespace {

// What decoding costs beside the pixels, in bytes or bytes' worth of work, measured with the
// decoders of Qt 6.4 on Debian 12. A byte's worth of work is taken as 6 ns, about what decoding
// a 12-megapixel JPEG takes per byte of its picture:
// - a row: libpng's row pointer, and the work that libtiff and Qt's conversions do per row
//   (a TIFF 1 pixel wide and 16 million high took 0.5 s, 30 ns a row);
constexpr qint64 kRowOverhead = 16;
// - a byte of PNG text: libpng's copy, Qt's text and its description in UTF-16 while they are
//   built, the text kept with the picture (63 MB of text cost 330 MB and 1 s);
constexpr qint64 kTextByteCost = 8;
// - a JPEG scan going over one block of 64 samples, even without data for it (6 ns: 300 empty
//   scans over 22,500 blocks took 0.04 s), and each scan's own setup (under 2 us);
constexpr qint64 kBlockVisitCost = 8;
constexpr qint64 kScanCost = 1024;
// - libjpeg's coefficients of a picture sent in several scans: 64 of 2 bytes a block;
constexpr qint64 kCoefficientBytesPerBlock = 128;
// - a TIFF strip or tile: libtiff's offset and byte count of it as 64-bit numbers, and the
//   reading and setting up of its decoder (0.3 us a strip uncompressed, 1 us with deflate);
constexpr qint64 kStripCost = 16 + 256;
// - a pair of a TIFF directory's entries: libtiff sorts its list of known fields again for
//   every tag it does not know, and reads the directory four times a load (4,087 unknown tags
//   took 0.41 s, 25 ns a pair).
constexpr qint64 kTiffEntryPairCost = 4;

// Real encoders write at most a few dozen scans (libjpeg's progressive default is 10); like
// `djpeg -maxscans`, more than this is refused whatever the picture's size.
constexpr int kMaxJpegScans = 500;

constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";

[[noreturn]] void fail(const char* message) {
    throw PictureError(message);
}

QSize reportable(qint64 width, qint64 height) {
    return QSize(int(std::min<qint64>(width, INT_MAX)), int(std::min<qint64>(height, INT_MAX)));
}

void requireAffordable(qint64 width, qint64 height, qint64 cost, qint64 fileSize) {
    if (cost > decodingBudget(fileSize))
        failTooLarge(reportable(width, height), cost);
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

// `count` bytes at `at`, all of them or none; the caller has checked them against the file's
// size.
QByteArray bytesAt(QIODevice& file, qint64 at, qint64 count) {
    QByteArray bytes(count, Qt::Uninitialized);
    return readAt(file, at, bytes.data(), count) ? bytes : QByteArray();
}

// The rows of a picture as the loader holds it (4 bytes a pixel) and, when the decoder makes
// another format first, as the decoder holds it, each row with its overhead. Taken as an int:
// some decoders report a value outside the enumeration for a file they cannot read.
qint64 rowsCost(qint64 width, qint64 height, int decoderFormat) {
    if (width <= 0 || height <= 0)
        return 0;
    qint64 row = costSum(rowBytes(width, 32), kRowOverhead);
    if (decoderFormat != QImage::Format_Invalid && decoderFormat != QImage::Format_RGB32 &&
        decoderFormat != QImage::Format_ARGB32 &&
        decoderFormat != QImage::Format_ARGB32_Premultiplied) {
        const bool known = decoderFormat > 0 && decoderFormat < QImage::NImageFormats;
        const int bits =
            known ? QImage::toPixelFormat(QImage::Format(decoderFormat)).bitsPerPixel() : 128;
        row = costSum(row, rowBytes(width, bits));
    }
    return costProduct(row, height);
}

// PNG --------------------------------------------------------------------------------------

bool startsWithPng(QIODevice& file, qint64 at, qint64 end) {
    char signature[8];
    return end - at >= 8 && readAt(file, at, signature, 8) &&
           std::memcmp(signature, kPngSignature, 8) == 0;
}

// The bytes of text that a zTXt, iTXt or iCCP chunk makes libpng hold: inflated where it is
// compressed (counted up to `cap`).
qint64 pngTextBytes(const char* type, const QByteArray& data, qint64 cap) {
    const bool international = std::memcmp(type, "iTXt", 4) == 0;
    const bool compressed = !international;
    // A keyword of 1 to 79 bytes and its terminating zero come first.
    qsizetype at = data.indexOf('\0');
    if (at < 1 || at > 79)
        return 0;
    ++at;
    bool inflate = compressed;
    if (international) {
        // Compression flag and method, then language and translated keyword, each ended by 0.
        inflate = data.size() > at && data[at] != 0;
        at += 2;
        for (int field = 0; field < 2 && at >= 0; ++field) {
            const qsizetype end = data.indexOf('\0', at);
            at = end < 0 ? -1 : end + 1;
        }
        if (at < 0 || at > data.size())
            return 0;
    } else {
        ++at; // compression method
    }
    if (at > data.size())
        return 0;
    return inflate ? inflatedSize(data.constData() + at, data.size() - at, cap) : data.size() - at;
}

struct PngWalk {
    bool whole = false; // every chunk lies within [start, end)
    qint64 width = 0;
    qint64 height = 0;
    qint64 textBytes = 0; // stops growing past the cap it was walked with
};

// Walks the chunks of the PNG at [start, end) by their headers, seeking over their data but
// for text: a chunk longer than what is left would make libpng allocate its length and then
// wait for bytes that never come. Text chunks are counted wherever they are, after the
// picture's data too (libpng reads those at the end) and in a file without any. Reaching the
// end without IEND is left to the decoder.
PngWalk walkPng(QIODevice& file, qint64 start, qint64 end, qint64 textCap) {
    PngWalk walk;
    qint64 at = start + 8;
    char header[8];
    bool first = true;
    while (end - at >= 8) {
        if (!readAt(file, at, header, 8))
            return walk;
        const qint64 length = bigEndian32(header);
        // A chunk is its length, type and CRC; PNG allows at most 2^31 - 1 bytes of data.
        if (length > 0x7fffffff || length + 12 > end - at)
            return walk;
        const char* type = header + 4;
        if (first && std::memcmp(type, "IHDR", 4) == 0 && length >= 8) {
            char size[8];
            if (!readAt(file, at + 8, size, 8))
                return walk;
            walk.width = bigEndian32(size);
            walk.height = bigEndian32(size + 4);
        }
        first = false;
        if (std::memcmp(type, "tEXt", 4) == 0) {
            walk.textBytes += length;
        } else if (std::memcmp(type, "zTXt", 4) == 0 || std::memcmp(type, "iTXt", 4) == 0 ||
                   std::memcmp(type, "iCCP", 4) == 0) {
            walk.textBytes += pngTextBytes(type, bytesAt(file, at + 8, length),
                                           std::max<qint64>(0, textCap - walk.textBytes));
        }
        if (walk.textBytes > textCap)
            return walk;
        at += length + 12;
        if (std::memcmp(type, "IEND", 4) == 0)
            break;
    }
    walk.whole = true;
    return walk;
}

// Walks a PNG and refuses it when a chunk reaches past its end; its text is counted up to
// what the file pays for.
PngWalk checkedPng(const CheckedFile& file, qint64 start, qint64 end) {
    const PngWalk walk =
        walkPng(file.device, start, end, decodingBudget(file.size) / kTextByteCost + 1);
    if (walk.textBytes * kTextByteCost <= decodingBudget(file.size) && !walk.whole)
        fail(file.damaged);
    return walk;
}

// A PNG held inside an icon file, which the icon decoders hand to the PNG decoder as it is:
// whole, and of a cost its file can pay for. Decoded at 4 bytes a pixel, then scaled or
// converted into a copy. Returns that cost, nothing when there is no PNG at `start`.
qint64 checkEmbeddedPng(const CheckedFile& file, qint64 start, qint64 end) {
    if (!startsWithPng(file.device, start, end))
        return 0;
    const PngWalk walk = checkedPng(file, start, end);
    const qint64 row = costSum(costProduct(rowBytes(walk.width, 32), 2), kRowOverhead);
    const qint64 cost =
        costSum(costProduct(row, walk.height), costProduct(walk.textBytes, kTextByteCost));
    requireAffordable(walk.width, walk.height, cost, file.size);
    return cost;
}

} // namespace

Declared checkPngStructure(const CheckedFile& file) {
    if (!startsWithPng(file.device, 0, file.size))
        return {}; // not a PNG: the decoder says so
    const PngWalk walk = checkedPng(file, 0, file.size);
    return {reportable(walk.width, walk.height), costProduct(walk.textBytes, kTextByteCost)};
}

namespace {

// JPEG -------------------------------------------------------------------------------------

// Reads a file forward a block at a time: the JPEG walk goes through all of the file, its
// entropy-coded data included, and must not seek and read for every marker.
class Forward {
public:
    // Reads [start, end) of the file.
    Forward(QIODevice& file, qint64 start, qint64 end) : file_(file), size_(end), start_(start) {}

    qint64 position() const { return start_ + next_; }

    // The next byte; -1 at the end of the file.
    int take() {
        if (next_ == buffer_.size() && !fill())
            return -1;
        return uchar(buffer_[next_++]);
    }

    // `count` bytes, all of them or none.
    QByteArray take(qint64 count) {
        QByteArray bytes;
        if (count > size_ - position())
            return bytes;
        bytes.reserve(count);
        while (bytes.size() < count) {
            if (next_ == buffer_.size() && !fill())
                return {};
            const qint64 part = std::min<qint64>(count - bytes.size(), buffer_.size() - next_);
            bytes.append(buffer_.constData() + next_, part);
            next_ += part;
        }
        return bytes;
    }

    void skip(qint64 count) {
        if (count <= buffer_.size() - next_) {
            next_ += count;
            return;
        }
        start_ = std::min(size_, position() + count);
        buffer_.clear();
        next_ = 0;
    }

    // Moves to the next 0xff byte; false when there is none.
    bool toNextFF() {
        for (;;) {
            const char* from = buffer_.constData() + next_;
            if (const void* found = std::memchr(from, 0xff, std::size_t(buffer_.size() - next_))) {
                next_ += static_cast<const char*>(found) - from;
                return true;
            }
            next_ = buffer_.size();
            if (!fill())
                return false;
        }
    }

private:
    bool fill() {
        start_ += buffer_.size();
        buffer_.resize(std::min<qint64>(64 * 1024, size_ - start_));
        next_ = 0;
        if (buffer_.isEmpty() || readAt(file_, start_, buffer_.data(), buffer_.size()))
            return !buffer_.isEmpty();
        buffer_.clear();
        return false;
    }

    QIODevice& file_;
    qint64 size_;  // the end of what is read
    qint64 start_; // where buffer_ starts in the file
    QByteArray buffer_;
    qsizetype next_ = 0;
};

struct JpegComponent {
    int id;
    int horizontal; // sampling factors
    int vertical;
};

struct JpegFrame {
    qint64 width = 0;
    qint64 height = 0;
    std::vector<JpegComponent> components;
    int maxHorizontal = 1;
    int maxVertical = 1;

    // The blocks of 8 x 8 samples that libjpeg keeps for a component: its share of the
    // picture, rounded up to whole blocks and then to its sampling factors.
    qint64 blocks(const JpegComponent& c) const {
        auto share = [](qint64 size, qint64 factor, qint64 most) {
            const qint64 blocks = (costProduct(size, factor) + 8 * most - 1) / (8 * most);
            return (blocks + factor - 1) / factor * factor;
        };
        return costProduct(share(width, c.horizontal, maxHorizontal),
                           share(height, c.vertical, maxVertical));
    }
};

// A frame header's components, or none when libjpeg would refuse it.
JpegFrame parseFrame(const QByteArray& body) {
    JpegFrame frame;
    if (body.size() < 6)
        return frame;
    const auto* p = reinterpret_cast<const uchar*>(body.constData());
    const int count = p[5];
    if (count < 1 || count > 10 || body.size() < 6 + 3 * count)
        return frame;
    frame.height = p[1] << 8 | p[2];
    frame.width = p[3] << 8 | p[4];
    for (int i = 0; i < count; ++i) {
        const int horizontal = p[7 + 3 * i] >> 4, vertical = p[7 + 3 * i] & 15;
        if (horizontal < 1 || horizontal > 4 || vertical < 1 || vertical > 4)
            return {};
        frame.components.push_back({p[6 + 3 * i], horizontal, vertical});
        frame.maxHorizontal = std::max(frame.maxHorizontal, horizontal);
        frame.maxVertical = std::max(frame.maxVertical, vertical);
    }
    return frame;
}

bool isFrameMarker(int code) {
    return code >= 0xc0 && code <= 0xcf && code != 0xc4 && code != 0xc8 && code != 0xcc;
}

bool isProgressive(int code) {
    return code == 0xc2 || code == 0xc6 || code == 0xca || code == 0xce;
}

struct JpegWalk {
    qint64 width = 0;
    qint64 height = 0;
    qint64 coefficients = 0; // libjpeg's coefficient buffer, in bytes
    qint64 work = 0;         // the scans' going over their blocks, in bytes' worth
};

// Walks every marker of the JPEG at [start, end), entropy-coded data and all, up to its end
// (EOI); nothing for what does not start like a JPEG. libjpeg keeps every coefficient of a
// picture sent in more than one scan, progressive or each component in a scan of its own: 128
// bytes a block of every component, 8 bytes a pixel for CMYK at full resolution, beside the
// decoded picture. Each scan goes over all blocks of its components, whether or not it carries
// data for them. A segment that runs past the end of the file before the first scan leaves
// nothing to decode, and skipping it makes Qt's reader call read() 32,000 times at the end of
// the file, 2 bytes of filler at a time.
JpegWalk walkJpeg(QIODevice& device, qint64 start, qint64 end, const char* damaged) {
    Forward in(device, start, end);
    if (in.take() != 0xff || in.take() != 0xd8)
        return {};
    JpegFrame frame;
    bool progressive = false;
    bool multiScan = false;
    int scans = 0;
    qint64 visits = 0;
    while (in.toNextFF()) {
        int code = in.take();
        while (code == 0xff) // fill bytes
            code = in.take();
        // A stuffed zero or a restart marker inside entropy-coded data; a marker of no length.
        if (code == 0x00 || code == 0x01 || code == 0xd8 || (code >= 0xd0 && code <= 0xd7))
            continue;
        if (code < 0 || code == 0xd9)
            break;
        const int high = in.take(), low = in.take();
        const qint64 length = qint64(high) << 8 | low;
        if (low < 0 || length - 2 > end - in.position()) {
            if (scans == 0)
                fail(damaged);
            break;
        }
        if (length < 2)
            break; // libjpeg stops at such a segment
        if (isFrameMarker(code) && frame.components.empty()) {
            frame = parseFrame(in.take(length - 2));
            progressive = isProgressive(code);
            if (frame.components.empty())
                break;
        } else if (code == 0xda) {
            const QByteArray scan = in.take(length - 2);
            const int count = scan.isEmpty() ? 0 : uchar(scan[0]);
            if (frame.components.empty() || count < 1 || scan.size() < 1 + 2 * count)
                break; // a scan before the frame, or one libjpeg refuses
            for (int i = 0; i < count; ++i) {
                const int id = uchar(scan[1 + 2 * i]);
                const auto c = std::find_if(frame.components.begin(), frame.components.end(),
                                            [id](const JpegComponent& k) { return k.id == id; });
                if (c == frame.components.end())
                    break;
                visits = costSum(visits, frame.blocks(*c));
            }
            if (++scans == 1)
                multiScan = progressive || count < int(frame.components.size());
            if (scans > kMaxJpegScans)
                fail(damaged);
        } else {
            in.skip(length - 2);
        }
    }
    qint64 coefficients = 0;
    if (multiScan)
        for (const JpegComponent& c : frame.components)
            coefficients =
                costSum(coefficients, costProduct(frame.blocks(c), kCoefficientBytesPerBlock));
    const qint64 work =
        costSum(costProduct(visits, kBlockVisitCost), costProduct(scans, kScanCost));
    return {frame.width, frame.height, coefficients, work};
}

} // namespace

Declared checkJpegStructure(const CheckedFile& file) {
    const JpegWalk walk = walkJpeg(file.device, 0, file.size, file.damaged);
    return {reportable(walk.width, walk.height), costSum(walk.coefficients, walk.work)};
}

namespace {

// TIFF -------------------------------------------------------------------------------------

// The first directory of a TIFF (classic or BigTIFF), as far as its cost goes: the one that
// Qt's reader decodes.
class TiffDirectory {
public:
    TiffDirectory(QIODevice& file, qint64 size) : file_(file), size_(size) {}

    // False when there is no directory to read: the decoder says what is wrong.
    bool read() {
        char header[16];
        if (!readAt(file_, 0, header, 16))
            return false;
        if (header[0] == 'I' && header[1] == 'I')
            little_ = true;
        else if (header[0] != 'M' || header[1] != 'M')
            return false;
        const unsigned version = number(header + 2, 2);
        big_ = version == 43;
        if (version != 42 && !big_)
            return false;
        const qint64 at = big_ ? qint64(number(header + 8, 8)) : qint64(number(header + 4, 4));
        const int countBytes = big_ ? 8 : 2;
        entryBytes_ = big_ ? 20 : 12;
        char count[8];
        if (at < 0 || at > size_ - countBytes || !readAt(file_, at, count, countBytes))
            return false;
        // No more entries than the file holds; a BigTIFF's count is a 64-bit number.
        const qint64 entries = qint64(std::min<quint64>(
            number(count, countBytes), quint64(size_ - at - countBytes) / entryBytes_));
        entries_ = bytesAt(file_, at + countBytes, entries * entryBytes_);
        return true;
    }

    // The first value of a tag, or `fallback` when the directory does not have it; libtiff
    // keeps sizes and counts as 32-bit numbers.
    qint64 value(unsigned tag, qint64 fallback) const {
        const std::vector<quint64> values = array(tag, 1);
        return values.empty() ? fallback : qint64(std::min<quint64>(values[0], 0xffffffff));
    }

    qint64 entryCount() const { return entries_.size() / entryBytes_; }

    // Up to `most` values of a tag (SHORT, LONG or LONG8).
    std::vector<quint64> array(unsigned tag, qint64 most) const {
        std::vector<quint64> values;
        for (qsizetype at = 0; at + entryBytes_ <= entries_.size(); at += entryBytes_) {
            const char* entry = entries_.constData() + at;
            if (number(entry, 2) != tag)
                continue;
            const unsigned type = unsigned(number(entry + 2, 2));
            const int width = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
            if (width == 0)
                return values;
            const int countBytes = big_ ? 8 : 4;
            const quint64 declared = number(entry + 4, countBytes);
            const qint64 count = qint64(std::min<quint64>(declared, quint64(most)));
            const char* inline_ = entry + 4 + countBytes;
            QByteArray stored;
            if (declared > quint64(countBytes / width)) { // the values are elsewhere in the file
                const qint64 offset = qint64(number(inline_, countBytes));
                if (offset < 0 || offset > size_ || count > (size_ - offset) / width)
                    return values;
                stored = bytesAt(file_, offset, count * width);
                if (stored.isEmpty() && count > 0)
                    return values;
            } else {
                stored = QByteArray(inline_, countBytes);
            }
            for (qint64 i = 0; i < count; ++i)
                values.push_back(number(stored.constData() + i * width, width));
            return values;
        }
        return values;
    }

private:
    quint64 number(const char* p, int width) const {
        quint64 value = 0;
        for (int i = 0; i < width; ++i)
            value |= quint64(uchar(p[i])) << 8 * (little_ ? i : width - 1 - i);
        return value;
    }

    QIODevice& file_;
    qint64 size_;
    bool little_ = false;
    bool big_ = false;
    int entryBytes_ = 12;
    QByteArray entries_;
};

} // namespace

// TIFF's numbers for the compressions that need more than the strips' own bytes.
constexpr qint64 kJpegCompression = 7;
constexpr qint64 kJbigCompression = 34661;

// libtiff reads each strip (or tile) whole before decoding it, and for every one it sets up
// its decoder again: strips that all point at the same bytes make a small file cost as much
// work as a large one. The strips' bytes, each counted up to the end of the file, may
// therefore come to at most twice the file (room for writers that round their byte counts
// up). The strip that is decoded to pixels through libtiff's own conversion is held whole.
Declared checkTiffStructure(const CheckedFile& file) {
    TiffDirectory directory(file.device, file.size);
    if (!directory.read())
        return {};
    const qint64 width = directory.value(256, 0);
    const qint64 height = directory.value(257, 0);
    // libtiff's JBIG decoder decodes the picture that the JBIG stream's own header declares,
    // whatever the tags say, and its library aborts the program when that does not fit in
    // memory. Qt's reader decodes a bi-level TIFF line by line, which libtiff's JBIG codec
    // cannot do, so every sound JBIG TIFF is refused by Qt anyway: only files whose tags claim
    // colours that JBIG cannot hold ever reach that decoder.
    const qint64 compression = directory.value(259, 1);
    if (compression == kJbigCompression)
        fail(file.damaged);
    if (width <= 0 || height <= 0)
        return {};
    const qint64 samples = std::max<qint64>(1, directory.value(277, 1));
    const qint64 bits = std::max<qint64>(1, directory.value(258, 1));
    const bool planar = directory.value(284, 1) == 2;
    const bool tiled = directory.value(322, 0) != 0;
    qint64 pieces = 0;
    qint64 pieceBytes = 0; // the decoded bytes of the largest strip or tile
    if (tiled) {
        const qint64 tileWidth = directory.value(322, 0);
        const qint64 tileHeight = std::max<qint64>(1, directory.value(323, 0));
        pieces = costProduct((width + tileWidth - 1) / tileWidth,
                             (height + tileHeight - 1) / tileHeight);
        pieceBytes =
            costProduct(rowBytes(tileWidth, costProduct(bits, planar ? 1 : samples)), tileHeight);
    } else {
        const qint64 rowsPerStrip = std::clamp<qint64>(directory.value(278, 0xffffffff), 1, height);
        pieces = (height + rowsPerStrip - 1) / rowsPerStrip;
        pieceBytes =
            costProduct(rowBytes(width, costProduct(bits, planar ? 1 : samples)), rowsPerStrip);
    }
    if (planar)
        pieces = costProduct(pieces, samples);
    const qint64 entries = directory.entryCount();
    qint64 extra = costSum(costProduct(pieces, kStripCost), pieceBytes);
    extra = costSum(extra, costProduct(costProduct(entries, entries), kTiffEntryPairCost));
    if (extra > decodingBudget(file.size))
        return {reportable(width, height), extra}; // no need to read the strips' places
    const std::vector<quint64> offsets = directory.array(tiled ? 324 : 273, pieces);
    const std::vector<quint64> counts = directory.array(tiled ? 325 : 279, pieces);
    const std::size_t stored = std::min(offsets.size(), counts.size());
    qint64 read = 0;
    for (std::size_t i = 0; i < stored; ++i)
        if (offsets[i] < quint64(file.size))
            read = costSum(read, qint64(std::min<quint64>(counts[i], file.size - offsets[i])));
    if (read > costProduct(file.size, 2))
        fail(file.damaged);
    if (compression == kJpegCompression) {
        // Each strip is a JPEG of its own, decoded by libjpeg one at a time: the coefficients
        // of the costliest one are held at once, the scans of all of them are gone over.
        qint64 coefficients = 0;
        qint64 work = 0;
        for (std::size_t i = 0; i < stored; ++i) {
            if (offsets[i] >= quint64(file.size))
                continue;
            const qint64 start = qint64(offsets[i]);
            const qint64 end = start + qint64(std::min<quint64>(counts[i], file.size - start));
            const JpegWalk walk = walkJpeg(file.device, start, end, file.damaged);
            coefficients = std::max(coefficients, walk.coefficients);
            work = costSum(work, walk.work);
        }
        extra = costSum(extra, costSum(coefficients, work));
    }
    return {reportable(width, height), extra};
}

// The other formats ------------------------------------------------------------------------

// The GIF decoder draws a frame onto a picture of the logical screen's size, which the loader
// keeps: a frame reaching past the screen makes it larger. Its own size() reports the first
// frame, which may be empty while the screen is 16000 x 16000. Beside the screen it holds a
// copy of what a frame covers only when the frame is to be undone afterwards ("restore to
// previous"), and the loader decodes the first frame only.
Declared checkGifStructure(const CheckedFile& file) {
    QIODevice& device = file.device;
    char header[13];
    if (!readAt(device, 0, header, 13))
        return {};
    auto le16 = [](const char* p) { return qint64(uchar(p[0]) | uchar(p[1]) << 8); };
    qint64 width = le16(header + 6);
    qint64 height = le16(header + 8);
    qint64 at = 13;
    if (uchar(header[10]) & 0x80)
        at += 3 << ((uchar(header[10]) & 7) + 1);
    auto skipSubBlocks = [&device, &at, &file] {
        char length;
        while (at < file.size && readAt(device, at, &length, 1) && length != 0)
            at += 1 + uchar(length);
        ++at;
    };
    constexpr int kRestoreToPrevious = 3;
    int disposal = 0; // of the frame that comes next
    bool first = true;
    qint64 restoreCopy = 0;
    char introducer[10];
    while (at < file.size && readAt(device, at, introducer, 1)) {
        if (introducer[0] == 0x21) { // extension: label, then sub-blocks
            char control[3];
            // A graphic control extension: its block of 4 bytes starts with the disposal.
            if (readAt(device, at + 1, control, 3) && uchar(control[0]) == 0xf9 && control[1] == 4)
                disposal = (uchar(control[2]) >> 2) & 7;
            at += 2;
            skipSubBlocks();
        } else if (introducer[0] == 0x2c) { // image: descriptor, colour table, LZW data
            if (!readAt(device, at, introducer, 10))
                break;
            const qint64 frameWidth = le16(introducer + 5), frameHeight = le16(introducer + 7);
            width = std::max(width, le16(introducer + 1) + frameWidth);
            height = std::max(height, le16(introducer + 3) + frameHeight);
            if (first && disposal == kRestoreToPrevious)
                restoreCopy = costProduct(rowBytes(frameWidth, 32), frameHeight);
            first = false;
            disposal = 0;
            at += 10;
            if (uchar(introducer[9]) & 0x80)
                at += 3 << ((uchar(introducer[9]) & 7) + 1);
            ++at; // LZW minimum code size
            skipSubBlocks();
        } else {
            break; // trailer or damage: the decoder stops there too
        }
    }
    return {QSize(int(width), int(height)), restoreCopy};
}

// The size in a BMP's own header, read as Qt's reader reads it: a header cut short reads as
// zeros, a negative height (rows stored top down) counts by its magnitude, which Qt's size()
// does not report. Headers that Qt refuses (one plane or bust) are left to it.
Declared checkBmpStructure(const CheckedFile& file) {
    char header[30] = {};
    if (!file.device.seek(0) || file.device.read(header, sizeof header) < 14 || header[0] != 'B' ||
        header[1] != 'M')
        return {};
    auto le16 = [&header](int at) { return uchar(header[at]) | uchar(header[at + 1]) << 8; };
    if (littleEndian32(header + 14) == 12) // the old OS/2 header: 16-bit sizes
        return {le16(22) == 1 ? QSize(le16(18), le16(20)) : QSize(), 0};
    if (le16(26) != 1)
        return {};
    const qint64 width = qAbs(qint64(qint32(littleEndian32(header + 18))));
    const qint64 height = qAbs(qint64(qint32(littleEndian32(header + 22))));
    return {reportable(width, height), 0};
}

// An icon directory: entries that hold a PNG are PNGs in all but name. Bitmap entries need
// nothing: Qt's reader refuses those of more than 256 pixels a side.
Declared checkIconStructure(const CheckedFile& file) {
    char header[6];
    if (!readAt(file.device, 0, header, 6))
        return {};
    const int count = uchar(header[4]) | uchar(header[5]) << 8;
    qint64 extra = 0;
    for (int i = 0; i < count; ++i) {
        char entry[16];
        if (!readAt(file.device, 6 + 16 * qint64{i}, entry, 16))
            break;
        const qint64 size = littleEndian32(entry + 8);
        const qint64 offset = littleEndian32(entry + 12);
        if (offset < file.size)
            extra = costSum(
                extra, checkEmbeddedPng(file, offset, std::min(file.size, costSum(offset, size))));
    }
    return {QSize(), extra};
}

Declared checkIcnsStructure(const CheckedFile& file) {
    QIODevice& device = file.device;
    char header[8];
    if (!readAt(device, 0, header, 8) || std::memcmp(header, "icns", 4) != 0)
        return {}; // the decoder says what it is not
    // The decoder walks the entries up to the end of the file, whatever length the header
    // gives, and allocates what an entry claims before reading it: 1.5 GB for a 230-byte file.
    qint64 extra = 0;
    for (qint64 at = 8; file.size - at >= 8;) {
        if (!readAt(device, at, header, 8))
            break;
        const qint64 length = bigEndian32(header + 4);
        if (length < 8)
            break; // the decoder stops at such an entry
        if (length > file.size - at)
            fail(file.damaged);
        extra = costSum(extra, checkEmbeddedPng(file, at + 8, at + length));
        // The table of contents gives every entry's length again, and the decoder allocates
        // what it says, less the entry's own 8-byte header, before reading: 4 GB for a 419-byte
        // file, whether the length is too large or below 8.
        if (std::memcmp(header, "TOC ", 4) == 0)
            for (qint64 item = at + 8; item + 8 <= at + length; item += 8) {
                char entry[8];
                if (!readAt(device, item, entry, 8))
                    break;
                const quint32 claimed = bigEndian32(entry + 4);
                if (claimed < 8 || claimed > quint32(file.size))
                    fail(file.damaged);
            }
        at += length;
    }
    return {QSize(), extra};
}

void checkBeforeDecoding(QIODevice& file, const char* reader, StructureCheck check,
                         const char* damaged) {
    // The rotation loads only pictures that it has just copied, and it copies regular files
    // only, so a sequential file is left to the decoder as it is.
    if (file.isSequential())
        return;
    const CheckedFile checked{file, file.size(), damaged};
    const Declared declared = check ? check(checked) : Declared();
    // Before the reader reads the header: reading it costs already (libpng inflates the text
    // before the picture's data, libtiff allocates for every strip).
    const qint64 width = declared.size.isValid() ? declared.size.width() : 0;
    const qint64 height = declared.size.isValid() ? declared.size.height() : 0;
    requireAffordable(width, height,
                      costSum(rowsCost(width, height, QImage::Format_RGB32), declared.extraBytes),
                      checked.size);
    file.seek(0);
    {
        QImageReader header(&file, reader);
        header.setAutoDetectImageFormat(false);
        // Taken as 64-bit numbers before their magnitude: a TIFF may declare a height of
        // 2^31, reported as the lowest int, and a BMP stored top down a negative height.
        const QSize reported = header.size();
        const qint64 reportedWidth = qAbs(qint64(reported.width()));
        const qint64 reportedHeight = qAbs(qint64(reported.height()));
        // The larger of what the reader and the structure say: the decoder believes the one,
        // the file's structure may make it pay for the other.
        const int format = int(header.imageFormat());
        const qint64 asReported = rowsCost(reportedWidth, reportedHeight, format);
        const qint64 asDeclared = rowsCost(width, height, format);
        const bool reportedCostsMore = asReported > asDeclared;
        requireAffordable(
            reportedCostsMore ? reportedWidth : width, reportedCostsMore ? reportedHeight : height,
            costSum(std::max(asReported, asDeclared), declared.extraBytes), checked.size);
    }
    file.seek(0);
}

} // namespace orv
