#include "fixedpaths.h"

namespace orv {

// Debian's web server serves /var/www/html.
const char* const kSupplyFolder = "QuotesSupply/";
const char* const kTargetFolder = "/var/www/html/images/";

const char kPathDelimiter = '/';

bool isPathDelimiter(char32_t c) {
    return c == U'/';
}

} // namespace orv
