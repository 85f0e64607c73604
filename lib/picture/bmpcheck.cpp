#include "formatwalks.h"
#include "picturebytes.h"

namespace orv {

// The size in a BMP's own header, read as Qt's reader reads it: a header cut short reads as
// zeros, a negative height (rows stored top down) counts by its magnitude, which Qt's size()
// does not report. Headers that Qt refuses (one plane or bust) are left to it.
Declared checkBmpStructure(const CheckedFile& file) {
    char header[30] = {};
    if (!file.device.seek(0) || file.device.read(header, sizeof header) < 14 || header[0] != 'B' ||
        header[1] != 'M')
        return {};
    if (littleEndian32(header + 14) == 12) // the old OS/2 header: 16-bit sizes
        return {littleEndian16(header + 22) == 1
                    ? QSize(littleEndian16(header + 18), littleEndian16(header + 20))
                    : QSize(),
                0};
    if (littleEndian16(header + 26) != 1)
        return {};
    const qint64 width = qAbs(qint64(qint32(littleEndian32(header + 18))));
    const qint64 height = qAbs(qint64(qint32(littleEndian32(header + 22))));
    return {reportable(width, height), 0};
}

} // namespace orv
