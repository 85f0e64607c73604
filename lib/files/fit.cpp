#include "fit.h"

#include <cstdint>

namespace orv {

FitRect fitRect(int cw, int ch, int pw, int ph) {
    if (pw <= 0 || ph <= 0 || cw <= 0 || ch <= 0)
        return {};
    // 64-bit products: a 100-megapixel picture times a wide window passes 2^31.
    std::int64_t w = cw;
    std::int64_t h = std::int64_t{ph} * w / pw;
    if (h > ch) {
        h = ch;
        w = std::int64_t{pw} * h / ph;
    }
    return {static_cast<int>((cw - w) / 2), static_cast<int>((ch - h) / 2), static_cast<int>(w),
            static_cast<int>(h)};
}

} // namespace orv
