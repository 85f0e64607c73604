#pragma once

#include <QImage>
#include <QRect>
#include <QWidget>

// A picture control that shows one picture scaled to the largest size that fits with its
// aspect ratio kept, centred, nearest-neighbour. The scaled copy is made once per change of
// picture or size, so a repaint only copies pixels.
class PictureView : public QWidget {
    Q_OBJECT

public:
    explicit PictureView(QWidget* parent = nullptr);

    // Shows `picture` in place of the current one; the old picture is handed back through
    // `picture` so its buffer can be reused for the next load.
    void swapPicture(QImage& picture);

    const QImage& picture() const { return picture_; }
    // Where the picture is drawn, in this widget's coordinates; empty when nothing is.
    QRect pictureRect() const { return rect_; }
    const QImage& scaledPicture() const { return scaled_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refit(bool pictureChanged);

    QImage picture_;
    QImage scaled_;
    QRect rect_;
};
