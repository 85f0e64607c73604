// The static Qt for Windows links its own libpng into the program: the linker sends every call
// of png_set_error_fn here (--wrap, set where the picture library is linked), and this calls
// libpng's.
#include "readermessages_libpng.h"

#include "readermessages.h"

void orv::collectLibpngErrors() {
    startCollectingLibpngErrors();
}

extern "C" void __real_png_set_error_fn(png_structrp, png_voidp, png_error_ptr, png_error_ptr);

extern "C" void __wrap_png_set_error_fn(png_structrp png, png_voidp errorData, png_error_ptr error,
                                        png_error_ptr warning) {
    __real_png_set_error_fn(png, errorData, orv::libpngErrorHandler(error), warning);
}
