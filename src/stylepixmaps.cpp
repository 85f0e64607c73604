#include "stylepixmaps.h"

#include "picture.h"

#include <QApplication>
#include <QFileInfo>
#include <QImage>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyle>

#include <cstddef>

namespace {

// QPixmap::load's cache key for a file: the file's absolute name, its time of last change in
// seconds, its size and the pixmap's kind (0 for a pixmap), each number as the hexadecimal
// digits of its bytes, lowest byte first and lowest digit first.
template <class T> QString hexDigits(T value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    QString text;
    const auto* byte = reinterpret_cast<const unsigned char*>(&value);
    for (std::size_t i = 0; i < sizeof value; ++i) {
        text += QLatin1Char(kDigits[byte[i] & 0xf]);
        text += QLatin1Char(kDigits[byte[i] >> 4]);
    }
    return text;
}

QString pixmapCacheKey(const QFileInfo& file) {
    return QStringLiteral("qt_pixmap") + file.absoluteFilePath() +
           hexDigits(uint(file.lastModified().toSecsSinceEpoch())) +
           hexDigits(quint64(file.size())) + hexDigits(uint(0));
}

} // namespace

void preloadStylePixmaps() {
    // Fusion (the style of the offscreen platform and of desktops without a style of their own)
    // draws every group box frame from a small PNG of Qt's, through QPixmap. Told only a file
    // name, QPixmap's reader first asks every image plugin whether it reads PNG, and so loads
    // them all with their libraries (libtiff, libwebp, lcms2, libmng...): about a third of the
    // time to the first painted windows. Read here by the program's own loader, which takes
    // the one reader that the name's extension gives, and left in the pixmap cache where
    // QPixmap::load looks first, the frame costs a few microseconds. If the key ever differs
    // from Qt's, or the frame cannot be read, the style loads the frame itself, as it did:
    // slower, never wrong.
    if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0)
        return;
    const QFileInfo frame(
        QStringLiteral(":/qt-project.org/styles/commonstyle/images/fusion_groupbox.png"));
    QImage picture;
    try {
        orv::loadPicture(frame.filePath(), picture);
    } catch (const orv::PictureError&) {
        return;
    }
    if (!picture.isNull())
        QPixmapCache::insert(pixmapCacheKey(frame), QPixmap::fromImage(picture));
}
