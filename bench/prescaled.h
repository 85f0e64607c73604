#pragma once

#include <QImage>
#include <QPainter>
#include <QWidget>

#include <utility>

namespace bench {

// What the display window's repaint and the launch are measured against: a widget that only
// draws a picture that was scaled beforehand.
class Prescaled : public QWidget {
public:
    explicit Prescaled(QImage picture) : picture_(std::move(picture)) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.drawImage(0, 0, picture_);
    }

private:
    QImage picture_;
};

} // namespace bench
