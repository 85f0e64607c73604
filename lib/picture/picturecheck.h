#pragma once

#include <QIODevice>
#include <QSize>

namespace orv {

// A picture file as its checks see it: the device (the file, or its bytes read into memory),
// its size, and the user's message for a file of its format whose structure does not hold.
struct CheckedFile {
    QIODevice& device;
    qint64 size;
    const char* damaged;
};

// What a format's own check found that decoding will cost beyond the rows of the picture its
// reader reports.
struct Declared {
    // The size that costs when the reader reports another: a GIF's canvas, a BMP's height by
    // its magnitude. Invalid: the reader's.
    QSize size;
    // Inflated text, a JPEG's coefficients and scans, a TIFF's strips, pictures inside an icon.
    qint64 extraBytes = 0;
};

// One format's walk through its file's structure, before its decoder sees the file. Throws
// PictureError when the structure does not hold, or when what the walk found already costs
// more than the file pays for (before the decoder's own header reading would pay it: libpng
// inflates every text chunk before the picture's data).
using StructureCheck = Declared (*)(const CheckedFile& file);

Declared checkPngStructure(const CheckedFile& file);
Declared checkIconStructure(const CheckedFile& file); // ICO and CUR
Declared checkIcnsStructure(const CheckedFile& file);
Declared checkJpegStructure(const CheckedFile& file);
Declared checkTiffStructure(const CheckedFile& file);
Declared checkGifStructure(const CheckedFile& file);
Declared checkBmpStructure(const CheckedFile& file);

// Checks, before any decoder runs, that the bytes of `file` can back what the picture in it
// declares: runs the format's `check` (null for formats that have none), then adds the rows of
// the picture that Qt's `reader` reports, at 4 bytes a pixel plus the decoder's own picture
// where it is another format, and compares the whole with decodingBudget() of the file's size.
// `damaged` is the user's message for a file of the format whose structure does not hold.
// Throws PictureError on refusal; leaves the file positioned at its start. A sequential file
// is left to the decoder: it can neither be walked nor read again from its start.
void checkBeforeDecoding(QIODevice& file, const char* reader, StructureCheck check,
                         const char* damaged);

} // namespace orv
