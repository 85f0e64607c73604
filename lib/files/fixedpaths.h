#pragma once

namespace orv {

// The two fixed folders of the program, each ending in the platform's path delimiter. The
// supply folder is relative to the current directory; the target folder is the images folder
// of the local web server's document tree. One file per platform defines them.
extern const char* const kSupplyFolder;
extern const char* const kTargetFolder;

// The file in the target folder that every rotation replaces.
inline constexpr char kTargetName[] = "JpgForTweak.jpg";

} // namespace orv
