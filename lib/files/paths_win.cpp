#include "paths.h"

#include "winpath.h"

namespace orv {

const char kPathDelimiter = '\\';

// The API takes both; paths typed by hand or copied from a URL often hold '/'.
bool isPathDelimiter(char32_t c) {
    return c == U'\\' || c == U'/';
}

std::string shownAbsolute(std::string_view path) {
    if (path.empty())
        return "\"\"";
    std::wstring wide;
    if (!win::widen(path, wide))
        return std::string(path);
    const std::wstring api = win::apiPath(wide);
    return api.empty() ? std::string(path) : win::shownPath(api);
}

} // namespace orv
