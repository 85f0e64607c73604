// Picture loading. The format comes from the file name and nothing else: Qt's own guessing
// would open "pic.png" for a missing "pic" and show a PNG named .jpg, both of which users
// must be told about instead.
#include "picture.h"

#include "jpegdecode.h"
#include "picturecheck.h"
#include "picturelimits.h"
#include "picturememory.h"
#include "readermessages.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <array>
#include <string_view>
#include <utility>

namespace orv {
namespace {

using namespace std::string_view_literals;

constexpr const char* kWrongImageFormat = "Wrong image format";
constexpr const char* kNotAnIcon = "Stream is not an Icon type";
constexpr const char* kNotAnIcns = "Stream is not an ICNS type";
constexpr const char* kJpegError = "JPEG error";

enum class OwnDecode { Done, LeftToQt, Undecodable, Unreadable };

// A decoder of the loader's own, tried before Qt's reader; LeftToQt with the device where it
// was when the file is not one it decodes.
using OwnDecoder = OwnDecode (*)(QIODevice& device, QImage& into, PictureMemory* memory);

OwnDecode decodeJpegDirectly(QIODevice& device, QImage& into, PictureMemory* memory);

struct Format {
    std::array<std::string_view, 4> extensions;
    const char* reader; // Qt's name for the decoder
    // Tells the format by its first bytes; null for icons, which are never told by content.
    bool (*matches)(std::string_view head);
    // Walks the file's structure for what it costs beyond its pixels; null where the reader's
    // header tells all.
    StructureCheck check;
    // What the user is told when the decoder refuses the file: `undecodable` when the file
    // starts like the format, `wrongContent` when it is something else altogether.
    const char* wrongContent;
    const char* undecodable;
    // Null where Qt's reader decodes every file of the format.
    OwnDecoder ownDecoder;
};

// In the order in which names without an extension are tried.
constexpr Format kFormats[] = {
    {{"png"},
     "png",
     [](std::string_view h) { return h.starts_with("\x89PNG\r\n\x1a\n"sv); },
     checkPngStructure,
     kWrongImageFormat,
     kWrongImageFormat,
     nullptr},
    {{"xpm"},
     "xpm",
     [](std::string_view h) { return h.starts_with("/* XPM */"sv); },
     nullptr,
     kWrongImageFormat,
     kWrongImageFormat,
     nullptr},
    {{"bmp"},
     "bmp",
     [](std::string_view h) { return h.starts_with("BM"sv); },
     checkBmpStructure,
     kWrongImageFormat,
     kWrongImageFormat,
     nullptr},
    {{"cur"}, "cur", nullptr, checkIconStructure, kNotAnIcon, kNotAnIcon, nullptr},
    {{"ico"}, "ico", nullptr, checkIconStructure, kNotAnIcon, kNotAnIcon, nullptr},
    {{"icns"}, "icns", nullptr, checkIcnsStructure, kNotAnIcns, kNotAnIcns, nullptr},
    {{"jpeg", "jpg", "jpe", "jfif"},
     "jpeg",
     [](std::string_view h) { return h.starts_with("\xff\xd8"sv); },
     checkJpegStructure,
     kWrongImageFormat,
     kJpegError,
     decodeJpegDirectly},
    {{"tif", "tiff"},
     "tiff",
     [](std::string_view h) { return h.starts_with("II*\0"sv) || h.starts_with("MM\0*"sv); },
     checkTiffStructure,
     kWrongImageFormat,
     kWrongImageFormat,
     nullptr},
    {{"gif"},
     "gif",
     [](std::string_view h) { return h.starts_with("GIF87a"sv) || h.starts_with("GIF89a"sv); },
     checkGifStructure,
     kWrongImageFormat,
     kWrongImageFormat,
     nullptr},
    // Qt's any-map reader takes P1 to P6 whichever of the three names it is given.
    {{"pbm", "pgm", "ppm"},
     "ppm",
     [](std::string_view h) { return h.size() >= 2 && h[0] == 'P' && h[1] >= '1' && h[1] <= '6'; },
     nullptr,
     kWrongImageFormat,
     kWrongImageFormat,
     nullptr},
};

[[noreturn]] void fail(const QString& message) {
    throw PictureError(message.toStdString());
}

// The one place where a decoder's refusal becomes the user's message.
[[noreturn]] void failDecoding(const Format& format, QImageReader::ImageReaderError error,
                               std::string_view head) {
    if (error == QImageReader::UnsupportedFormatError)
        fail(QStringLiteral("No decoder for %1 pictures is installed").arg(format.reader));
    const bool startsLikeIt = format.matches && format.matches(head);
    fail(QString::fromLatin1(startsLikeIt ? format.undecodable : format.wrongContent));
}

// The loader's own limit, for sequential files too, which the checks leave to the decoder.
// A BMP stored top down reports a negative height.
qint64 decodedBytes(QSize size) {
    return costProduct(costProduct(qAbs(qint64{size.width()}), qAbs(qint64{size.height()})), 4);
}

void checkDecodedSize(QSize size) {
    const qint64 bytes = decodedBytes(size);
    if (bytes > kMaxDecodedBytes)
        failTooLarge(size, bytes);
}

// The text after the last dot of the file's own name (a dot in a folder's name does not count),
// lower case; empty when there is none.
QString extensionOf(const QString& path) {
    const QString name = QFileInfo(path).fileName(); // no file system access
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

const Format* formatForExtension(const QString& extension) {
    for (const Format& format : kFormats)
        for (std::string_view known : format.extensions)
            if (!known.empty() && extension == QLatin1String(known.data(), known.size()))
                return &format;
    return nullptr;
}

const Format* formatForContent(std::string_view head) {
    for (const Format& format : kFormats)
        if (format.matches && format.matches(head))
            return &format;
    return nullptr;
}

// Files up to this size are read whole, then checked and decoded from memory. Checks and
// decoders read through the device in small pieces and seek back and forth (libtiff twice for
// every row); on a file each of those is a system call, so a 222-byte TIFF declaring
// 1 x 1,000,000 pixels cost 6 s of CPU from the file and 0.24 s from memory. Larger files are
// read from the file itself: a 27 MB PNG held whole would sit beside the two decoded pictures.
constexpr qint64 kDecodeFromMemoryUpTo = qint64{1} << 20;

// A device read through a flag that ends the reading when set: the decoders then stop as on a
// damaged file.
template <class Device> class Abandonable : public Device {
public:
    template <class... Args>
    explicit Abandonable(const std::atomic<bool>* abandon, Args&&... args)
        : Device(std::forward<Args>(args)...), abandon_(abandon) {}

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        if (abandon_ && abandon_->load(std::memory_order_relaxed))
            return -1;
        return Device::readData(data, maxSize);
    }

private:
    const std::atomic<bool>* abandon_;
};

void openForReading(QFile& file, const QString& path) {
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("Unable to open file \"%1\"").arg(path));
}

[[noreturn]] void failUnreadable(const QString& path) {
    fail(QStringLiteral("Unable to read file \"%1\"").arg(path));
}

// What a decoder library reads through: a failed read of the device beneath (-1) is given to it
// as the end of the data and remembered. libtiff takes -1 for a count of bytes and clears its
// strip buffer from one byte before its start (libtiff 4.5), so no library is handed one; the
// load then says the file could not be read, whatever the library made of the shortened data.
class EndAtFailedRead : public QIODevice {
public:
    explicit EndAtFailedRead(QIODevice& inner) : inner_(inner) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        if (!inner.isSequential())
            QIODevice::seek(inner.pos());
    }
    bool failed() const { return failed_; }
    bool isSequential() const override { return inner_.isSequential(); }
    qint64 size() const override { return inner_.size(); }
    qint64 bytesAvailable() const override {
        return isSequential() ? inner_.bytesAvailable() : QIODevice::bytesAvailable();
    }
    bool seek(qint64 at) override { return inner_.seek(at) && QIODevice::seek(at); }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 got = inner_.read(data, maxSize);
        if (got >= 0)
            return got;
        failed_ = true;
        return 0;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QIODevice& inner_;
    bool failed_ = false;
};

// Whether reading a file has failed; other devices say so only by returning -1.
bool readFailed(const QIODevice& device) {
    const auto* file = qobject_cast<const QFileDevice*>(&device);
    return file && file->error() == QFileDevice::ReadError;
}

// Premultiplies in place: Qt's own conversion allocates a new picture whenever the pixels are
// not its own, which would undo the decoding into kept memory.
void premultiply(QImage& picture) {
    for (int y = 0; y < picture.height(); ++y) {
        auto* pixel = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < picture.width(); ++x)
            pixel[x] = qPremultiply(pixel[x]);
    }
    picture.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
}

// A JPEG of three colour components, decoded straight into the shown format; the others (grey,
// CMYK) are left to Qt's reader.
OwnDecode decodeJpegDirectly(QIODevice& device, QImage& into, PictureMemory* memory) {
    JpegDecoder jpeg(device);
    switch (jpeg.readHeader()) {
    case JpegDecoder::Outcome::Done:
        break;
    case JpegDecoder::Outcome::NotColour:
        return OwnDecode::LeftToQt;
    case JpegDecoder::Outcome::Undecodable:
        return OwnDecode::Undecodable;
    case JpegDecoder::Outcome::ReadFailed:
        return OwnDecode::Unreadable;
    }
    const QSize size = jpeg.size();
    checkDecodedSize(size);
    constexpr QImage::Format kShown = QImage::Format_RGB32;
    if (memory)
        if (QImage laid = memory->lay(size, kShown); !laid.isNull())
            into = std::move(laid);
    // A picture of the same size is written over in place, as Qt's reader does, unless another
    // copy of it holds its pixels too.
    if (into.size() != size || into.format() != kShown || !into.isDetached())
        into = QImage(size, kShown);
    if (into.isNull())
        failTooLarge(size, decodedBytes(size)); // out of memory
    switch (jpeg.readPixels(into.bits(), into.bytesPerLine())) {
    case JpegDecoder::Outcome::Done:
        return OwnDecode::Done;
    case JpegDecoder::Outcome::ReadFailed:
        return OwnDecode::Unreadable;
    default:
        return OwnDecode::Undecodable;
    }
}

void decode(const Format& format, QIODevice& device, const QString& path, std::string_view head,
            QImage& into, PictureMemory* memory) {
    if (format.ownDecoder) {
        switch (format.ownDecoder(device, into, memory)) {
        case OwnDecode::Done:
            return;
        case OwnDecode::LeftToQt:
            break;
        case OwnDecode::Undecodable:
            failDecoding(format, QImageReader::InvalidDataError, head);
        case OwnDecode::Unreadable:
            failUnreadable(path);
        }
    }
    // The reader goes before the picture is converted: Qt's GIF reader keeps the frame it
    // handed over for the next one, and premultiplying in place would then copy the whole
    // screen (a 72-byte GIF of 773 x 13829 with a transparent colour cost 83 MB, not 43).
    {
        EndAtFailedRead source(device);
        QImageReader reader(&source, format.reader);
        reader.setAutoDetectImageFormat(false);
        reader.setAutoTransform(false); // pictures are shown as stored, whatever EXIF says
        // Qt's default limit (128 MB in Qt 6.4) would refuse large photos. Ours is checked first,
        // from the header, wherever the decoder can tell the size without decoding. Set once: the
        // limit is shared by every thread that loads.
        static const bool limitSet = [] {
            QImageReader::setAllocationLimit(int(kMaxDecodedBytes >> 20));
            return true;
        }();
        Q_UNUSED(limitSet);
        const QSize size = reader.size();
        if (size.isValid())
            checkDecodedSize(size);
        // Decoders write into `into` in place when its size and format already fit: a picture laid
        // over kept memory when the header tells both.
        if (memory && size.isValid())
            if (QImage laid = memory->lay(size, reader.imageFormat()); !laid.isNull())
                into = std::move(laid);
        const bool read = reader.read(&into);
        if (source.failed())
            failUnreadable(path);
        if (!read || into.isNull())
            failDecoding(format, reader.error(), head);
    }
    const QImage::Format paintFormat =
        into.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    if (into.format() == QImage::Format_ARGB32 &&
        paintFormat == QImage::Format_ARGB32_Premultiplied)
        premultiply(into);
    if (into.format() != paintFormat) {
        const QSize size = into.size();
        checkDecodedSize(size);
        into.convertTo(paintFormat);
        if (into.isNull())
            failTooLarge(size, decodedBytes(size)); // out of memory
    }
}

// Checks and decodes what `device` holds, the file itself or its bytes read into memory. A
// check or decoder stopped by the file's read error says so, not that the picture is damaged.
void checkAndDecode(const Format& format, QIODevice& device, const QString& path,
                    std::string_view head, QImage& into, PictureMemory* memory) {
    try {
        checkBeforeDecoding(device, format.reader, format.check, format.undecodable);
        decode(format, device, path, head, into, memory);
    } catch (const PictureError&) {
        if (readFailed(device))
            failUnreadable(path);
        throw;
    }
}

// `closeAfterReading`: the device is the loader's own file, closed once a small file is read.
void loadFrom(QIODevice& device, const QString& path, const Format* format, QImage& into,
              PictureMemory* memory, const std::atomic<bool>* abandon, bool closeAfterReading) {
    // Enough of the start of the file for every signature, and for telling a damaged file of
    // the right kind from one of another kind.
    char headBytes[16];
    const qint64 got = device.peek(headBytes, sizeof headBytes);
    if (got < 0 || readFailed(device))
        failUnreadable(path);
    const std::string_view head(headBytes, std::size_t(got));
    if (!format) {
        format = formatForContent(head);
        if (!format)
            fail(QStringLiteral("Unknown picture format"));
    }
    // A file of length 0 gives an empty picture. A file that has a size tells it by that
    // size: nothing read from a file that is not empty is a read error. A sequential file
    // tells its end only by giving nothing.
    const bool sequential = device.isSequential();
    const qint64 size = sequential ? -1 : device.size();
    if (got == 0) {
        if (!sequential && size != 0)
            failUnreadable(path);
        into = QImage();
        return;
    }
    if (sequential || size > kDecodeFromMemoryUpTo) {
        checkAndDecode(*format, device, path, head, into, memory);
        return;
    }
    // Read once, at the size seen now: a file that grows or shrinks meanwhile is checked and
    // decoded as it was read.
    QByteArray bytes(size, Qt::Uninitialized);
    const qint64 read = device.read(bytes.data(), size);
    if (read < 0 || readFailed(device))
        failUnreadable(path);
    bytes.resize(read);
    if (closeAfterReading)
        device.close();
    // Given up on while it was read: no decoder is started on what was read of it.
    if (abandon && abandon->load(std::memory_order_relaxed))
        fail(QStringLiteral("Loading abandoned"));
    Abandonable<QBuffer> buffer(abandon, &bytes);
    buffer.open(QIODevice::ReadOnly);
    checkAndDecode(*format, buffer, path, head, into, memory);
}

// The format that the name's extension gives; null for a name without one.
const Format* formatForName(const QString& path) {
    const QString extension = extensionOf(path);
    if (extension.isEmpty())
        return nullptr;
    const Format* format = formatForExtension(extension);
    if (!format)
        fail(QStringLiteral("Unknown picture extension"));
    return format;
}

} // namespace

void loadPicture(const QString& path, QImage& into, PictureMemory* memory,
                 const std::atomic<bool>* abandon) {
    const ReaderMessages messages;
    try {
        const Format* format = formatForName(path); // before the file is looked for
        Abandonable<QFile> file(abandon, path);
        openForReading(file, path);
        loadFrom(file, path, format, into, memory, abandon, true);
    } catch (const PictureError&) {
        // What a decoder said of a load given up on is about the cut, not the file.
        if (!abandon || !abandon->load(std::memory_order_relaxed))
            messages.reportFailure(path);
        throw;
    }
}

void loadPicture(QIODevice& device, const QString& path, QImage& into, PictureMemory* memory) {
    const ReaderMessages messages;
    try {
        loadFrom(device, path, formatForName(path), into, memory, nullptr, false);
    } catch (const PictureError&) {
        messages.reportFailure(path);
        throw;
    }
}

} // namespace orv
