#include "fixedpaths.h"

namespace orv {

const char* const kSupplyFolder = "QuotesSupply\\";
const char* const kTargetFolder = "C:\\wamp64\\www\\images\\";

const char kPathDelimiter = '\\';

// The API takes both; paths typed by hand or copied from a URL often hold '/'.
bool isPathDelimiter(char32_t c) {
    return c == U'\\' || c == U'/';
}

} // namespace orv
