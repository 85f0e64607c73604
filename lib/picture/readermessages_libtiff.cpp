// libtiff is a library of its own here, whose warnings and errors go straight to standard
// error unless the program sets its handlers; Qt's TIFF reader sets none.
#include "readermessages.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>

namespace orv {
namespace {

void tiffMessage(bool error, const char* module, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    const QString message = module && *module ? QStringLiteral("%1: %2").arg(module, text)
                                              : QString::fromLocal8Bit(text);
    if (!ReaderMessages::collect(message, error))
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

void tiffWarning(const char* module, const char* format, va_list arguments) {
    tiffMessage(false, module, format, arguments);
}

void tiffError(const char* module, const char* format, va_list arguments) {
    tiffMessage(true, module, format, arguments);
}

} // namespace

void installLibraryMessageHandlers() {
    TIFFSetWarningHandler(tiffWarning);
    TIFFSetErrorHandler(tiffError);
    collectLibpngErrors();
}

} // namespace orv
