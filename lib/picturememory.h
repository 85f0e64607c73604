#pragma once

#include <QImage>
#include <QSize>

#include <cstddef>
#include <memory>

namespace orv {

// Memory for decoded pictures that is kept from one picture to the next, whatever their sizes:
// a rotation then writes into pages that are already there instead of asking the system for
// 48 MB of fresh ones. A few blocks are kept; each grows to the largest picture it has held,
// and a block more than twice as large as any of the last few pictures needed is given back,
// so one huge picture is not held for the rest of the day.
//
// Thread-safe: pictures are laid on the decoder's thread and let go wherever their last copy
// is dropped.
// Called once at start-up, before any picture is loaded: makes every allocation of 1 MB or
// more its own mapping, given back to the system the moment it is freed. By default the C
// library raises that threshold to the size of the largest block freed so far, after which
// pictures come from its heap and their pages stay with the process when they are freed: a
// long run's memory then swings by tens of MB with the order of the pictures. Does nothing
// where the C library has no such setting.
void returnFreedPicturesToSystem();

class PictureMemory {
public:
    PictureMemory();
    ~PictureMemory();
    PictureMemory(const PictureMemory&) = delete;
    PictureMemory& operator=(const PictureMemory&) = delete;

    // A picture of `size` in `format` (4 bytes a pixel) laid over a kept block that no picture
    // uses; its contents are whatever the block held. The block is free again once the last
    // copy of the picture is gone (these memory objects may go first). A null picture when
    // the format is not 4 bytes a pixel, every block is in use, or memory runs out: the caller
    // then allocates as usual.
    QImage lay(QSize size, QImage::Format format);

    // What the blocks hold in all, in bytes, and how many there are.
    std::size_t heldBytes() const;
    std::size_t blockCount() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace orv
