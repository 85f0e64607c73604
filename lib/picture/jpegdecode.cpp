// libjpeg reports errors by calling back, and that callback must not return: it longjmps to the
// setjmp in runGuarded(). Every frame that the jump skips is libjpeg's own or one of the plain
// functions below, which hold no object with a destructor across a libjpeg call.
#include "jpegdecode.h"

#include <QtGlobal>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio> // jpeglib.h needs FILE and size_t declared first

#include <jerror.h>
#include <jpeglib.h>

namespace orv {
namespace {

// A camera picture of 4 MB is read in 64 reads (Qt's reader reads 4 KB at a time).
constexpr qint64 kInputBlock = 64 * 1024;
// Rows handed to libjpeg in one call.
constexpr JDIMENSION kRowsPerCall = 16;

// QImage::Format_RGB32 is 0xffRRGGBB in a 32-bit word: B, G, R, 0xff in memory on a
// little-endian machine. The alpha forms have libjpeg write the 0xff; the X forms leave that
// byte undefined, which a picture of that format may not have.
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
constexpr J_COLOR_SPACE kRgb32Layout = JCS_EXT_BGRA;
#else
constexpr J_COLOR_SPACE kRgb32Layout = JCS_EXT_ARGB;
#endif

struct ErrorManager : jpeg_error_mgr {
    std::jmp_buf jump;
};

struct SourceManager : jpeg_source_mgr {
    QIODevice* device;
    bool readFailed;
    JOCTET block[kInputBlock];
};

[[noreturn]] void exitOnError(j_common_ptr info) {
    std::longjmp(static_cast<ErrorManager*>(info->err)->jump, 1);
}

// libjpeg's warnings (data cut short, stray bytes) are not the user's business: the picture is
// shown as far as it could be decoded.
void ignoreMessage(j_common_ptr) {}

void startSource(j_decompress_ptr) {}
void endSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr info) {
    auto* source = static_cast<SourceManager*>(info->src);
    const qint64 got = source->device->read(reinterpret_cast<char*>(source->block), kInputBlock);
    if (got < 0) {
        source->readFailed = true;
        ERREXIT(info, JERR_FILE_READ);
    }
    if (got == 0) {
        // The file ends early: an end marker in place of the rest, after which libjpeg fills in
        // what is missing (grey where no data came), as Qt's reader does.
        static const JOCTET kEnd[] = {0xff, JPEG_EOI};
        source->next_input_byte = kEnd;
        source->bytes_in_buffer = sizeof kEnd;
        return TRUE;
    }
    source->next_input_byte = source->block;
    source->bytes_in_buffer = std::size_t(got);
    return TRUE;
}

void skipInput(j_decompress_ptr info, long count) {
    if (count <= 0)
        return;
    auto* source = static_cast<SourceManager*>(info->src);
    while (count > long(source->bytes_in_buffer)) {
        count -= long(source->bytes_in_buffer);
        fillInput(info);
    }
    source->next_input_byte += count;
    source->bytes_in_buffer -= std::size_t(count);
}

// Runs `work` on `info`; false when libjpeg reported an error during it.
bool runGuarded(jpeg_decompress_struct* info, void (*work)(jpeg_decompress_struct*, void*),
                void* context) {
    if (setjmp(static_cast<ErrorManager*>(info->err)->jump))
        return false;
    work(info, context);
    return true;
}

void readHeaderOf(jpeg_decompress_struct* info, void*) {
    jpeg_read_header(info, TRUE);
}

bool isColour(const jpeg_decompress_struct& info) {
    return info.num_components == 3 &&
           (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB);
}

// The settings of Qt's reader at its default quality, so that the pixels are the same.
void prepareOutput(jpeg_decompress_struct* info, void*) {
    info->out_color_space = kRgb32Layout;
    info->dct_method = JDCT_ISLOW;
    info->do_fancy_upsampling = TRUE;
    jpeg_calc_output_dimensions(info);
}

struct Rows {
    uchar* bits;
    qsizetype bytesPerLine;
};

void decodeRows(jpeg_decompress_struct* info, void* context) {
    const Rows& rows = *static_cast<const Rows*>(context);
    jpeg_start_decompress(info);
    JSAMPROW batch[kRowsPerCall];
    while (info->output_scanline < info->output_height) {
        const JDIMENSION first = info->output_scanline;
        const JDIMENSION count = std::min(kRowsPerCall, info->output_height - first);
        for (JDIMENSION k = 0; k < count; ++k)
            batch[k] = rows.bits + qsizetype(first + k) * rows.bytesPerLine;
        jpeg_read_scanlines(info, batch, count);
    }
    // Reads on to the end marker, as Qt's reader does: what follows the picture's data must
    // hold as well.
    jpeg_finish_decompress(info);
}

} // namespace

struct JpegDecoder::State {
    jpeg_decompress_struct info;
    ErrorManager errors;
    SourceManager source;
};

JpegDecoder::JpegDecoder(QIODevice& device) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.info.err = jpeg_std_error(&s.errors);
    s.errors.error_exit = exitOnError;
    s.errors.output_message = ignoreMessage;
    // Creating allocates only libjpeg's small memory manager: no error to catch.
    jpeg_create_decompress(&s.info);
    s.source.init_source = startSource;
    s.source.fill_input_buffer = fillInput;
    s.source.skip_input_data = skipInput;
    s.source.resync_to_restart = jpeg_resync_to_restart;
    s.source.term_source = endSource;
    s.source.next_input_byte = nullptr;
    s.source.bytes_in_buffer = 0;
    s.source.device = &device;
    s.source.readFailed = false;
    s.info.src = &s.source;
}

JpegDecoder::~JpegDecoder() {
    jpeg_destroy_decompress(&state_->info);
}

JpegDecoder::Outcome JpegDecoder::readHeader() {
    State& s = *state_;
    QIODevice& device = *s.source.device;
    // A file that turns out to be for another reader is read again from here, a sequential one
    // too.
    device.startTransaction();
    if (!runGuarded(&s.info, readHeaderOf, nullptr)) {
        device.commitTransaction();
        return s.source.readFailed ? Outcome::ReadFailed : Outcome::Undecodable;
    }
    if (!isColour(s.info)) {
        device.rollbackTransaction();
        return Outcome::NotColour;
    }
    device.commitTransaction();
    return runGuarded(&s.info, prepareOutput, nullptr) ? Outcome::Done : Outcome::Undecodable;
}

QSize JpegDecoder::size() const {
    return QSize(int(state_->info.output_width), int(state_->info.output_height));
}

JpegDecoder::Outcome JpegDecoder::readPixels(uchar* bits, qsizetype bytesPerLine) {
    State& s = *state_;
    Rows rows{bits, bytesPerLine};
    if (runGuarded(&s.info, decodeRows, &rows))
        return Outcome::Done;
    return s.source.readFailed ? Outcome::ReadFailed : Outcome::Undecodable;
}

} // namespace orv
