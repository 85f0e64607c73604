#include "dpi.h"

#include <cmath>

namespace orv {

int scalePixels(int v, double factor) {
    const double x = v * factor;
    const double down = std::floor(x);
    const double frac = x - down;
    double r = down;
    if (frac > 0.5 || (frac == 0.5 && std::fmod(down, 2.0) != 0.0))
        r = down + 1.0;
    return static_cast<int>(r);
}

} // namespace orv
