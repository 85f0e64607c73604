#include "displayu1.h"

#include "errorreport.h"
#include "formscale.h"
#include "picturedecoder.h"
#include "pictureview.h"
#include "ui_displayu1.h"

#include <QWindow>

#include <cstdio>

TDisplayF1* DisplayF1 = nullptr;

namespace {
// Where the window opens; the .ui form holds its client size.
constexpr int kFormLeft = 200;
constexpr int kFormTop = 88;
} // namespace

TDisplayF1::TDisplayF1(QWidget* parent)
    : QWidget(parent), ui(new Ui::TDisplayF1),
      decoder_(std::make_unique<orv::PictureDecoder>([this] { postWakeUp(); })) {
    ui->setupUi(this);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, p.color(QPalette::Button));
    setPalette(p);
    // Closing this window only hides it; the program ends with the control window.
    setAttribute(Qt::WA_QuitOnClose, false);
    scaleForm(this, kFormLeft, kFormTop, formScaleFactor());
    // The wake-up's connection is made here, on this thread, so the decoder's thread only emits:
    // the queued call it posts is allocated inside Qt, and nothing of this program's crosses
    // threads but the picture, under the decoder's lock, where ThreadSanitizer follows it. (A
    // queued invokeMethod() would build its call object on the decoder's thread, in code
    // compiled into this program, and hand it over by Qt's event queue, whose locks it cannot
    // see.) The decoder calls back only after a load was asked for, so after this connection.
    connect(this, &TDisplayF1::decoded, this, &TDisplayF1::takeDecoded, Qt::QueuedConnection);
}

TDisplayF1::~TDisplayF1() {
    // First, so that no wake-up is posted to a window that is being destroyed. A decode under
    // way stops at its next read of the file.
    decoder_.reset();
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

bool TDisplayF1::stopDecodingForQuit() {
    return decoder_->stop();
}

void TDisplayF1::postWakeUp() {
    // Called on the decoder's thread: the queued call carries nothing across but the wake-up;
    // the picture itself is handed over inside the decoder's take(), under its lock. A call
    // still queued when this window goes is dropped with it.
    emit decoded(QPrivateSignal());
}

void TDisplayF1::loadPicture(const QString& path) {
    requested_ = decoder_->request(path);
}

void TDisplayF1::takeDecoded() {
    std::optional<orv::PictureDecoder::Result> result = decoder_->take();
    if (!result)
        return;
    // A load that failed is reported in the box, overtaken by a newer rotation or not: the
    // file is in the supply folder and fails each time it comes up, and a decoder slower than
    // the rotations would otherwise fail unseen at every one. A load abandoned for a newer one
    // never gets here (its error says nothing sure about the file), and the load after an
    // abandoned one is always finished. While a box is open, further errors go to standard
    // error. The error of a failed load that a newer result replaced comes with that result,
    // and is told after it.
    const QString overtakenError = std::move(result->overtakenError);
    [&] {
        const bool superseded = result->request != requested_;
        if (!superseded)
            settled_ = result->request;
        if (result->picture.isNull() && !result->error.isEmpty()) {
            if (!superseded)
                emit loadSettled(false);
            reportError(result->error);
            return;
        }
        // An older picture is shown only when it was overdue (the decoder is slower than the
        // rotations come, and would otherwise show nothing); else the newer one is on its way.
        if (superseded && !result->overdue)
            return;
        runHandler([&] {
            // The old picture leaves with `result`, and its memory goes back for the next
            // decode.
            ui->imgDisplay->swapPicture(result->picture);
        });
        if (!superseded)
            emit loadSettled(true);
    }();
    if (!overtakenError.isEmpty())
        reportError(overtakenError);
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
