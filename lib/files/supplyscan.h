#pragma once

#include "pathlist.h"

#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Lists every file below `folder`, depth first: within each folder first its files, then each
// of its subfolders with everything below it, both in the order in which the file system
// enumerates them (never sorted: the picks depend on this order). Every non-folder entry is
// listed whatever its attributes; a hidden (or, on Windows, system) subfolder is skipped with
// everything below it. A link to a folder is searched like a folder, but a folder already
// searched in this scan is not searched again, so a link loop ends.
//
// What a stranger may plant in a supply that others can write to is left out, as web servers
// do by default: a link whose target has another owner than the link itself (a link to a
// private file), a link to a folder that holds the supply folder (a link to "/" would search
// the whole file system), and a name that the file list cannot carry as one line (a line
// break, bytes that are not UTF-8), which would come back from the list as other names. A
// user's own links to their own pictures are followed. When `leftOut` is given, each such
// entry adds one line to it: its absolute path, shown safely, and why it was left out.
//
// Each entry is `folder` exactly as given (relative stays relative), its trailing delimiters
// collapsed to exactly one, followed by the path below it, in UTF-8. A missing folder, a file
// in its place, an unreadable folder or no files at any depth give an empty list: the scan
// reports no error.
PathList scanSupply(std::string_view folder, std::vector<std::string>* leftOut = nullptr);

} // namespace orv
