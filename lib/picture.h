#pragma once

#include <QImage>
#include <QString>

#include <stdexcept>
#include <string>

namespace orv {

// A picture that could not be loaded; what() is the message the user is shown.
class PictureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Loads the picture file at `path` into `into`. The format is chosen by the file name's
// extension, without regard to case; a name without an extension is identified by its first
// bytes. A file of length 0 with a known extension gives a null (empty) picture. Throws
// PictureError with the user's message on any failure; `into` is then left in an unspecified
// state, so a caller that shows a picture loads into a spare one and swaps on success.
void loadPicture(const QString& path, QImage& into);

} // namespace orv
