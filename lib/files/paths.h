#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv {

// The delimiter that the program writes between the parts of a path.
extern const char kPathDelimiter;

// Whether `c` ends a part of a path on this platform: '/', and on Windows '\' too.
bool isPathDelimiter(char32_t c);

// `folder` as given (relative stays relative), its trailing delimiters collapsed to exactly one
// kPathDelimiter: the form in which the supply scan's entries begin. "/" stays "/".
std::string withOneTrailingDelimiter(std::string_view folder);

// Where the file name of `path` begins: just after its last delimiter, 0 when it has none.
std::size_t fileNameStart(std::string_view path);

// `path` (UTF-8) made absolute against the current folder, for a message, so that every line
// about one file spells it the same way. On POSIX "." and repeated delimiters are left out and
// ".." stays, since a link before it decides where it leads; on Windows the system folds ".."
// itself, as it will when it opens the path, and '/' becomes '\'. A trailing delimiter stays.
// An empty path is shown as "", and on Windows a name that is not UTF-8 as it was given.
std::string shownAbsolute(std::string_view path);

// Whether `name` can be an entry of the file list: valid UTF-8 (so that it comes back from the
// list's text as the same bytes) and free of what the list's text takes for the end of a line
// or shows as one (CR, LF, U+2028, U+2029, and U+FDD0 and U+FDD1, which Qt's text documents
// reserve for frames). A name that fails would be read back as another name, or as two.
bool fitsOneLine(std::string_view name);

// `text` as it can be shown on one line whatever it holds: valid UTF-8 stays as it is, but
// control characters and line and paragraph separators are escaped (\n, \x1b, \u2029), and
// every byte that is not part of valid UTF-8 becomes \xNN. Backslashes stay: they are
// Windows's delimiters.
std::string shownSafely(std::string_view text);

} // namespace orv
