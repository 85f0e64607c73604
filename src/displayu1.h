#pragma once

#include <QImage>
#include <QWidget>

#include <memory>

namespace Ui {
class TDisplayF1;
}
class PictureView;

// The display window: shows the picture of the last successful rotation, fitted to its client
// area. It has no handlers of its own; the control window shows it, gives it pictures and sets
// its stacking.
class TDisplayF1 : public QWidget {
    Q_OBJECT

public:
    explicit TDisplayF1(QWidget* parent = nullptr);
    ~TDisplayF1() override;

    // Shows, raises and activates the window when it is hidden; does nothing when it is already
    // visible, even minimised or covered.
    void makeVisible();

    // Loads the picture at `path` and shows it. Throws orv::PictureError, leaving the shown
    // picture as it was, when the file cannot be loaded.
    void loadPicture(const QString& path);

    // Always-on-top or normal stacking, applied in place: the window is not moved, resized,
    // shown or activated. Before the first showing the choice is kept for it.
    void setStayOnTop(bool on);
    bool stayOnTop() const { return stayOnTop_; }

    PictureView* imgDisplay() const;

private:
    std::unique_ptr<Ui::TDisplayF1> ui;
    // The next load decodes into this buffer, so a failed load leaves the shown picture intact
    // and a successful one reuses the previous picture's memory.
    QImage spare_;
    bool stayOnTop_ = false;
};

extern TDisplayF1* DisplayF1;
