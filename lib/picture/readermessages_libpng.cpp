// libpng is a library of its own here. Qt's PNG reader gives it a warning handler but no error
// handler, so libpng's default one writes "libpng error: ..." straight to standard error, once
// or twice for every PNG it refuses, and the program's own line says it again. The program
// takes libpng's png_set_error_fn, which the dynamic linker binds Qt's call to, and hands
// libpng an error handler that collects the message like any reader's before ending the
// decode as libpng's own does.
#include "readermessages.h"

#include <png.h>

#include <dlfcn.h>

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

using SetErrorFn = void (*)(png_structrp, png_voidp, png_error_ptr, png_error_ptr);

SetErrorFn libpngSetErrorFn() {
    static const SetErrorFn real =
        reinterpret_cast<SetErrorFn>(dlsym(RTLD_NEXT, "png_set_error_fn"));
    return real;
}

} // namespace

void collectLibpngErrors() {
    collecting = true;
}

} // namespace orv

// Only a null error handler (libpng's default, which writes to standard error) is replaced:
// a caller that brings its own keeps it.
extern "C" void png_set_error_fn(png_structrp png, png_voidp errorData, png_error_ptr error,
                                 png_error_ptr warning) {
    const orv::SetErrorFn real = orv::libpngSetErrorFn();
    if (!real)
        return;
    real(png, errorData, error || !orv::collecting ? error : orv::pngError, warning);
}
