#pragma once

namespace orv {

struct FitRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const FitRect&, const FitRect&) = default;
};

// The largest rectangle with the picture's aspect ratio that fits a cw x ch area, the width
// tried first, centred with any odd spare pixel to the right or at the bottom. Small pictures
// are enlarged, large ones reduced. An empty picture gives an empty rectangle.
FitRect fitRect(int cw, int ch, int pw, int ph);

} // namespace orv
