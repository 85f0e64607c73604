#pragma once

namespace orv {

// Layouts are drawn at 96 pixels per inch.
inline constexpr double kDesignDpi = 96.0;

// The factor by which layouts grow on a screen of `dpi` logical dots per inch.
inline double scaleFactorFor(double dpi) {
    return dpi > 0 ? dpi / kDesignDpi : 1.0;
}

// v * factor rounded to the nearest whole pixel, halves to the even neighbour
// (763.5 -> 764, 544.5 -> 544).
int scalePixels(int v, double factor);

} // namespace orv
