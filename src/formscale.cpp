/*
 * Derives one scale factor per run and applies it to a window and its descendants in place, so a
 * second scaleForm call would scale the same window again.
 */
#include "formscale.h"

#include "dpi.h"

#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>

double formScaleFactor() {
    // Fixed by the first call, so the application object must exist by then; without a screen the
    // design DPI is used for good.
    static const double factor = [] {
        const QScreen* screen = QGuiApplication::primaryScreen();
        return orv::scaleFactorFor(screen ? screen->logicalDotsPerInch() : orv::kDesignDpi);
    }();
    return factor;
}

namespace {

bool placedByLayout(const QWidget* w) {
    const QWidget* parent = w->parentWidget();
    return parent && parent->layout() && parent->layout()->indexOf(w) >= 0;
}

} // namespace

void scaleForm(QWidget* form, int left, int top, double factor) {
    const auto s = [factor](int v) { return orv::scalePixels(v, factor); };
    for (QWidget* w : form->findChildren<QWidget*>()) {
        // A layout would overwrite geometry set here.
        if (w->isWindow() || placedByLayout(w))
            continue;
        const QRect g = w->geometry();
        w->setGeometry(s(g.x()), s(g.y()), s(g.width()), s(g.height()));
    }
    form->setGeometry(left, top, s(form->width()), s(form->height()));
}
