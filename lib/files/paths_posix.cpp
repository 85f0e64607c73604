#include "paths.h"

#include <filesystem>
#include <system_error>

namespace orv {

const char kPathDelimiter = '/';

bool isPathDelimiter(char32_t c) {
    return c == U'/';
}

std::string shownAbsolute(std::string_view path) {
    if (path.empty())
        return "\"\"";
    std::string whole;
    if (!path.starts_with('/')) {
        std::error_code ignored;
        whole = std::filesystem::current_path(ignored).string();
    }
    whole.push_back('/');
    whole.append(path);
    std::string clean;
    for (std::size_t start = 0; start <= whole.size();) {
        std::size_t end = whole.find('/', start);
        if (end == std::string::npos)
            end = whole.size();
        const std::string_view step = std::string_view(whole).substr(start, end - start);
        if (!step.empty() && step != ".") {
            clean.push_back('/');
            clean.append(step);
        }
        start = end + 1;
    }
    if (clean.empty() || path.ends_with('/'))
        clean.push_back('/');
    return clean;
}

} // namespace orv
