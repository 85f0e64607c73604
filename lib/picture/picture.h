#pragma once

#include "pictureerror.h"

#include <QIODevice>
#include <QImage>
#include <QString>

#include <atomic>
#include <string>

namespace orv {

class PictureMemory;

// Loads the picture file at `path` into `into`. The format is chosen by the file name's
// extension, without regard to case; a name without an extension is identified by its first
// bytes. A file of length 0 with a known extension gives a null (empty) picture. Throws
// PictureError with the user's message on any failure; `into` is then left in an unspecified
// state, so a caller that shows a picture loads into a spare one and swaps on success.
//
// With `memory`, a picture whose size and format the decoder tells from the header is decoded
// into a block of that memory. With `abandon`, the file reads as failing once the flag is set,
// so a decode that is no longer wanted stops early; the caller, who set it, ignores the outcome.
void loadPicture(const QString& path, QImage& into, PictureMemory* memory = nullptr,
                 const std::atomic<bool>* abandon = nullptr);

// The same for a picture read from `device`, open for reading; `path` is the name that the
// format is chosen by and that messages give. A file that cannot be read, whether it fails at
// its first read or later, is refused as unreadable, never taken for an empty one.
void loadPicture(QIODevice& device, const QString& path, QImage& into,
                 PictureMemory* memory = nullptr);

} // namespace orv
