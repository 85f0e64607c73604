// Qt's PNG reader gives libpng a warning handler but no error handler, so libpng's default one
// writes "libpng error: ..." straight to standard error, once or twice for every PNG it refuses,
// and the program's own line says it again. The program stands between Qt's reader and libpng's
// png_set_error_fn (readermessages_libpng_*.cpp: the way differs by how libpng is linked) and
// hands libpng an error handler that collects the message like any reader's before ending the
// decode as libpng's own does.
#include "readermessages_libpng.h"

#include "readermessages.h"

#include <atomic>
#include <cstdio>

namespace orv {
namespace {

std::atomic<bool> collecting{false};

// The jump back into Qt's reader skips every destructor on the way: the message's strings
// are gone before it.
void pngError(png_structp png, png_const_charp message) {
    {
        const QString text =
            QStringLiteral("libpng error: %1").arg(QString::fromLocal8Bit(message));
        if (!ReaderMessages::collect(text, true))
            std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    }
    png_longjmp(png, 1);
}

} // namespace

void startCollectingLibpngErrors() {
    collecting = true;
}

png_error_ptr libpngErrorHandler(png_error_ptr given) {
    // Only a null error handler (libpng's default, which writes to standard error) is
    // replaced: a caller that brings its own keeps it.
    return given || !collecting ? given : pngError;
}

} // namespace orv
