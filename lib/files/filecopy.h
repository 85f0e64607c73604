#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orv {

// Size of the blocks in which copyOver moves the data.
inline constexpr std::size_t kCopyBlockSize = 4096;

// How often copyOver tries to open the source, and how long it waits after each failed try.
inline constexpr int kSourceOpenAttempts = 3;
inline constexpr int kSourceOpenWaitMs = 10;

// The largest source that is copied. The loader decodes no picture of more than 1 GiB, and no
// format it reads stores a pixel in more bytes than the decoded picture holds it (an ASCII PNM
// aside), so a larger file is no picture this program would show; 16 MiB more leave room for
// headers, colour profiles and other metadata. A larger file is refused before anything of it
// is written: a movie or a disk image dropped in the supply never fills the web server's disk.
inline constexpr std::uint64_t kMaxSourceBytes = (std::uint64_t{1} << 30) + (16u << 20);

// A source changed less than kSettleSeconds ago may still be being written (a camera, an
// upload): it is looked at again kSettleCheckMs later, and refused when its size or times have
// changed meanwhile. A finished file is copied at once after that short look.
inline constexpr double kSettleSeconds = 2.0;
inline constexpr int kSettleCheckMs = 50;

// Copies the file `source` over the file `target`, byte for byte, and tells whether it worked.
//
// The source is only ever read. The target is replaced as a whole: the data goes to a new
// file in the target's folder that is then renamed over the target, so a reader of the target
// (the web server) sees the old picture or the new one, never a partial file. The target's
// folder is never created. Fails, leaving the target as it was, when the source cannot be
// opened after kSourceOpenAttempts tries, when it is larger than kMaxSourceBytes or still being
// written (see kSettleSeconds), when the target's folder is missing, when the existing target is
// read-only, held by another program (where the platform has such locks; on Windows for longer than
// the brief waits for a virus scanner's hold to pass), or is the source itself reached through any
// path, and when the source changed while it was read (another program still writing it). Never
// throws.
//
// On failure, `whyNot` (when given) receives one line that names the failed step, the absolute
// path concerned and the system's error text, such as "cannot open the source
// /home/u/QuotesSupply/x.jpg: No such file or directory". The same cause always gives the same
// line, so a caller can report a reason once and again only when it changes. Left untouched on
// success.
bool copyOver(const std::string& source, const std::string& target,
              std::string* whyNot = nullptr) noexcept;

// Removes from the folder of `target` the new files that copies over `target` made and left
// behind when their process ended before renaming them (a crash, a kill, a power cut): those
// of the copy's own naming that no running copy still writes. Every other file is left alone.
// copyOver calls it after a failed copy; the program calls it at start-up. Returns how many it
// removed. Never throws.
int removeStaleTemporaries(const std::string& target) noexcept;

} // namespace orv
