#pragma once

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QString>
#include <QWidget>

// A picture control that shows one picture scaled to the largest size that fits with its
// aspect ratio kept, centred, nearest-neighbour. It holds the picture only at the size it is
// shown, fitted by the decoder, with the file's bytes to fit it again from: a resize asks for
// a new fit (refitWanted) and draws the one it has stretched until that comes.
class PictureView : public QWidget {
    Q_OBJECT

public:
    explicit PictureView(QWidget* parent = nullptr);

    // Shows a picture of `size`, given fitted (`fitted`, for this view's size or another), with
    // what it is fitted again from: the file `path` and its `bytes`, as orv::FittedPicture.
    void showPicture(const QImage& fitted, QSize size, const QByteArray& bytes,
                     const QString& path);
    // The same picture fitted once more, for the view's size when it was asked.
    void showRefit(const QImage& fitted);

    bool hasPicture() const { return !size_.isEmpty(); }
    QSize pictureSize() const { return size_; }
    const QByteArray& keptBytes() const { return bytes_; }
    const QString& picturePath() const { return path_; }
    // Where the picture is drawn, in this widget's coordinates; empty when nothing is.
    QRect pictureRect() const { return rect_; }
    const QImage& scaledPicture() const { return scaled_; }
    // Whether the fit held is the one for the view's size, not a stretched one.
    bool fitCurrent() const { return rect_.isEmpty() || scaled_.size() == rect_.size(); }

signals:
    // The view's size has changed the fit's: the picture wants fitting again.
    void refitWanted();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void place();

    QImage scaled_;
    QSize size_;
    QByteArray bytes_;
    QString path_;
    QRect rect_;
};
