#pragma once

// Small files that declare far more than their bytes hold: a picture size without the data
// behind it, or a chunk longer than the rest of the file. Each used to cost the loader seconds
// or gigabytes; the tests and the fuzz corpus both start from them.
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <QString>

#include <algorithm>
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

// The PNG signature and header, deflate-compressed with adaptive filters; `interlace` 1 is
// Adam7.
inline QByteArray pngHeader(std::uint32_t width, std::uint32_t height, int depth = 8,
                            int colour = 2, int interlace = 0) {
    QByteArray ihdr;
    be32(ihdr, width);
    be32(ihdr, height);
    ihdr += char(depth);
    ihdr += char(colour);
    ihdr += char(0);
    ihdr += char(0);
    ihdr += char(interlace);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr);
}

// Calls pass(x0, y0, dx, dy) for each of the seven Adam7 passes in the order a PNG stores
// them, or once for the whole picture when it is not interlaced.
template <typename Pass> inline void forEachPngPass(bool interlaced, Pass pass) {
    if (!interlaced) {
        pass(0, 0, 1, 1);
        return;
    }
    const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : passes)
        pass(p[0], p[1], p[2], p[3]);
}

// LZW codes as a GIF stores them: in blocks of at most 255 bytes, each after its length, and
// an empty block to end them.
inline QByteArray gifSubBlocks(const QByteArray& codes) {
    QByteArray out;
    for (qsizetype i = 0; i < codes.size(); i += 255) {
        const QByteArray block = codes.mid(i, 255);
        out += char(block.size());
        out += block;
    }
    out += char(0);
    return out;
}

// The image data of a GIF frame of 4 colours, coded with 3-bit LZW codes only: a clear code
// before every second pixel keeps the table so small that no code grows. index(i) gives the
// colour of pixel i.
template <typename Index> inline QByteArray gifClearCoded(int pixels, Index index) {
    QByteArray out(1, char(2)); // minimum code size: clear = 4, end = 5
    QByteArray codes;
    unsigned bits = 0;
    int count = 0;
    auto put = [&](unsigned code) {
        bits |= code << count;
        count += 3;
        for (; count >= 8; count -= 8, bits >>= 8)
            codes += char(bits & 0xff);
    };
    for (int i = 0; i < pixels; ++i) {
        if (i % 2 == 0)
            put(4);
        put(unsigned(index(i)));
    }
    put(5);
    if (count > 0)
        codes += char(bits & 0xff);
    return out + gifSubBlocks(codes);
}

// A Windows bitmap's file header and 40-byte information header.
struct BmpHeader {
    std::uint32_t fileSize = 0;
    std::uint32_t dataOffset = 54;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned bits = 8;
    std::uint32_t compression = 0; // 1 is RLE8
    std::uint32_t colours = 0;
};
inline QByteArray bmpHeader(const BmpHeader& h) {
    QByteArray bmp("BM");
    le32(bmp, h.fileSize);
    le32(bmp, 0);
    le32(bmp, h.dataOffset);
    le32(bmp, 40);
    le32(bmp, h.width);
    le32(bmp, h.height);
    le16(bmp, 1);
    le16(bmp, h.bits);
    le32(bmp, h.compression);
    le32(bmp, 0); // image size
    le32(bmp, 0); // pixels per metre
    le32(bmp, 0);
    le32(bmp, h.colours);
    le32(bmp, 0); // important colours
    return bmp;
}

// What one of Qt's writers made of a picture, and its reason when it made nothing.
struct Written {
    QByteArray bytes;
    bool ok = false;
    QString error;
};
inline Written writeWithQt(const QImage& image, const char* format, int quality = -1,
                           bool progressive = false, int compression = -1) {
    Written written;
    QBuffer buffer(&written.bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.setProgressiveScanWrite(progressive);
    if (compression >= 0)
        writer.setCompression(compression);
    written.ok = writer.write(image);
    if (!written.ok)
        written.error = writer.errorString();
    return written;
}

inline QByteArray encode(const QImage& image, const char* format, int quality = -1,
                         bool progressive = false) {
    return writeWithQt(image, format, quality, progressive).bytes;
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

// A zlib stream of `raw`, as PNG chunks and TIFF strips hold it (Qt's own prefix left off).
inline QByteArray zlib(const QByteArray& raw) {
    return qCompress(raw, 9).mid(4);
}

// A compressed text chunk (zTXt, or iTXt with its compression flag set) whose text inflates to
// `inflated` bytes.
inline QByteArray pngCompressedText(const char* type, int inflated) {
    QByteArray data("Comment\0", 8);
    if (QByteArray(type) == "iTXt")
        data += QByteArray("\1\0\0\0", 4); // compressed, deflate, no language, no translation
    else
        data += char(0); // deflate
    return pngChunk(type, data + zlib(QByteArray(inflated, 'a')));
}

// An icon (or, with `cursor`, a cursor) whose entries hold the given bodies, each a PNG or a
// bitmap without its file header, in that order; a 256-pixel side is written as 0, as Windows
// tools and ImageMagick do.
struct IconEntry {
    QByteArray body;
    int width;
    int height;
};
inline QByteArray iconFile(const std::vector<IconEntry>& entries, bool cursor) {
    QByteArray icon;
    le16(icon, 0);
    le16(icon, cursor ? 2 : 1);
    le16(icon, unsigned(entries.size()));
    std::uint32_t offset = std::uint32_t(6 + 16 * entries.size());
    for (const IconEntry& entry : entries) {
        icon += char(entry.width & 0xff);
        icon += char(entry.height & 0xff);
        icon += QByteArray(2, '\0');
        le16(icon, cursor ? 3 : 1);  // planes, or the hot spot's x
        le16(icon, cursor ? 5 : 32); // bits a pixel, or the hot spot's y
        le32(icon, std::uint32_t(entry.body.size()));
        le32(icon, offset);
        offset += std::uint32_t(entry.body.size());
    }
    for (const IconEntry& entry : entries)
        icon += entry.body;
    return icon;
}

// A JPEG of headers alone: tables, a frame of width x height whose components have the given
// sampling factors (0xHV each), then one scan header per entry of `scans` (the components it
// covers, its spectral band) and no entropy-coded data. libjpeg reads each scan as cut short
// and still goes over every block of it.
struct JpegScan {
    std::vector<int> components; // indices into the frame's components
    int first = 0;               // spectral selection, for progressive scans
    int last = 63;
};
inline QByteArray jpegScans(int width, int height, bool progressive,
                            const std::vector<int>& sampling, const std::vector<JpegScan>& scans) {
    QByteArray out("\xff\xd8", 2);
    out += QByteArray("\xff\xdb\x00\x43\x00", 5) + QByteArray(64, '\1');
    out += progressive ? QByteArray("\xff\xc2", 2) : QByteArray("\xff\xc0", 2);
    be16(out, unsigned(8 + 3 * sampling.size()));
    out += char(8);
    be16(out, unsigned(height));
    be16(out, unsigned(width));
    out += char(sampling.size());
    for (std::size_t i = 0; i < sampling.size(); ++i) {
        out += char(i + 1);
        out += char(sampling[i]);
        out += char(0);
    }
    // One DC and one AC table, each a single code of one bit for symbol 0.
    for (const char tableClass : {'\x00', '\x10'}) {
        out += QByteArray("\xff\xc4\x00\x14", 4);
        out += tableClass;
        out += char(1);
        out += QByteArray(15, '\0');
        out += char(0);
    }
    for (const JpegScan& scan : scans) {
        out += QByteArray("\xff\xda", 2);
        be16(out, unsigned(6 + 2 * scan.components.size()));
        out += char(scan.components.size());
        for (const int component : scan.components) {
            out += char(component + 1);
            out += char(0);
        }
        out += char(progressive ? scan.first : 0);
        out += char(progressive ? scan.last : 63);
        out += char(0);
    }
    return out + QByteArray("\xff\xd9", 2);
}

// The JPEG with a comment segment after its start that makes the file `size` bytes long: the
// file then pays for as much as a file of that size may cost.
inline QByteArray jpegPaddedTo(QByteArray jpeg, int size) {
    const int padding = size - int(jpeg.size()) - 4;
    QByteArray comment("\xff\xfe", 2);
    be16(comment, unsigned(padding + 2));
    comment += QByteArray(padding, ' ');
    return jpeg.insert(2, comment);
}

// A TIFF (big-endian when asked): `data` at offset 8, then one directory of `fields` (tag,
// type, values; values that do not fit in the entry follow the directory).
struct TiffField {
    unsigned tag;
    unsigned type; // 3 short, 4 long
    std::vector<std::uint32_t> values;
};
inline QByteArray tiff(std::vector<TiffField> fields, const QByteArray& data,
                       bool bigEndian = false) {
    auto put16 = [bigEndian](QByteArray& out, unsigned v) {
        bigEndian ? be16(out, v) : le16(out, v);
    };
    auto put32 = [bigEndian](QByteArray& out, std::uint32_t v) {
        bigEndian ? be32(out, v) : le32(out, v);
    };
    QByteArray out = bigEndian ? QByteArray("MM\0*", 4) : QByteArray("II*\0", 4);
    const std::uint32_t directory = std::uint32_t(8 + data.size() + (data.size() & 1));
    put32(out, directory);
    out += data;
    if (data.size() & 1)
        out += char(0);
    std::sort(fields.begin(), fields.end(),
              [](const TiffField& a, const TiffField& b) { return a.tag < b.tag; });
    put16(out, unsigned(fields.size()));
    std::uint32_t spill = directory + 2 + 12 * std::uint32_t(fields.size()) + 4;
    QByteArray after;
    for (const TiffField& field : fields) {
        QByteArray values;
        for (const std::uint32_t v : field.values)
            field.type == 3 ? put16(values, v) : put32(values, v);
        put16(out, field.tag);
        put16(out, field.type);
        put32(out, std::uint32_t(field.values.size()));
        if (values.size() <= 4) {
            out += values + QByteArray(4 - values.size(), '\0');
        } else {
            put32(out, spill + std::uint32_t(after.size()));
            after += values;
        }
    }
    put32(out, 0);
    return out + after;
}

struct File {
    QString name;
    QByteArray bytes;
};

// A 16 x 16 grey TIFF whose directory holds `unknown` tags that libtiff does not know, each of
// which it warns about (four times a load) and sorts its list of fields again for.
inline QByteArray tiffWithUnknownTags(int unknown) {
    std::vector<TiffField> fields{{256, 4, {16}}, {257, 4, {16}}, {258, 3, {8}},
                                  {259, 3, {1}},  {262, 3, {1}},  {273, 4, {8}},
                                  {277, 3, {1}},  {278, 4, {16}}, {279, 4, {256}}};
    for (int i = 0; i < unknown; ++i)
        fields.push_back({40000u + unsigned(i), 3, {std::uint32_t(i)}});
    QByteArray pixels(256, '\0');
    for (int i = 0; i < 256; ++i)
        pixels[i] = char(i);
    return tiff(fields, pixels);
}

// A white bi-level TIFF of one strip in CCITT fax `compression` (3 or 4; `t4Options` 1 asks
// group 3 for 2-D coding): every row coded as the row above it, as a fax machine codes a blank
// line, so that a row of millions of pixels takes a few bits.
inline QByteArray tiffFax(unsigned compression, std::uint32_t width, std::uint32_t height,
                          std::uint32_t t4Options = 0) {
    QByteArray strip;
    int bits = 0;
    auto put = [&strip, &bits](unsigned code, int length) {
        for (int i = length - 1; i >= 0; --i, ++bits) {
            if (bits % 8 == 0)
                strip += char(0);
            if ((code >> i) & 1)
                strip[strip.size() - 1] = char(strip.back() | (0x80 >> (bits % 8)));
        }
    };
    for (std::uint32_t row = 0; row < height; ++row) {
        if (compression == 3)
            put(0b0000000000010, 13); // the end of a line, then "2-D coded"
        put(1, 1);                    // vertical, offset 0: the same as the row above
    }
    std::vector<TiffField> fields{
        {256, 4, {width}},       {257, 4, {height}}, {258, 3, {1}},
        {259, 3, {compression}}, {262, 3, {0}},      {273, 4, {8}},
        {277, 3, {1}},           {278, 4, {height}}, {279, 4, {std::uint32_t(strip.size())}}};
    if (t4Options)
        fields.push_back({292, 4, {t4Options}});
    return tiff(fields, strip);
}

// An 8-bit TIFF of `samples` samples a pixel in planes of their own (PlanarConfiguration 2),
// deflated, each plane in one strip or one tile; RGB (and alpha for a fourth sample) unless
// `photometric` says otherwise (5: CMYK).
inline QByteArray tiffPlanar(std::uint32_t width, std::uint32_t height, unsigned samples,
                             bool tiled, unsigned photometric = 2) {
    QByteArray data;
    std::vector<std::uint32_t> offsets, counts;
    for (unsigned plane = 0; plane < samples; ++plane) {
        const QByteArray piece =
            zlib(QByteArray(qsizetype(width) * height, char(0x30 + 0x40 * plane)));
        offsets.push_back(std::uint32_t(8 + data.size()));
        counts.push_back(std::uint32_t(piece.size()));
        data += piece;
    }
    std::vector<TiffField> fields{{256, 4, {width}},
                                  {257, 4, {height}},
                                  {258, 3, std::vector<std::uint32_t>(samples, 8)},
                                  {259, 3, {8}},
                                  {262, 3, {photometric}},
                                  {277, 3, {samples}},
                                  {284, 3, {2}}};
    if (tiled)
        fields.insert(fields.end(),
                      {{322, 4, {width}}, {323, 4, {height}}, {324, 4, offsets}, {325, 4, counts}});
    else
        fields.insert(fields.end(), {{273, 4, offsets}, {278, 4, {height}}, {279, 4, counts}});
    if (samples == 4 && photometric == 2)
        fields.push_back({338, 3, {2}}); // unassociated alpha
    return tiff(fields, data);
}

// An 8-bit TIFF of `samples` samples a pixel in one PixarLog strip: a zlib stream of the
// samples as 16-bit differences, here all zero (black, and transparent with a fourth sample).
inline QByteArray tiffPixarLog(std::uint32_t width, std::uint32_t height, unsigned samples) {
    const QByteArray strip = zlib(QByteArray(qsizetype(width) * height * samples * 2, '\0'));
    std::vector<TiffField> fields{
        {256, 4, {width}},   {257, 4, {height}}, {258, 3, std::vector<std::uint32_t>(samples, 8)},
        {259, 3, {32909}},   {262, 3, {2}},      {273, 4, {8}},
        {277, 3, {samples}}, {278, 4, {height}}, {279, 4, {std::uint32_t(strip.size())}}};
    if (samples == 4)
        fields.push_back({338, 3, {2}});
    return tiff(fields, strip);
}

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
    // Just inside what a file of 64 KB may cost (48 MB): padded with a comment segment.
    auto padded = [](QByteArray jpeg) {
        QByteArray comment("\xff\xfe", 2);
        be16(comment, 64002);
        comment += QByteArray(64000, ' ');
        return jpeg.insert(2, comment);
    };
    files.push_back({"jpeg-3400-64k.jpg", padded(jpegWithoutScan(3400, 3400, false))});
    files.push_back({"jpeg-2500-64k-progressive.jpg", padded(jpegWithoutScan(2500, 2500, true))});
    {
        QByteArray text("Comment\0", 8);
        text += QByteArray(64800, 'x');
        files.push_back({"png-3400x3400-1bit-64k.png",
                         pngHeader(3400, 3400, 1, 0) + pngChunk("tEXt", text) + idat1x1 + iend});
        files.push_back({"png-2000x2000-16bit-64k.png",
                         pngHeader(2000, 2000, 16, 6) + pngChunk("tEXt", text) + idat1x1 + iend});
    }
    // The other header-sized declarations.
    {
        files.push_back({"bmp-16000.bmp",
                         bmpHeader({.fileSize = 54, .width = 16000, .height = 16000, .bits = 32})});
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

// Files of at most 64 KB whose declared cost hides in what their bytes make the decoder do:
// text that inflates, scans and strips that each go over the picture again, rows that cost
// more than their pixels.
inline std::vector<File> costlyFamilies() {
    std::vector<File> files;
    const QByteArray idat1x1 = pngChunk("IDAT", zlib(QByteArray(4, '\0')));
    const QByteArray iend = pngChunk("IEND", {});
    {
        // Text chunks that each inflate to just under libpng's 8 MB limit a chunk.
        auto bombs = [](const char* type) {
            QByteArray all;
            for (int i = 0; i < 8; ++i)
                all += pngCompressedText(type, 7900000);
            return all;
        };
        const QByteArray ztxt = bombs("zTXt");
        const QByteArray before = pngHeader(1, 1) + ztxt + idat1x1 + iend;
        files.push_back({"png-ztxt-bombs.png", before});
        files.push_back({"png-itxt-bombs.png", pngHeader(1, 1) + bombs("iTXt") + idat1x1 + iend});
        files.push_back({"png-ztxt-bombs-after-idat.png", pngHeader(1, 1) + idat1x1 + ztxt + iend});
        files.push_back({"png-ztxt-bombs-no-idat.png", pngHeader(1, 1) + ztxt + iend});
        files.push_back({"png-ztxt-bombs-no-extension", before});
        files.push_back({"icns-png-ztxt-bombs.icns", icns("ic08", 8 + before.size(), before)});
        QByteArray ico("\0\0\1\0\1\0", 6);
        ico += QByteArray("\0\0\0\0\1\0\x20\0", 8);
        le32(ico, std::uint32_t(before.size()));
        le32(ico, 22);
        files.push_back({"ico-png-ztxt-bombs.ico", ico + before});
    }
    {
        // Thousands of scans without data: each goes over every block of its components.
        std::vector<JpegScan> progressive{{{0}, 0, 0}};
        for (int i = 0; i < 6000; ++i)
            progressive.push_back({{0}, 1 + i % 63, 1 + i % 63});
        files.push_back(
            {"jpeg-progressive-6000-scans.jpg", jpegScans(2000, 2000, true, {0x11}, progressive)});
        std::vector<JpegScan> baseline;
        for (int i = 0; i < 5000; ++i)
            baseline.push_back({{i % 3}});
        files.push_back({"jpeg-baseline-5000-scans.jpg",
                         jpegScans(1500, 1500, false, {0x11, 0x11, 0x11}, baseline)});
        // Each component in a scan of its own: the decoder keeps every coefficient of the
        // picture, 2 bytes a sample, beside the decoded picture.
        files.push_back(
            {"jpeg-baseline-component-scans.jpg",
             jpegPaddedTo(jpegScans(4600, 4600, false, {0x11, 0x11, 0x11}, {{{0}}, {{1}}, {{2}}}),
                          65000)});
        files.push_back({"jpeg-baseline-component-scans-cmyk.jpg",
                         jpegPaddedTo(jpegScans(4600, 4600, false, {0x11, 0x11, 0x11, 0x11},
                                                {{{0}}, {{1}}, {{2}}, {{3}}}),
                                      65000)});
        // Four components at full resolution: 8 bytes of coefficients a pixel.
        files.push_back({"jpeg-progressive-cmyk.jpg",
                         jpegPaddedTo(jpegScans(2950, 2950, true, {0x11, 0x11, 0x11, 0x11},
                                                {{{0, 1, 2, 3}, 0, 0}, {{0}, 1, 63}}),
                                      65000)});
    }
    {
        // One pixel wide and millions of rows high: each row of a picture takes at least 4
        // bytes, and the decoders do their work row by row.
        auto tall = [](int rows, unsigned bits, unsigned samples, unsigned photometric,
                       int rowBytes) {
            // Padded to 64 KB, so that the file pays for as much as such a file may cost.
            const QByteArray strip = zlib(QByteArray(qsizetype(rows) * rowBytes, '\0'));
            const QByteArray data = strip + QByteArray(64000 - strip.size(), '\0');
            std::vector<std::uint32_t> bitsPerSample(samples, bits);
            return tiff({{256, 4, {1}},
                         {257, 4, {std::uint32_t(rows)}},
                         {258, 3, bitsPerSample},
                         {259, 3, {8}}, // deflate
                         {262, 3, {photometric}},
                         {273, 4, {8}},
                         {277, 3, {samples}},
                         {278, 4, {std::uint32_t(rows)}},
                         {279, 4, {std::uint32_t(strip.size())}}},
                        data);
        };
        files.push_back({"tiff-1x16000000-1bit.tif", tall(16000000, 1, 1, 1, 1)});
        files.push_back({"tiff-1x21000000-rgb.tif", tall(21000000, 8, 3, 2, 3)});
        // Rows of one strip each, fewer strip offsets than strips: libtiff makes room for all.
        files.push_back({"tiff-1x6000000-row-strips.tif", tiff({{256, 4, {1}},
                                                                {257, 4, {6000000}},
                                                                {258, 3, {8}},
                                                                {259, 3, {1}},
                                                                {262, 3, {1}},
                                                                {273, 4, {8}},
                                                                {278, 4, {1}},
                                                                {279, 4, {1}}},
                                                               QByteArray(1, '\0'))});
        // An RLE bitmap one pixel wide that ends at once.
        QByteArray bmp =
            bmpHeader({.dataOffset = 54 + 1024, .width = 1, .height = 16000000, .compression = 1});
        bmp += QByteArray(1024, '\0') + QByteArray("\0\1", 2);
        files.push_back({"bmp-1x16000000-rle.bmp", bmp + QByteArray(64000 - bmp.size(), '\0')});
    }
    {
        // Strips that all point at the same bytes: a deflate stream of a 16-row strip of
        // 2048 x 16 RGB followed by padding, read again for each of the picture's strips.
        const int width = 2048, rowsPerStrip = 16, strips = 600;
        QByteArray blob = zlib(QByteArray(qsizetype(width) * 3 * rowsPerStrip, '\x40'));
        blob += QByteArray(48 * 1024 - blob.size(), '\0');
        std::vector<std::uint32_t> offsets(strips, 8), counts(strips, std::uint32_t(blob.size()));
        for (const bool bigEndian : {false, true})
            files.push_back(
                {bigEndian ? "tiff-shared-strips-big-endian.tif" : "tiff-shared-strips.tif",
                 tiff({{256, 4, {std::uint32_t(width)}},
                       {257, 4, {std::uint32_t(rowsPerStrip * strips)}},
                       {258, 3, {8, 8, 8}},
                       {259, 3, {8}},
                       {262, 3, {2}},
                       {273, 4, offsets},
                       {277, 3, {3}},
                       {278, 4, {std::uint32_t(rowsPerStrip)}},
                       {279, 4, counts}},
                      blob, bigEndian)});
    }
    {
        // JBIG strips: libtiff's JBIG decoder makes the picture that the stream's own header
        // declares (its width and height in bytes 4 to 11), whatever the tags say, and the
        // JBIG library aborts when that does not fit in memory. Fill order 2: libtiff reverses
        // the bits of every other JBIG strip first. Tags of 8-bit RGB make Qt's reader decode
        // the strip; bi-level ones make it refuse, the codec having no decoding by lines.
        auto jbigHeader = [](std::uint32_t width, std::uint32_t height) {
            QByteArray header("\0\0\1\0", 4); // one layer, one plane
            be32(header, width);
            be32(header, height);
            be32(header, 128); // rows a stripe
            return header + QByteArray("\0\0\3\x08", 4) + QByteArray(16, '\0');
        };
        auto jbigTiff = [](bool rgb, const QByteArray& strip) {
            return tiff({{256, 4, {16}},
                         {257, 4, {16}},
                         {258, 3, {rgb ? 8u : 1u}},
                         {259, 3, {34661}},
                         {262, 3, {rgb ? 2u : 0u}},
                         {266, 3, {2}},
                         {273, 4, {8}},
                         {277, 3, {rgb ? 3u : 1u}},
                         {278, 4, {16}},
                         {279, 4, {std::uint32_t(strip.size())}}},
                        strip);
        };
        files.push_back(
            {"tiff-jbig-claims-2-to-the-20.tif", jbigTiff(true, jbigHeader(1u << 20, 1u << 20))});
        files.push_back(
            {"tiff-jbig-bilevel-claims-60000.tif", jbigTiff(false, jbigHeader(60000, 60000))});
    }
    {
        // A progressive JPEG of 2680 x 2680 in a TIFF strip, its scan without data: libjpeg
        // holds its coefficients, 2 bytes a sample, beside libtiff's strip and the picture.
        const QByteArray strip =
            jpegScans(2680, 2680, true, {0x11, 0x11, 0x11}, {{{0, 1, 2}, 0, 0}});
        files.push_back(
            {"tiff-progressive-jpeg-strip.tif", tiff({{256, 4, {2680}},
                                                      {257, 4, {2680}},
                                                      {258, 3, {8, 8, 8}},
                                                      {259, 3, {7}},
                                                      {262, 3, {2}},
                                                      {273, 4, {8}},
                                                      {277, 3, {3}},
                                                      {278, 4, {2680}},
                                                      {279, 4, {std::uint32_t(strip.size())}}},
                                                     strip)});
    }
    files.push_back({"tiff-4087-unknown-tags.tif", tiffWithUnknownTags(4087)});
    // libtiff's fax decoders size their run arrays by the row's width and clear them: 16
    // bytes a pixel with 2-D coding, whatever the strip holds.
    files.push_back({"tiff-fax4-11000000x1.tif", tiffFax(4, 11000000, 1)});
    files.push_back({"tiff-fax4-5500000x2.tif", tiffFax(4, 5500000, 2)});
    files.push_back({"tiff-fax3-2d-5120000x2.tif", tiffFax(3, 5120000, 2, 1)});
    // libtiff's RGBA reader holds a strip or a tile of every plane at once.
    files.push_back({"tiff-planar-rgba-3150.tif", tiffPlanar(3150, 3150, 4, false)});
    files.push_back({"tiff-planar-rgb-3150.tif", tiffPlanar(3150, 3150, 3, false)});
    files.push_back({"tiff-planar-tiles-rgba-3152.tif", tiffPlanar(3152, 3152, 4, true)});
    files.push_back({"tiff-planar-tiles-cmyk-3152.tif", tiffPlanar(3152, 3152, 4, true, 5)});
    // PixarLog inflates a whole strip into 2 bytes a sample before converting it.
    files.push_back({"tiff-pixarlog-rgba-2500.tif", tiffPixarLog(2500, 2500, 4)});
    return files;
}

// The same families just inside what a file of 64 KB may cost: the most that a load of such a
// file is allowed to spend.
inline std::vector<File> costlyFamiliesWithinBudget() {
    std::vector<File> files;
    const QByteArray idat1x1 = pngChunk("IDAT", zlib(QByteArray(4, '\0')));
    const QByteArray iend = pngChunk("IEND", {});
    files.push_back({"png-5mb-of-text.png", pngHeader(1, 1) + pngCompressedText("zTXt", 2900000) +
                                                pngCompressedText("iTXt", 2900000) + idat1x1 +
                                                iend});
    std::vector<JpegScan> scans{{{0}, 0, 0}};
    for (int i = 0; i < 40; ++i)
        scans.push_back({{0}, 1 + i % 63, 1 + i % 63});
    files.push_back({"jpeg-progressive-41-scans.jpg",
                     jpegPaddedTo(jpegScans(2000, 2000, true, {0x11}, scans), 65000)});
    files.push_back({"jpeg-progressive-cmyk-1700.jpg",
                     jpegPaddedTo(jpegScans(1700, 1700, true, {0x11, 0x11, 0x11, 0x11},
                                            {{{0, 1, 2, 3}, 0, 0}, {{0}, 1, 63}}),
                                  65000)});
    {
        const int rows = 1700000;
        const QByteArray strip = zlib(QByteArray(rows, '\0'));
        files.push_back(
            {"tiff-1x1700000-1bit.tif", tiff({{256, 4, {1}},
                                              {257, 4, {std::uint32_t(rows)}},
                                              {258, 3, {1}},
                                              {259, 3, {8}},
                                              {262, 3, {1}},
                                              {273, 4, {8}},
                                              {278, 4, {std::uint32_t(rows)}},
                                              {279, 4, {std::uint32_t(strip.size())}}},
                                             strip + QByteArray(60000 - strip.size(), '\0'))});
    }
    {
        QByteArray bmp = bmpHeader(
            {.dataOffset = 54 + 8, .width = 1, .height = 2000000, .compression = 1, .colours = 2});
        bmp += QByteArray(8, '\x7f');
        // A run of one pixel and the end of each line, for as many lines as fit.
        while (bmp.size() + 4 <= 64000)
            bmp += QByteArray("\x01\x01\0\0", 4);
        files.push_back({"bmp-1x2000000-rle.bmp", bmp});
    }
    // Fax rows, planes and PixarLog strips just inside what a file of this size may cost.
    files.push_back({"tiff-fax4-2400000x1.tif", tiffFax(4, 2400000, 1)});
    files.push_back({"tiff-planar-rgba-2500.tif", tiffPlanar(2500, 2500, 4, false)});
    files.push_back({"tiff-pixarlog-rgba-1750.tif", tiffPixarLog(1750, 1750, 4)});
    // A directory of unknown tags that the file pays for: shown, its warnings unsaid.
    files.push_back({"tiff-2000-unknown-tags.tif", tiffWithUnknownTags(2000)});
    {
        // An XPM whose rows are all empty: Qt's reader warns about every one and shows the
        // picture of the first colour.
        QByteArray xpm("/* XPM */\nstatic char *p[] = {\n\"600 14000 2 1\",\n\"  c #000000\",\n"
                       "\". c #ffffff\",\n");
        for (int row = 0; row < 14000; ++row)
            xpm += "\"\",\n";
        files.push_back({"xpm-600x14000-empty-rows.xpm", xpm + "};\n"});
    }
    return files;
}

} // namespace hostile
