#include "formatwalks.h"
#include "picturebytes.h"

namespace orv {

// An icon directory: entries that hold a PNG are PNGs in all but name. Bitmap entries need
// nothing: Qt's reader refuses those of more than 256 pixels a side.
Declared checkIconStructure(const CheckedFile& file) {
    char header[6];
    if (!readAt(file.device, 0, header, 6))
        return {};
    const int count = littleEndian16(header + 4);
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

} // namespace orv
