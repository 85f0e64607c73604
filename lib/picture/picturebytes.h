#pragma once

// The numbers and bytes of a picture file as the format walks read them: multi-byte numbers in
// the byte order of the format, and bytes at a place in the file, all of them or none.
#include <QByteArray>
#include <QIODevice>
#include <QtGlobal>

namespace orv {

inline quint16 littleEndian16(const char* p) {
    return quint16(uchar(p[0]) | uchar(p[1]) << 8);
}

inline quint32 bigEndian32(const char* p) {
    return quint32(uchar(p[0])) << 24 | quint32(uchar(p[1])) << 16 | quint32(uchar(p[2])) << 8 |
           quint32(uchar(p[3]));
}

inline quint32 littleEndian32(const char* p) {
    return quint32(uchar(p[0])) | quint32(uchar(p[1])) << 8 | quint32(uchar(p[2])) << 16 |
           quint32(uchar(p[3])) << 24;
}

inline bool readAt(QIODevice& file, qint64 at, char* into, qint64 count) {
    return file.seek(at) && file.read(into, count) == count;
}

// `count` bytes at `at`, all of them or none; the caller has checked them against the file's
// size.
inline QByteArray bytesAt(QIODevice& file, qint64 at, qint64 count) {
    QByteArray bytes(count, Qt::Uninitialized);
    return readAt(file, at, bytes.data(), count) ? bytes : QByteArray();
}

} // namespace orv
