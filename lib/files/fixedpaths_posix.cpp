#include "fixedpaths.h"

namespace orv {

// Debian's web server serves /var/www/html.
const char* const kSupplyFolder = "QuotesSupply/";
const char* const kTargetFolder = "/var/www/html/images/";

} // namespace orv
