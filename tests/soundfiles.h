#pragma once

// Sound pictures of the forms that real writers use and Qt's writers do not: GIFs coded by LZW
// (Qt has no GIF writer), animations of hundreds of frames, 16-bit interlaced PNGs, PNGs in
// many tiny chunks or with a large colour profile, TIFFs written by libtiff with fax, JPEG and
// JBIG compression. No bound of the loader may refuse them; the tests check their pixels.
#include "hostilefiles.h"

#include <QByteArray>
#include <QImage>
#include <QTemporaryDir>

#include <cstdint>
#include <unordered_map>
#include <vector>

// libtiff writes the TIFFs where the tests have it: on Windows it is inside Qt's TIFF reader.
#if ORVANTA_TESTS_WRITE_TIFF
#include <tiffio.h>
#endif

namespace soundfiles {

// The LZW data of a GIF frame, in sub-blocks, as every GIF writer codes it: codes grow from
// minimum + 1 bits to 12, and the table starts again when it is full.
inline QByteArray gifLzw(const std::vector<std::uint8_t>& indices, int minimumCodeSize) {
    const int clear = 1 << minimumCodeSize, end = clear + 1;
    QByteArray coded;
    std::uint32_t bits = 0;
    int pending = 0;
    int codeSize = minimumCodeSize + 1;
    auto put = [&](int code) {
        bits |= std::uint32_t(code) << pending;
        pending += codeSize;
        while (pending >= 8) {
            coded += char(bits & 0xff);
            bits >>= 8;
            pending -= 8;
        }
    };
    std::unordered_map<std::uint32_t, int> table; // prefix code << 8 | index -> code
    int next = end + 1;
    put(clear);
    int prefix = -1;
    for (const std::uint8_t index : indices) {
        if (prefix < 0) {
            prefix = index;
            continue;
        }
        const std::uint32_t key = std::uint32_t(prefix) << 8 | index;
        if (const auto found = table.find(key); found != table.end()) {
            prefix = found->second;
            continue;
        }
        put(prefix);
        if (next >= (1 << codeSize) && codeSize < 12)
            ++codeSize;
        if (next < 4094) {
            table[key] = next++;
        } else {
            put(clear);
            table.clear();
            next = end + 1;
            codeSize = minimumCodeSize + 1;
        }
        prefix = index;
    }
    if (prefix >= 0)
        put(prefix);
    put(end);
    if (pending > 0)
        coded += char(bits & 0xff);
    return char(minimumCodeSize) + hostile::gifSubBlocks(coded);
}

// A GIF of `frames` frames, each of the whole screen and drawn from `picture` (8-bit indexed,
// at most 256 colours) shifted right by the frame's number; `disposal` for every frame, and
// the colour `transparent` (none when negative).
inline QByteArray gif(const QImage& picture, int frames = 1, int disposal = 0,
                      int transparent = -1) {
    const QList<QRgb> colours = picture.colorTable();
    int bits = 1;
    while ((1 << bits) < colours.size())
        ++bits;
    QByteArray out("GIF89a");
    hostile::le16(out, unsigned(picture.width()));
    hostile::le16(out, unsigned(picture.height()));
    out += char(0x80 | (bits - 1)); // a global table of 2^bits colours
    out += char(0);
    out += char(0);
    for (int i = 0; i < (1 << bits); ++i) {
        const QRgb c = i < colours.size() ? colours[i] : 0;
        out += char(qRed(c));
        out += char(qGreen(c));
        out += char(qBlue(c));
    }
    if (frames > 1)
        out += QByteArray("\x21\xff\x0bNETSCAPE2.0\x03\x01\0\0\0", 19); // loop for ever
    for (int frame = 0; frame < frames; ++frame) {
        out += QByteArray("\x21\xf9\x04", 3);
        out += char(disposal << 2 | (transparent >= 0 ? 1 : 0));
        out += QByteArray("\x02\0", 2); // 20 ms
        out += char(std::max(transparent, 0));
        out += char(0);
        out += char(0x2c);
        hostile::le16(out, 0);
        hostile::le16(out, 0);
        hostile::le16(out, unsigned(picture.width()));
        hostile::le16(out, unsigned(picture.height()));
        out += char(0);
        std::vector<std::uint8_t> indices;
        indices.reserve(std::size_t(picture.width()) * std::size_t(picture.height()));
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                indices.push_back(picture.scanLine(y)[(x + frame) % picture.width()]);
        out += gifLzw(indices, std::max(2, bits));
    }
    out += char(0x3b);
    return out;
}

// A 16-bit RGB PNG of `picture`, interlaced (Adam7) when asked, its data in IDAT chunks of at
// most `chunk` bytes, with an iCCP chunk of `profileBytes` (compressed as they come) when
// that is not 0.
inline QByteArray png16(const QImage& picture, bool interlaced, int chunk, int profileBytes = 0) {
    const QImage rgb = picture.convertToFormat(QImage::Format_RGBX64);
    QByteArray raw;
    auto addPass = [&](int x0, int y0, int dx, int dy) {
        if (x0 >= rgb.width())
            return;
        for (int y = y0; y < rgb.height(); y += dy) {
            raw += char(0); // no filter
            const auto* row = reinterpret_cast<const QRgba64*>(rgb.constScanLine(y));
            for (int x = x0; x < rgb.width(); x += dx)
                for (const quint16 v : {row[x].red(), row[x].green(), row[x].blue()}) {
                    raw += char(v >> 8);
                    raw += char(v & 0xff);
                }
        }
    };
    hostile::forEachPngPass(interlaced, addPass);
    QByteArray out = hostile::pngHeader(std::uint32_t(rgb.width()), std::uint32_t(rgb.height()), 16,
                                        2, interlaced ? 1 : 0); // 16 bits, RGB
    if (profileBytes > 0) {
        // A profile header that libpng accepts (length, RGB against XYZ, the signature, no
        // tags), then zeros: Qt's colour space finds no tags in it and says so.
        QByteArray body(profileBytes, '\0');
        QByteArray length;
        hostile::be32(length, std::uint32_t(profileBytes));
        body.replace(0, 4, length);
        body.replace(12, 12, QByteArray("mntrRGB XYZ ", 12));
        body.replace(36, 4, QByteArray("acsp", 4));
        out += hostile::pngChunk("iCCP", QByteArray("profile\0\0", 9) + hostile::zlib(body));
    }
    const QByteArray data = hostile::zlib(raw);
    for (qsizetype at = 0; at < data.size(); at += chunk)
        out += hostile::pngChunk("IDAT", data.mid(at, chunk));
    return out + hostile::pngChunk("IEND", {});
}

#if ORVANTA_TESTS_WRITE_TIFF
// `picture` written by libtiff with `compression` (COMPRESSION_*): bi-level (black where the
// picture is dark, in rows of 1 bit, white as 0) for the fax and JBIG codecs, else 8-bit RGB,
// stored as YCbCr for JPEG; in strips of `rowsPerStrip` rows, with each colour in a plane of its
// own when `planar`; `group3Options` is T4Options (1: rows coded against the row above). Empty
// when libtiff cannot write it.
inline QByteArray tiff(const QImage& picture, int compression, int rowsPerStrip,
                       bool planar = false, std::uint32_t group3Options = 0) {
    const bool bilevel = compression == COMPRESSION_CCITTFAX3 ||
                         compression == COMPRESSION_CCITTFAX4 || compression == COMPRESSION_JBIG;
    QTemporaryDir dir;
    const QByteArray path = dir.filePath(QStringLiteral("written.tif")).toLocal8Bit();
    TIFF* tiff = TIFFOpen(path.constData(), "w");
    if (!tiff)
        return {};
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, std::uint32_t(rgb.width()));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, std::uint32_t(rgb.height()));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, bilevel ? 1 : 3);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    if (group3Options)
        TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, group3Options);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, std::uint32_t(rowsPerStrip));
    if (bilevel) {
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    } else if (compression == COMPRESSION_JPEG) {
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 90);
    } else {
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    }
    // Written a strip at a time: the JBIG codec has no writing by lines.
    const std::size_t rowBytes =
        bilevel ? std::size_t(rgb.width() + 7) / 8 : std::size_t(rgb.width()) * 3;
    std::vector<std::uint8_t> raw(rowBytes * std::size_t(rgb.height()), 0);
    for (int y = 0; y < rgb.height(); ++y) {
        const uchar* pixels = rgb.constScanLine(y);
        std::uint8_t* row = raw.data() + rowBytes * std::size_t(y);
        if (bilevel) {
            for (int x = 0; x < rgb.width(); ++x)
                if (qGray(pixels[3 * x], pixels[3 * x + 1], pixels[3 * x + 2]) < 128)
                    row[x / 8] |= std::uint8_t(0x80 >> (x % 8));
        } else {
            std::copy(pixels, pixels + rowBytes, row);
        }
    }
    // Planes one after the other, each of its own strips.
    std::vector<std::uint8_t> planes;
    if (planar && !bilevel) {
        const std::size_t pixels = std::size_t(rgb.width()) * std::size_t(rgb.height());
        planes.resize(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i)
            planes[i % 3 * pixels + i / 3] = raw[i];
    }
    const int planeCount = planes.empty() ? 1 : 3;
    const std::size_t stripRowBytes = planes.empty() ? rowBytes : rowBytes / 3;
    std::uint8_t* from = planes.empty() ? raw.data() : planes.data();
    bool written = true;
    for (int plane = 0, strip = 0; plane < planeCount; ++plane) {
        std::uint8_t* start = from + std::size_t(plane) * stripRowBytes * std::size_t(rgb.height());
        for (int y = 0; y < rgb.height() && written; y += rowsPerStrip, ++strip) {
            const int rows = std::min(rowsPerStrip, rgb.height() - y);
            written = TIFFWriteEncodedStrip(tiff, std::uint32_t(strip),
                                            start + stripRowBytes * std::size_t(y),
                                            tmsize_t(stripRowBytes * std::size_t(rows))) >= 0;
        }
    }
    TIFFClose(tiff);
    QFile file(QString::fromLocal8Bit(path));
    return written && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
#endif

} // namespace soundfiles
