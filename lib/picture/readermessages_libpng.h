#pragma once

#include <png.h>

namespace orv {

// From now on libpngErrorHandler hands out the collecting handler. Called by each platform's
// collectLibpngErrors, which stands in the file of the platform's png_set_error_fn so that the
// linker takes that file from the library.
void startCollectingLibpngErrors();

// The error handler that libpng is given in place of `given`: the loader's collecting one where
// `given` is null (libpng's default, which writes to standard error), `given` otherwise.
png_error_ptr libpngErrorHandler(png_error_ptr given);

} // namespace orv
