#pragma once

#include "pathlist.h"

#include <string_view>

namespace orv {

// Lists every file below `folder`, depth first: within each folder first its files, then each
// of its subfolders with everything below it, both in the order in which the file system
// enumerates them (never sorted: the picks depend on this order). Every non-folder entry is
// listed whatever its attributes; a hidden (or, on Windows, system) subfolder is skipped with
// everything below it. A link to a folder is searched like a folder, but a folder already
// searched in this scan is not searched again, so a link loop ends.
//
// Each entry is `folder` exactly as given (relative stays relative), its trailing delimiters
// collapsed to exactly one, followed by the path below it, in UTF-8. A missing folder, a file
// in its place, an unreadable folder or no files at any depth give an empty list: the scan
// reports no error.
PathList scanSupply(std::string_view folder);

} // namespace orv
