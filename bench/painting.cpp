// The display window's repaint of a large picture fitted into it, against a widget that
// draws the same picture scaled beforehand.
#include "cases.h"
#include "measure.h"
#include "pictureview.h"
#include "prescaled.h"
#include "program.h"

#include <vector>

namespace bench {

Outcome repaint(const Inputs& in) {
    Program program(in.one(), in.target());
    program.offer({in.picture("big.jpg")});
    program.rotate();
    PictureView* view = program.display->imgDisplay();
    if (view->size() != QSize(600, 477) || view->picture().size() != QSize(4000, 3000))
        die("the display window does not show the 4000 x 3000 picture in 600 x 477");

    Prescaled bare(view->picture().scaled(600, 477, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    bare.setAttribute(Qt::WA_ShowWithoutActivating);
    bare.resize(600, 477);
    bare.show();
    settle();
    PaintCount viewPaints(view), barePaints(&bare);

    constexpr int kPaints = 200;
    auto repaints = [](QWidget& window, const PaintCount& paints) {
        const int before = paints.count;
        const double start = processCpuMs();
        for (int i = 0; i < kPaints; ++i)
            window.repaint();
        const double used = processCpuMs() - start;
        if (paints.count < before + kPaints)
            die("a repaint did not paint");
        return used * 1000 / kPaints;
    };
    std::vector<double> ours, reference;
    interleave(
        runs(), 1, [&] { return repaints(*program.display, viewPaints); },
        [&] { return repaints(bare, barePaints); }, ours, reference);
    return medians(ours, reference);
}

} // namespace bench
