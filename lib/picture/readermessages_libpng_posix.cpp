// libpng is a shared library here: the program's own png_set_error_fn is found by the dynamic
// linker before libpng's, so Qt's reader calls it, and it calls libpng's.
#include "readermessages_libpng.h"

#include "readermessages.h"

#include <dlfcn.h>

namespace {

using SetErrorFn = void (*)(png_structrp, png_voidp, png_error_ptr, png_error_ptr);

SetErrorFn libpngSetErrorFn() {
    static const SetErrorFn real =
        reinterpret_cast<SetErrorFn>(dlsym(RTLD_NEXT, "png_set_error_fn"));
    return real;
}

} // namespace

void orv::collectLibpngErrors() {
    startCollectingLibpngErrors();
}

extern "C" void png_set_error_fn(png_structrp png, png_voidp errorData, png_error_ptr error,
                                 png_error_ptr warning) {
    const SetErrorFn real = libpngSetErrorFn();
    if (!real)
        return;
    real(png, errorData, orv::libpngErrorHandler(error), warning);
}
