#pragma once

#include <QIODevice>

namespace orv {

// Checks, before any decoder runs, that the bytes of `file` (the picture file, or its bytes read
// into memory) can back what the picture in it declares: no chunk or entry longer than what is left
// of the file (PNG, and PNG inside ICO, CUR and ICNS), and no picture whose decoding would cost far
// more memory than its file size can justify. `reader` is Qt's name for the decoder; `damaged` is
// the user's message for a file of that format whose structure does not hold. Throws PictureError
// on refusal; leaves the file positioned at its start.
void checkBeforeDecoding(QIODevice& file, const char* reader, const char* damaged);

// The decoded bytes that a file of `fileSize` bytes may cost: a base that any small picture
// gets, plus about the most a deflate stream can expand to per byte.
qint64 decodingBudget(qint64 fileSize);

} // namespace orv
