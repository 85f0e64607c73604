#include "formatwalks.h"
#include "inflatedsize.h"
#include "picturebytes.h"

#include <cstring>

namespace orv {
namespace {

constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";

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
        failDamaged(file.damaged);
    return walk;
}

} // namespace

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

Declared checkPngStructure(const CheckedFile& file) {
    if (!startsWithPng(file.device, 0, file.size))
        return {}; // not a PNG: the decoder says so
    const PngWalk walk = checkedPng(file, 0, file.size);
    return {reportable(walk.width, walk.height), costProduct(walk.textBytes, kTextByteCost)};
}

} // namespace orv
