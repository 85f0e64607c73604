#include "pictureview.h"

#include "fit.h"

#include <QPainter>

// Not opaque: the window's background shows around the picture.
PictureView::PictureView(QWidget* parent) : QWidget(parent) {}

void PictureView::showPicture(const QImage& fitted, QSize size, const QByteArray& bytes,
                              const QString& path) {
    scaled_ = fitted;
    size_ = size;
    bytes_ = bytes;
    path_ = path;
    place();
    update();
}

void PictureView::showRefit(const QImage& fitted) {
    scaled_ = fitted;
    update();
}

void PictureView::resizeEvent(QResizeEvent*) {
    place();
}

void PictureView::place() {
    const orv::FitRect r = orv::fitRect(width(), height(), size_.width(), size_.height());
    rect_ = QRect(r.x, r.y, r.width, r.height);
    if (!fitCurrent())
        emit refitWanted();
}

void PictureView::paintEvent(QPaintEvent*) {
    if (scaled_.isNull() || rect_.isEmpty())
        return;
    QPainter painter(this);
    // A fit for another size, until the refit comes: stretched, never a blank window.
    if (scaled_.size() == rect_.size())
        painter.drawImage(rect_.topLeft(), scaled_);
    else
        painter.drawImage(rect_, scaled_);
}
