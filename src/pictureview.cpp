/*
 * Swaps and resizes both go through refit, which settles the rectangle and scaled copy that
 * paintEvent draws.
 */
#include "pictureview.h"

#include "fit.h"

#include <QPainter>

// Not opaque: the window's background shows around the picture.
PictureView::PictureView(QWidget* parent) : QWidget(parent) {}

void PictureView::swapPicture(QImage& picture) {
    picture_.swap(picture);
    // Forces a rescale: a new picture of equal fitted size would otherwise keep the old pixels.
    refit(true);
    update();
}

void PictureView::resizeEvent(QResizeEvent*) {
    refit(false);
}

void PictureView::refit(bool pictureChanged) {
    const orv::FitRect r = orv::fitRect(width(), height(), picture_.width(), picture_.height());
    rect_ = QRect(r.x, r.y, r.width, r.height);
    if (rect_.isEmpty()) {
        scaled_ = QImage();
        return;
    }
    // A 200x100 picture stays 400x200 when the widget grows from 400x300 to 400x360; only rect_
    // moves.
    if (!pictureChanged && scaled_.size() == rect_.size())
        return;
    scaled_ = picture_.scaled(rect_.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

void PictureView::paintEvent(QPaintEvent*) {
    if (scaled_.isNull())
        return;
    QPainter painter(this);
    painter.drawImage(rect_.topLeft(), scaled_);
}
