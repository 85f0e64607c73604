#include "displayu1.h"

#include "formscale.h"
#include "picture.h"
#include "pictureview.h"
#include "ui_displayu1.h"

#include <QWindow>

TDisplayF1* DisplayF1 = nullptr;

namespace {
// Where the window opens; the .ui form holds its client size.
constexpr int kFormLeft = 200;
constexpr int kFormTop = 88;
} // namespace

TDisplayF1::TDisplayF1(QWidget* parent) : QWidget(parent), ui(new Ui::TDisplayF1) {
    ui->setupUi(this);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, p.color(QPalette::Button));
    setPalette(p);
    // Closing this window only hides it; the program ends with the control window.
    setAttribute(Qt::WA_QuitOnClose, false);
    scaleForm(this, kFormLeft, kFormTop, formScaleFactor());
}

TDisplayF1::~TDisplayF1() {
    if (DisplayF1 == this)
        DisplayF1 = nullptr;
}

PictureView* TDisplayF1::imgDisplay() const {
    return ui->imgDisplay;
}

void TDisplayF1::makeVisible() {
    if (!isHidden())
        return;
    show();
    raise();
    activateWindow();
}

void TDisplayF1::loadPicture(const QString& path) {
    orv::loadPicture(path, spare_);
    ui->imgDisplay->swapPicture(spare_);
}

void TDisplayF1::setStayOnTop(bool on) {
    if (on == stayOnTop_)
        return;
    stayOnTop_ = on;
    // Closing the window destroys its native window, and showing it again creates a new one
    // from the widget's flags (as does the first showing): they must carry the choice too.
    // overrideWindowFlags records it without recreating the window; setWindowFlag would
    // recreate, show and activate it.
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, on);
    overrideWindowFlags(flags);
    // Toggles the window manager's "above" state on the same native window.
    if (QWindow* window = windowHandle())
        window->setFlag(Qt::WindowStaysOnTopHint, on);
}
