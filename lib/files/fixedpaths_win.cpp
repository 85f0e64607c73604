#include "fixedpaths.h"

namespace orv {

const char* const kSupplyFolder = "QuotesSupply\\";
const char* const kTargetFolder = "C:\\wamp64\\www\\images\\";

} // namespace orv
