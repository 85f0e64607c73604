// Checks on a picture file before its decoder runs. Decoders trust what a file declares: a PNG
// chunk claiming 2 GB makes libpng allocate and wait for 2 GB, a 34-byte GIF declaring
// 16000 x 16000 gets a 1 GB picture filled in seconds, a 60 KB PNG of compressed text inflates
// to 300 MB, a JPEG of 6,000 empty scans goes over its picture 6,000 times. Each is caught here
// by counting what the file's structure makes the decoder spend, in bytes of memory or their
// worth in work, and comparing it with what the file's size pays for (picturelimits.h).
#include "picturecheck.h"

#include "formatwalks.h"

#include <QImage>
#include <QImageReader>

#include <algorithm>

namespace orv {
namespace {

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

} // namespace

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
