#pragma once

// A picture of noise, so that it does not compress: its file is about as large as its pixels,
// and any two differ from their first bytes on.
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QRandomGenerator>

namespace testsupport {

// A w x h picture whose pixels, rows first, take their colours from the low 24 bits of
// next(), saved in `format`.
template <typename Next>
inline QByteArray noisePicture(int w, int h, const char* format, Next next) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = 0xff000000u | (next() & 0xffffffu);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// `side` x `side` pixels drawn from `seed`, saved in `format`.
inline QByteArray noisePicture(int side, quint32 seed, const char* format) {
    QRandomGenerator random(seed);
    return noisePicture(side, side, format, [&random] { return random.generate(); });
}

} // namespace testsupport
