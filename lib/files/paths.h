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

} // namespace orv
