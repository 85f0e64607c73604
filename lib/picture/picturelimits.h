#pragma once

// What a picture may cost to load, counted in bytes, and the one message for a picture that
// costs more. Sizes come from headers that anyone can write, so every product and sum of them
// saturates instead of overflowing: a TIFF may declare 2^31 - 1 pixels a side.
#include "pictureerror.h"

#include <QSize>
#include <QString>
#include <QtCore/qnumeric.h>

#include <limits>

namespace orv {

// More than any picture is allowed to cost.
inline constexpr qint64 kUnaffordable = std::numeric_limits<qint64>::max();

inline qint64 costProduct(qint64 a, qint64 b) {
    qint64 product = 0;
    return a < 0 || b < 0 || qMulOverflow(a, b, &product) ? kUnaffordable : product;
}

inline qint64 costSum(qint64 a, qint64 b) {
    qint64 sum = 0;
    return a < 0 || b < 0 || qAddOverflow(a, b, &sum) ? kUnaffordable : sum;
}

// The bytes of one row of a picture `width` pixels wide at `bitsPerPixel`: rows start on a
// 4-byte boundary, so a picture one pixel wide costs 4 bytes a row even at one bit a pixel.
inline qint64 rowBytes(qint64 width, qint64 bitsPerPixel) {
    const qint64 bits = costSum(costProduct(width, bitsPerPixel), 31);
    return bits == kUnaffordable ? kUnaffordable : bits / 32 * 4;
}

// Decoded pictures are held at 4 bytes a pixel. About 1 GB lets 100-megapixel photos through
// while a forged header claiming 100000 x 100000 is refused before anything is allocated.
// A 32-bit program has at most 4 GB of address space (large-address-aware, on 64-bit Windows),
// in pieces between the system's own: a gap of 1 GB is seldom left twice, and the shown
// picture, one waiting to be shown and the one being decoded must each find one. There half of
// that, 512 MB, still takes 134 megapixels.
inline constexpr qint64 kMaxDecodedBytes = sizeof(void*) >= 8 ? qint64{1} << 30 : qint64{1} << 29;

// The running program holds the shown picture and the next one at once, so one load may cost
// half of what the program may spend on pictures: 48 MB, which is a 12-megapixel picture at 4
// bytes a pixel (4032 x 3024 and a little more) whatever its file size.
inline constexpr qint64 kBaseBudget = qint64{48} << 20;
// Beyond that a picture must be paid for by its file: deflate expands a byte to at most about
// 1032, and real photographs and scans stay far below this. At this rate a file of 64 KB pays
// for exactly the base, so no file that small may cost more than 48 MB.
inline constexpr qint64 kBudgetPerFileByte = 768;

// What the decoding of a file of `fileSize` bytes may cost.
inline qint64 decodingBudget(qint64 fileSize) {
    const qint64 paid = costProduct(fileSize, kBudgetPerFileByte);
    return paid > kBaseBudget ? paid : kBaseBudget;
}

// The one refusal for a picture that costs too much: the picture's size and what decoding it
// would cost, in MB, rounded up.
[[noreturn]] inline void failTooLarge(QSize size, qint64 cost) {
    const qint64 megabytes = cost == kUnaffordable ? cost >> 20 : (cost + (1 << 20) - 1) >> 20;
    throw PictureError(QStringLiteral("Picture too large to show (%1 x %2 pixels, %3 MB to decode)")
                           .arg(size.width())
                           .arg(size.height())
                           .arg(megabytes)
                           .toStdString());
}

} // namespace orv
