#pragma once

// A picture of noise, so that it does not compress: its file is about as large as its pixels,
// and any two differ from their first bytes on.
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QRandomGenerator>

namespace testsupport {

// `side` x `side` pixels drawn from `seed`, saved in `format`.
inline QByteArray noisePicture(int side, quint32 seed, const char* format) {
    QImage image(side, side, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            image.setPixel(x, y, random.generate() | 0xff000000u);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

} // namespace testsupport
