#pragma once

#include <string>
#include <string_view>

namespace orv {

// The two fixed folders of the program, each ending in the platform's path delimiter. The
// supply folder is relative to the current directory; the target folder is the images folder
// of the local web server's document tree. One file per platform defines them.
extern const char* const kSupplyFolder;
extern const char* const kTargetFolder;

// The file in the target folder that every rotation replaces.
inline constexpr char kTargetName[] = "JpgForTweak.jpg";

// The delimiter that the program writes between the parts of a path.
extern const char kPathDelimiter;

// Whether `c` ends a part of a path on this platform: '/', and on Windows '\' too.
bool isPathDelimiter(char32_t c);

// `folder` as given (relative stays relative), its trailing delimiters collapsed to exactly one
// kPathDelimiter: the form in which the supply scan's entries begin. "/" stays "/".
std::string withOneTrailingDelimiter(std::string_view folder);

// Where the file name of `path` begins: just after its last delimiter, 0 when it has none.
std::size_t fileNameStart(std::string_view path);

} // namespace orv
