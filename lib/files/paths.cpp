#include "paths.h"

namespace orv {

std::string withOneTrailingDelimiter(std::string_view folder) {
    while (!folder.empty() && isPathDelimiter(static_cast<unsigned char>(folder.back())))
        folder.remove_suffix(1);
    std::string collapsed(folder);
    collapsed.push_back(kPathDelimiter);
    return collapsed;
}

std::size_t fileNameStart(std::string_view path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        if (isPathDelimiter(static_cast<unsigned char>(path[i - 1])))
            return i;
    }
    return 0;
}

} // namespace orv
