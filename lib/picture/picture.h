#pragma once

#include "pictureerror.h"

#include <QByteArray>
#include <QIODevice>
#include <QImage>
#include <QSize>
#include <QString>

#include <atomic>
#include <string>

namespace orv {

// Loads the picture file at `path` into `into`. The format is chosen by the file name's
// extension, without regard to case; a name without an extension is identified by its first
// bytes. A file of length 0 with a known extension gives a null (empty) picture. Throws
// PictureError with the user's message on any failure; `into` is then left in an unspecified
// state, so a caller that shows a picture loads into a spare one and swaps on success.
//
// With `abandon`, the file reads as failing once the flag is set, so a decode that is no longer
// wanted stops early; the caller, who set it, ignores the outcome.
void loadPicture(const QString& path, QImage& into, const std::atomic<bool>* abandon = nullptr);

// The same for a picture read from `device`, open for reading; `path` is the name that the
// format is chosen by and that messages give. A file that cannot be read, whether it fails at
// its first read or later, is refused as unreadable, never taken for an empty one.
void loadPicture(QIODevice& device, const QString& path, QImage& into);

// A picture as it is shown: fitted to a box, with what it takes to fit it again.
struct FittedPicture {
    // The picture at the size of orv::fitRect in the box, each pixel the one that
    // QImage::scaled(Qt::FastTransformation) takes from the whole picture; null when the fit
    // is empty (or the file is), as nothing is drawn then.
    QImage picture;
    QSize size;       // the whole picture's
    QByteArray bytes; // the file as it was read, to fit again from; empty when it was not kept
};

// Loads the picture at `path` as loadPicture() does, with the same errors, but keeps only its
// fit in `box`: a JPEG of three colour components is never whole in memory, as its decoder
// keeps the rows and columns that the fit shows; other formats are decoded whole and let go
// once fitted.
void loadFitted(const QString& path, QSize box, FittedPicture& into,
                const std::atomic<bool>* abandon = nullptr);

// Fits again the picture that `bytes` holds, a FittedPicture's, read as the file `path`; with
// no bytes kept, the file is read again.
void refitPicture(const QByteArray& bytes, const QString& path, QSize box, FittedPicture& into,
                  const std::atomic<bool>* abandon = nullptr);

} // namespace orv
