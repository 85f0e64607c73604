#include "formatwalks.h"
#include "picturebytes.h"

#include <cstring>

namespace orv {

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
            failDamaged(file.damaged);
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
                    failDamaged(file.damaged);
            }
        at += length;
    }
    return {QSize(), extra};
}

} // namespace orv
