#pragma once

#include "picturedecoder.h"

#include <QDateTime>
#include <QImage>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>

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

    // Starts loading the picture at `path` on the decoder's thread, fitted to the picture
    // control's size, and returns at once; the picture is shown when it is decoded. A picture that
    // cannot be loaded leaves the shown one as it was and is reported through the error report. A
    // newer load replaces an older one that has not finished: only the newest is shown or reported.
    void loadPicture(const QString& path);
    // Starts decoding the picture at `path` ahead of the rotation that will load it, while the
    // windows come up: that rotation's loadPicture takes the decode over when it loads the
    // same file unchanged and no other load came between; until then nothing of it is shown
    // or told, and any other load drops it.
    void loadAhead(const QString& path);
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
    // Has the shown picture fitted again to the picture control's size, once no load is
    // under way (a load's picture is fitted again when it comes, if the size has changed).
    void refitShown();

    std::unique_ptr<Ui::TDisplayF1> ui;
    std::unique_ptr<orv::PictureDecoder> decoder_;
    std::uint64_t requested_ = 0; // the newest load's number
    std::uint64_t settled_ = 0;   // the last one that was shown or reported
    std::uint64_t refitting_ = 0; // the newest refit's number
    struct Ahead {
        std::uint64_t request = 0;
        QString path;
        qint64 size = -1;
        QDateTime modified;
        bool taken = false; // by its rotation
        std::optional<orv::PictureDecoder::Result> result;
    };
    std::optional<Ahead> ahead_;
    bool stayOnTop_ = false;
};

extern TDisplayF1* DisplayF1;
