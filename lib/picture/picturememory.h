#pragma once

#include <QImage>
#include <QSize>

#include <cstddef>
#include <memory>

namespace orv {

// Memory for decoded pictures that is kept from one picture to the next, whatever their sizes:
// a rotation then writes into pages that are already there instead of asking the system for
// 48 MB of fresh ones. A few blocks are kept; each grows to the largest picture it has held
// (keeping the pages it has), and a block more than twice as large as any of the last few
// pictures needed is given back, so one huge picture is not held for the rest of the day.
// Fresh pages are asked for in one go before the decoder writes, not one fault per 4 KB.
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

    // Gives the memory its second block, for a picture of `size`, with its pages there, when
    // it has only one block: the shown picture keeps that one, and the next decode then writes
    // into pages that are already there instead of paying for 48 MB of fresh ones in the
    // rotation. Meant for the decoder's idle time after its first picture; does nothing once
    // there are two blocks, or for a picture of more than 32 megapixels.
    void prepareSecond(QSize size);

    // What the blocks hold in all, in bytes, and how many there are.
    std::size_t heldBytes() const;
    std::size_t blockCount() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace orv
