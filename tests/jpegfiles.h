#pragma once

// JPEGs of the kinds that cameras and other programs write and Qt's writer does not: chroma
// kept whole or halved either way, colour stored as RGB, grey, CMYK and YCCK, progressive,
// arithmetic coding, restart markers. Written with libjpeg itself; the tests and the fuzz
// corpus both use them.
#include <QByteArray>
#include <QImage>

#include <cstdio> // jpeglib.h needs FILE and size_t declared first
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace jpegfiles {

struct Options {
    // What the file stores: JCS_YCbCr or JCS_RGB (three components), JCS_GRAYSCALE, JCS_CMYK
    // or JCS_YCCK.
    J_COLOR_SPACE stored = JCS_YCbCr;
    // The first component's sampling factors; the others are 1 x 1. 2 x 2 is 4:2:0, 2 x 1
    // 4:2:2, 1 x 1 4:4:4.
    int h = 2;
    int v = 2;
    bool progressive = false;
    bool arithmetic = false;
    int restartRows = 0; // a restart marker every this many rows of blocks
    int quality = 90;
};

// The picture as a JPEG. CMYK and YCCK files are in Adobe's inverted form, as Photoshop writes
// them: C, M and Y hold red, green and blue, and K is 255.
inline QByteArray encode(const QImage& picture, const Options& options) {
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    jpeg_compress_struct c;
    jpeg_error_mgr errors;
    c.err = jpeg_std_error(&errors); // a fixture that cannot be written ends the test program
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&c, &out, &outSize);
    c.image_width = JDIMENSION(rgb.width());
    c.image_height = JDIMENSION(rgb.height());
    const bool grey = options.stored == JCS_GRAYSCALE;
    const bool cmyk = options.stored == JCS_CMYK || options.stored == JCS_YCCK;
    c.input_components = grey ? 1 : cmyk ? 4 : 3;
    c.in_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, options.stored);
    jpeg_set_quality(&c, options.quality, TRUE);
    c.comp_info[0].h_samp_factor = options.h;
    c.comp_info[0].v_samp_factor = options.v;
    for (int k = 1; k < c.num_components; ++k)
        c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = 1;
    if (options.progressive)
        jpeg_simple_progression(&c);
    c.arith_code = options.arithmetic ? TRUE : FALSE;
    c.restart_in_rows = options.restartRows;
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(std::size_t(rgb.width()) * std::size_t(c.input_components));
    while (c.next_scanline < c.image_height) {
        const auto* pixels = reinterpret_cast<const QRgb*>(rgb.constScanLine(int(c.next_scanline)));
        JSAMPLE* at = row.data();
        for (int x = 0; x < rgb.width(); ++x) {
            const QRgb p = pixels[x];
            if (grey) {
                *at++ = JSAMPLE(qGray(p));
            } else if (cmyk) {
                *at++ = JSAMPLE(qRed(p));
                *at++ = JSAMPLE(qGreen(p));
                *at++ = JSAMPLE(qBlue(p));
                *at++ = 255;
            } else {
                *at++ = JSAMPLE(qRed(p));
                *at++ = JSAMPLE(qGreen(p));
                *at++ = JSAMPLE(qBlue(p));
            }
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    QByteArray bytes(reinterpret_cast<const char*>(out), qsizetype(outSize));
    jpeg_destroy_compress(&c);
    std::free(out);
    return bytes;
}

} // namespace jpegfiles
