#pragma once

// What the format walks of picturecheck.h share: what decoding costs beside the pixels, the
// refusals, and the walks that one format's check makes through another format inside its
// file (a JPEG in each strip of a TIFF, a PNG in an icon).
#include "picturecheck.h"
#include "pictureerror.h"
#include "picturelimits.h"

#include <QSize>

#include <algorithm>
#include <climits>

namespace orv {

// What decoding costs beside the pixels, in bytes or bytes' worth of work, measured with the
// decoders of Qt 6.4 on Debian 12. A byte's worth of work is taken as 6 ns, about what decoding
// a 12-megapixel JPEG takes per byte of its picture:
// - a row: libpng's row pointer, and the work that libtiff and Qt's conversions do per row
//   (a TIFF 1 pixel wide and 16 million high took 0.5 s, 30 ns a row);
inline constexpr qint64 kRowOverhead = 16;
// - a byte of PNG text: libpng's copy, Qt's text and its description in UTF-16 while they are
//   built, the text kept with the picture (63 MB of text cost 330 MB and 1 s);
inline constexpr qint64 kTextByteCost = 8;
// - a JPEG scan going over one block of 64 samples, even without data for it (6 ns: 300 empty
//   scans over 22,500 blocks took 0.04 s), and each scan's own setup (under 2 us);
inline constexpr qint64 kBlockVisitCost = 8;
inline constexpr qint64 kScanCost = 1024;
// - libjpeg's coefficients of a picture sent in several scans: 64 of 2 bytes a block;
inline constexpr qint64 kCoefficientBytesPerBlock = 128;
// - a TIFF strip or tile: libtiff's offset and byte count of it as 64-bit numbers, and the
//   reading and setting up of its decoder (0.3 us a strip uncompressed, 1 us with deflate);
inline constexpr qint64 kStripCost = 16 + 256;
// - a pair of a TIFF directory's entries: libtiff sorts its list of known fields again for
//   every tag it does not know, and reads the directory four times a load (4,087 unknown tags
//   took 0.41 s, 25 ns a pair).
inline constexpr qint64 kTiffEntryPairCost = 4;

// Real encoders write at most a few dozen scans (libjpeg's progressive default is 10); like
// `djpeg -maxscans`, more than this is refused whatever the picture's size.
inline constexpr int kMaxJpegScans = 500;

[[noreturn]] inline void failDamaged(const char* message) {
    throw PictureError(message);
}

inline QSize reportable(qint64 width, qint64 height) {
    return QSize(int(std::min<qint64>(width, INT_MAX)), int(std::min<qint64>(height, INT_MAX)));
}

inline void requireAffordable(qint64 width, qint64 height, qint64 cost, qint64 fileSize) {
    if (cost > decodingBudget(fileSize))
        failTooLarge(reportable(width, height), cost);
}

// What a walk through a JPEG found (jpegcheck.cpp).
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
JpegWalk walkJpeg(QIODevice& device, qint64 start, qint64 end, const char* damaged);

// A PNG held inside an icon file, which the icon decoders hand to the PNG decoder as it is:
// whole, and of a cost its file can pay for. Decoded at 4 bytes a pixel, then scaled or
// converted into a copy. Returns that cost, nothing when there is no PNG at `start`.
qint64 checkEmbeddedPng(const CheckedFile& file, qint64 start, qint64 end);

} // namespace orv
