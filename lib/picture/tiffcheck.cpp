#include "formatwalks.h"
#include "picturebytes.h"

#include <vector>

namespace orv {
namespace {

// The tags of a directory that the cost depends on, by their numbers in TIFF 6.0.
enum TiffTag : unsigned {
    kImageWidth = 256,
    kImageLength = 257,
    kBitsPerSample = 258,
    kCompression = 259,
    kStripOffsets = 273,
    kSamplesPerPixel = 277,
    kRowsPerStrip = 278,
    kStripByteCounts = 279,
    kPlanarConfiguration = 284,
    kT4Options = 292,
    kTileWidth = 322,
    kTileLength = 323,
    kTileOffsets = 324,
    kTileByteCounts = 325,
};

// The types of the values read: SHORT, LONG and BigTIFF's LONG8.
constexpr unsigned kShort = 3;
constexpr unsigned kLong = 4;
constexpr unsigned kLong8 = 16;

// The version in the header of a classic TIFF and of a BigTIFF.
constexpr unsigned kClassicVersion = 42;
constexpr unsigned kBigTiffVersion = 43;

// PlanarConfiguration's value for each sample in planes of its own.
constexpr qint64 kSeparatePlanes = 2;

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
        big_ = version == kBigTiffVersion;
        if (version != kClassicVersion && !big_)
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
            const int width = type == kShort ? 2 : type == kLong ? 4 : type == kLong8 ? 8 : 0;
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

// T4Options' bit for rows coded against the row above.
constexpr qint64 kT4TwoDimensional = 1;

// TIFF's numbers for the compressions that need more than the strips' own bytes.
constexpr qint64 kFaxRleCompression = 2;
constexpr qint64 kFax3Compression = 3;
constexpr qint64 kFax4Compression = 4;
constexpr qint64 kJpegCompression = 7;
constexpr qint64 kFaxRleWordCompression = 32771;
constexpr qint64 kPixarLogCompression = 32909;
constexpr qint64 kJbigCompression = 34661;
constexpr qint64 kLercCompression = 34887;
constexpr qint64 kLzmaCompression = 34925;
constexpr qint64 kZstdCompression = 50000;

} // namespace

// libtiff reads each strip (or tile) whole before decoding it, and for every one it sets up
// its decoder again: strips that all point at the same bytes make a small file cost as much
// work as a large one. The strips' bytes, each counted up to the end of the file, may
// therefore come to at most twice the file (room for writers that round their byte counts
// up). The strip that is decoded to pixels through libtiff's own conversion is held whole,
// with the same strip of every other plane and what its codec keeps beside it.
Declared checkTiffStructure(const CheckedFile& file) {
    TiffDirectory directory(file.device, file.size);
    if (!directory.read())
        return {};
    const qint64 width = directory.value(kImageWidth, 0);
    const qint64 height = directory.value(kImageLength, 0);
    // libtiff's JBIG decoder decodes the picture that the JBIG stream's own header declares,
    // whatever the tags say, and its library aborts the program when that does not fit in
    // memory. Qt's reader decodes a bi-level TIFF line by line, which libtiff's JBIG codec
    // cannot do, so every sound JBIG TIFF is refused by Qt anyway: only files whose tags claim
    // colours that JBIG cannot hold ever reach that decoder.
    const qint64 compression = directory.value(kCompression, 1);
    if (compression == kJbigCompression)
        failDamaged(file.damaged);
    if (width <= 0 || height <= 0)
        return {};
    const qint64 samples = std::max<qint64>(1, directory.value(kSamplesPerPixel, 1));
    const qint64 bits = std::max<qint64>(1, directory.value(kBitsPerSample, 1));
    const bool planar = directory.value(kPlanarConfiguration, 1) == kSeparatePlanes;
    const bool tiled = directory.value(kTileWidth, 0) != 0;
    qint64 pieces = 0;
    qint64 pieceWidth = width;
    qint64 pieceRows = 0;
    if (tiled) {
        pieceWidth = directory.value(kTileWidth, 0);
        pieceRows = std::max<qint64>(1, directory.value(kTileLength, 0));
        pieces = costProduct((width + pieceWidth - 1) / pieceWidth,
                             (height + pieceRows - 1) / pieceRows);
    } else {
        pieceRows = std::clamp<qint64>(directory.value(kRowsPerStrip, 0xffffffff), 1, height);
        pieces = (height + pieceRows - 1) / pieceRows;
    }
    const qint64 pieceSamples = planar ? 1 : samples;
    // The decoded bytes of the largest strip or tile.
    const qint64 pieceBytes =
        costProduct(rowBytes(pieceWidth, costProduct(bits, pieceSamples)), pieceRows);
    // libtiff's RGBA reader holds a piece of each plane at once, colour and alpha: a 39 KB
    // TIFF of 3150 x 3150 RGBA in four deflated planes took 77 MB, its picture and as much
    // again in planes.
    qint64 held = planar ? costProduct(pieceBytes, std::min<qint64>(samples, 4)) : pieceBytes;
    switch (compression) {
    case kFaxRleCompression:
    case kFaxRleWordCompression:
    case kFax3Compression:
    case kFax4Compression: {
        // Two arrays of 32-bit runs as long as a row has pixels (rounded up to 32), twice as
        // long with 2-D coding, cleared before the first row whatever the strip holds: a
        // 124-byte group 4 TIFF of one row of 11,000,000 pixels took 173 MB.
        const bool twoDimensional = compression == kFax4Compression ||
                                    (compression == kFax3Compression &&
                                     (directory.value(kT4Options, 0) & kT4TwoDimensional));
        const qint64 runs = costSum(pieceWidth, 32) / 32 * 32;
        held = costSum(held, costProduct(runs, twoDimensional ? 16 : 8));
        break;
    }
    case kPixarLogCompression:
        // The whole piece inflated into 16-bit samples before they are converted: a 48 KB
        // RGBA PixarLog TIFF of 2500 x 2500 took 98 MB.
        held = costSum(
            held, costProduct(costProduct(costProduct(pieceWidth, pieceRows), pieceSamples), 2));
        break;
    case kLzmaCompression:
    case kZstdCompression:
    case kLercCompression:
        // liblzma and zstd decode into their window and copy out from there, LERC into a
        // buffer of its own: up to a piece more (a 932-byte zstd TIFF of 2500 x 2500 RGBA in
        // one strip took 73 MB, 24 MB more than the same deflated).
        held = costSum(held, pieceBytes);
        break;
    default:
        break;
    }
    if (planar)
        pieces = costProduct(pieces, samples);
    const qint64 entries = directory.entryCount();
    qint64 extra = costSum(costProduct(pieces, kStripCost), held);
    extra = costSum(extra, costProduct(costProduct(entries, entries), kTiffEntryPairCost));
    if (extra > decodingBudget(file.size))
        return {reportable(width, height), extra}; // no need to read the strips' places
    const std::vector<quint64> offsets =
        directory.array(tiled ? kTileOffsets : kStripOffsets, pieces);
    const std::vector<quint64> counts =
        directory.array(tiled ? kTileByteCounts : kStripByteCounts, pieces);
    const std::size_t stored = std::min(offsets.size(), counts.size());
    qint64 read = 0;
    for (std::size_t i = 0; i < stored; ++i)
        if (offsets[i] < quint64(file.size))
            read = costSum(read, qint64(std::min<quint64>(counts[i], file.size - offsets[i])));
    if (read > costProduct(file.size, 2))
        failDamaged(file.damaged);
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

} // namespace orv
