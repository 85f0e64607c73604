#pragma once

#include <QIODevice>
#include <QSize>

#include <memory>

namespace orv {

// A JPEG of three colour components (YCbCr or RGB: every camera's) decoded with libjpeg
// straight into QImage::Format_RGB32's memory layout. Qt's own reader has libjpeg write
// 3-byte rows and converts each into the 4-byte picture, a pass over every pixel that took a
// tenth of a camera picture's load; libjpeg-turbo writes the 4-byte pixels itself.
//
// The data is read from the device in blocks. A file that ends early is decoded as far as it
// goes and the rest is filled in grey, as Qt's reader does; a read that fails (a read error,
// or a decode that is no longer wanted) ends the decode at once.
class JpegDecoder {
public:
    enum class Outcome {
        Done,
        // Not three colour components (grey, CMYK, YCCK): the device is back where it was,
        // for another reader.
        NotColour,
        Undecodable,
        ReadFailed,
    };

    explicit JpegDecoder(QIODevice& device);
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // Reads the header, from where the device is.
    Outcome readHeader();
    // The picture's size, once readHeader() is Done.
    QSize size() const;
    // Decodes the picture into `bits`: size() rows, `bytesPerLine` apart, of 4 bytes a pixel.
    Outcome readPixels(uchar* bits, qsizetype bytesPerLine);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace orv
