#pragma once

#include <QtGlobal>

namespace orv {

// The number of bytes that the zlib stream in `data` inflates to, counted without producing
// them: a stream that expands a thousandfold costs one step per code, not per byte. Counting
// stops at the end of the stream, at the first fault in it (where an inflater stops too), or
// as soon as the count passes `cap`; the result is then the count so far, so a caller compares
// it with the cap.
qint64 inflatedSize(const char* data, qint64 size, qint64 cap);

} // namespace orv
