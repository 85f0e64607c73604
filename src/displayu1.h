#pragma once

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <memory>

namespace Ui {
class TDisplayF1;
}
namespace orv {
class PictureDecoder;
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

    // Starts loading the picture at `path` on the decoder's thread and returns at once; the
    // picture is shown when it is decoded. A picture that cannot be loaded leaves the shown one
    // as it was and is reported through the error report. A newer load replaces an older one
    // that has not finished: only the newest is shown or reported.
    void loadPicture(const QString& path);
    // Whether the picture last asked for has settled: shown, or refused and reported. It
    // settles in the event loop, which emits loadSettled then.
    bool pictureSettled() const { return settled_ == requested_; }

    // Always-on-top or normal stacking, applied in place: the window is not moved, resized,
    // shown or activated. Before the first showing the choice is kept for it.
    void setStayOnTop(bool on);
    bool stayOnTop() const { return stayOnTop_; }

    PictureView* imgDisplay() const;
    const orv::PictureDecoder& decoder() const { return *decoder_; }
    // For the program's end: no load is taken up from now on, and the answer is whether
    // quitting must not wait for this window's destruction, because a decode is under way that
    // may take seconds to stop. Otherwise the destruction is immediate. One step, so no load
    // can start between the answer and the stop.
    [[nodiscard]] bool stopDecodingForQuit();

signals:
    // The newest load has finished: its picture is shown, or its error is about to be
    // reported.
    void loadSettled(bool shown);
    // The decoder has something to be taken; emitted on its thread, delivered queued.
    void decoded(QPrivateSignal);

private:
    // The decoder's call when a load has finished, on its thread.
    void postWakeUp();
    // Runs on this window's thread when the decoder has finished a load.
    void takeDecoded();

    std::unique_ptr<Ui::TDisplayF1> ui;
    std::unique_ptr<orv::PictureDecoder> decoder_;
    std::uint64_t requested_ = 0; // the newest load's number
    std::uint64_t settled_ = 0;   // the last one that was shown or reported
    bool stayOnTop_ = false;
};

extern TDisplayF1* DisplayF1;
