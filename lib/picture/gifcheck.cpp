#include "formatwalks.h"
#include "picturebytes.h"

namespace orv {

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
    qint64 width = littleEndian16(header + 6);
    qint64 height = littleEndian16(header + 8);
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
            const qint64 frameWidth = littleEndian16(introducer + 5),
                         frameHeight = littleEndian16(introducer + 7);
            width = std::max(width, littleEndian16(introducer + 1) + frameWidth);
            height = std::max(height, littleEndian16(introducer + 3) + frameHeight);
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

} // namespace orv
