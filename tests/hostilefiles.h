#pragma once

// Small files that declare far more than their bytes hold: a picture size without the data
// behind it, or a chunk longer than the rest of the file. Each used to cost the loader seconds
// or gigabytes; the tests and the fuzz corpus both start from them.
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <QString>

#include <cstdint>
#include <vector>

namespace hostile {

inline void be32(QByteArray& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char((v >> shift) & 0xff);
}
inline void be16(QByteArray& out, unsigned v) {
    out += char((v >> 8) & 0xff);
    out += char(v & 0xff);
}
inline void le16(QByteArray& out, unsigned v) {
    out += char(v & 0xff);
    out += char((v >> 8) & 0xff);
}
inline void le32(QByteArray& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out += char((v >> shift) & 0xff);
}

inline std::uint32_t crc32(const QByteArray& bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (const char c : bytes) {
        crc ^= std::uint8_t(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
}

// A PNG chunk whose length field says `declared` while `data` holds what follows it.
inline QByteArray pngChunk(const char* type, const QByteArray& data, std::uint32_t declared) {
    QByteArray chunk;
    be32(chunk, declared);
    const QByteArray body = QByteArray(type, 4) + data;
    chunk += body;
    be32(chunk, crc32(body));
    return chunk;
}
inline QByteArray pngChunk(const char* type, const QByteArray& data) {
    return pngChunk(type, data, std::uint32_t(data.size()));
}

inline QByteArray pngHeader(std::uint32_t width, std::uint32_t height, int depth = 8,
                            int colour = 2) {
    QByteArray ihdr;
    be32(ihdr, width);
    be32(ihdr, height);
    ihdr += char(depth);
    ihdr += char(colour);
    ihdr += QByteArray(3, '\0');
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr);
}

inline QByteArray encode(const QImage& image, const char* format, int quality = -1,
                         bool progressive = false) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.setProgressiveScanWrite(progressive);
    writer.write(image);
    return bytes;
}

// A small real JPEG whose frame header is changed to declare width x height, cut right after
// the start-of-scan header: all tables, no scan data.
inline QByteArray jpegWithoutScan(int width, int height, bool progressive) {
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(qRgb(120, 30, 200));
    QByteArray jpeg = encode(image, "jpeg", 75, progressive);
    for (qsizetype i = 2; i + 4 < jpeg.size();) {
        if (uchar(jpeg[i]) != 0xff)
            return {};
        const uchar marker = uchar(jpeg[i + 1]);
        const int length = (uchar(jpeg[i + 2]) << 8) | uchar(jpeg[i + 3]);
        if (marker == 0xc0 || marker == 0xc2) {
            jpeg[i + 5] = char(height >> 8);
            jpeg[i + 6] = char(height & 0xff);
            jpeg[i + 7] = char(width >> 8);
            jpeg[i + 8] = char(width & 0xff);
        }
        if (marker == 0xda)
            return jpeg.left(i + 2 + length) + QByteArray("\xff\xd9", 2);
        i += 2 + length;
    }
    return {};
}

// A GIF with a logical screen of width x height and, when `frame`, one image of that size
// whose data stops after the first code.
inline QByteArray gifScreen(unsigned width, unsigned height, bool frame) {
    QByteArray gif("GIF89a");
    le16(gif, width);
    le16(gif, height);
    gif += char(0x80); // global colour table of 2 entries
    gif += char(0);
    gif += char(0);
    gif += QByteArray("\0\0\0\xff\xff\xff", 6);
    if (frame) {
        gif += char(0x2c);
        le16(gif, 0);
        le16(gif, 0);
        le16(gif, width);
        le16(gif, height);
        gif += char(0);
        gif += char(2);                 // minimum code size
        gif += QByteArray("\1\4\0", 3); // one block with one clear code
    }
    gif += char(0x3b);
    return gif;
}

// An ICNS file whose one entry claims `entryLength` bytes while `body` follows its header.
inline QByteArray icns(const char* type, std::uint32_t entryLength, const QByteArray& body,
                       std::uint32_t fileLength = 0) {
    QByteArray out("icns");
    be32(out, fileLength ? fileLength : std::uint32_t(8 + 8 + body.size()));
    out += QByteArray(type, 4);
    be32(out, entryLength);
    out += body;
    return out;
}

struct File {
    QString name;
    QByteArray bytes;
};

// The reported findings and their near relatives, each a few dozen to a few hundred bytes.
inline std::vector<File> findings() {
    std::vector<File> files;
    const QByteArray idat1x1 = pngChunk("IDAT", QByteArray("\x78\x9c\x63\x60\x60\x60\x00\x00"
                                                           "\x00\x04\x00\x01",
                                                           12));
    const QByteArray iend = pngChunk("IEND", {});
    // The 41-byte PNG: a text chunk that claims 2 GB right after the header.
    files.push_back(
        {"text-chunk-2gb.png", pngHeader(1, 1) + QByteArray("\x7f\xff\xff\xf0tEXt", 8)});
    for (const char* type : {"tEXt", "zTXt", "iTXt", "iCCP", "eXIf", "prVt"}) {
        QByteArray png = pngHeader(1, 1);
        for (int i = 0; i < 8; ++i)
            png += pngChunk(type, QByteArray("Comment\0x", 9), 0x40000000u + i);
        files.push_back({QStringLiteral("chunk-1gb-%1.png").arg(type), png + idat1x1 + iend});
    }
    files.push_back({"png-16000-no-data.png", pngHeader(16000, 16000) + idat1x1 + iend});
    files.push_back({"png-16000-1bit.png", pngHeader(16000, 16000, 1, 0) + idat1x1 + iend});
    files.push_back({"gif-screen-16000.gif", gifScreen(16000, 16000, false)});
    files.push_back({"gif-frame-16000.gif", gifScreen(16000, 16000, true)});
    files.push_back({"jpeg-16000-baseline.jpg", jpegWithoutScan(16000, 16000, false)});
    files.push_back({"jpeg-16000-progressive.jpg", jpegWithoutScan(16000, 16000, true)});
    files.push_back({"jpeg-65000x16000.jpg", jpegWithoutScan(65000, 16000, false)});
    // ICNS: an entry, and the file, claiming far more than the file holds.
    files.push_back({"icns-it32-huge.icns", icns("it32", 0x7ffffff0u, QByteArray(600, '\x7f'))});
    files.push_back(
        {"icns-ic10-huge.icns", icns("ic10", 0x10000000u, pngHeader(1, 1) + idat1x1, 0x7fffffffu)});
    {
        // Many entries each claiming a large but not absurd length.
        QByteArray body;
        for (const char* type : {"is32", "il32", "ih32", "it32", "s8mk", "l8mk", "h8mk", "t8mk"}) {
            body += QByteArray(type, 4);
            be32(body, 0x01000000u);
            body += QByteArray(200, '\x80');
        }
        QByteArray out("icns");
        be32(out, std::uint32_t(8 + body.size()));
        files.push_back({"icns-many-entries.icns", out + body});
    }
    {
        // ICNS entries holding PNGs: one whose text chunk claims 1 GB (the entry's own length
        // is honest), one declaring 16000 x 16000; and a compressed text chunk of 60 KB that
        // inflates to 60 MB.
        const QByteArray textBomb = pngHeader(1, 1) + QByteArray("\x40\x00\x00\x00iTXt", 8) +
                                    QByteArray(400, 'x') + idat1x1 + iend;
        files.push_back({"icns-png-text-1gb.icns", icns("ic08", 8 + textBomb.size(), textBomb)});
        const QByteArray huge = pngHeader(16000, 16000) + idat1x1 + iend;
        files.push_back({"icns-png-16000.icns", icns("ic10", 8 + huge.size(), huge)});
        files.push_back({"icns-png-16000-ic07.icns", icns("ic07", 8 + huge.size(), huge)});
        QByteArray ztxt("Comment\0\0", 9);
        ztxt += qCompress(QByteArray(60 << 20, 'a'), 9).mid(4);
        files.push_back(
            {"ztxt-60mb.png", pngHeader(1, 1) + pngChunk("zTXt", ztxt) + idat1x1 + iend});
        QByteArray ico("\0\0\1\0\1\0", 6);
        ico += QByteArray("\0\0\0\0\1\0\x20\0", 8);
        le32(ico, std::uint32_t(textBomb.size()));
        le32(ico, 22);
        files.push_back({"ico-png-text-1gb.ico", ico + textBomb});
    }
    // Just inside what a file of about 64 KB may cost: padded with a comment segment.
    auto padded = [](QByteArray jpeg) {
        QByteArray comment("\xff\xfe", 2);
        be16(comment, 64002);
        comment += QByteArray(64000, ' ');
        return jpeg.insert(2, comment);
    };
    files.push_back({"jpeg-4700-64k.jpg", padded(jpegWithoutScan(4700, 4700, false))});
    files.push_back({"jpeg-3000-64k-progressive.jpg", padded(jpegWithoutScan(3000, 3000, true))});
    {
        QByteArray text("Comment\0", 8);
        text += QByteArray(64800, 'x');
        files.push_back({"png-3800x3800-1bit-64k.png",
                         pngHeader(3800, 3800, 1, 0) + pngChunk("tEXt", text) + idat1x1 + iend});
        files.push_back({"png-2500x2500-16bit-64k.png",
                         pngHeader(2500, 2500, 16, 6) + pngChunk("tEXt", text) + idat1x1 + iend});
    }
    // The other header-sized declarations.
    {
        QByteArray bmp("BM");
        le32(bmp, 54);
        le32(bmp, 0);
        le32(bmp, 54);
        le32(bmp, 40);
        le32(bmp, 16000);
        le32(bmp, 16000);
        le16(bmp, 1);
        le16(bmp, 32);
        le32(bmp, 0);
        le32(bmp, 0);
        le32(bmp, 0);
        le32(bmp, 0);
        le32(bmp, 0);
        le32(bmp, 0);
        files.push_back({"bmp-16000.bmp", bmp});
    }
    files.push_back({"ppm-16000.ppm", QByteArray("P6\n16000 16000\n255\n")});
    files.push_back({"pbm-16000-text.pbm", QByteArray("P1\n16000 16000\n0 1 0 1\n")});
    files.push_back({"pgm-16000.pgm", QByteArray("P5 16000 16000 65535\n")});
    files.push_back(
        {"xpm-16000.xpm", QByteArray("/* XPM */\nstatic char *x[] = {\n\"16000 16000 1 1\",\n"
                                     "\". c #ff0000\",\n\"...\"\n};\n")});
    {
        QByteArray tiff("II*\0", 4);
        le32(tiff, 8);
        le16(tiff, 6);
        auto entry = [&tiff](unsigned tag, unsigned type, std::uint32_t value) {
            le16(tiff, tag);
            le16(tiff, type);
            le32(tiff, 1);
            le32(tiff, value);
        };
        entry(256, 4, 16000);     // width
        entry(257, 4, 16000);     // height
        entry(258, 3, 8);         // bits per sample
        entry(262, 3, 1);         // black is zero
        entry(273, 4, 200);       // strip offset
        entry(279, 4, 256000000); // strip byte count
        le32(tiff, 0);
        files.push_back({"tiff-16000.tif", tiff});
    }
    {
        // An icon whose one entry is a PNG declaring 16000 x 16000.
        const QByteArray png = pngHeader(16000, 16000) + idat1x1 + iend;
        QByteArray ico("\0\0\1\0\1\0", 6);
        ico += QByteArray("\0\0\0\0\1\0\x20\0", 8);
        le32(ico, std::uint32_t(png.size()));
        le32(ico, 22);
        files.push_back({"ico-png-16000.ico", ico + png});
        QByteArray cur = ico;
        cur[2] = 2;
        files.push_back({"cur-png-16000.cur", cur + png});
        QByteArray bigEntry("\0\0\1\0\1\0", 6);
        bigEntry += QByteArray("\0\0\0\0\1\0\x20\0", 8);
        le32(bigEntry, 0x7fffffffu);
        le32(bigEntry, 22);
        files.push_back({"ico-entry-2gb.ico", bigEntry + QByteArray("\x28\0\0\0", 4)});
    }
    return files;
}

} // namespace hostile
