#pragma once
// Reading nginx's answers on sockets of one's own: the status, a header of the head, and HTTP
// dates. The web server's test and the long runs that load the served picture read them alike.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include <time.h>

namespace webtest {

// The status of an answer whose head starts `text` ("HTTP/1.1 200 OK..." gives 200).
inline int httpStatus(const std::string& text) {
    return std::atoi(text.c_str() + 9);
}

// The value of the header `name`, in any case, in `head` (the status line and the header lines,
// each ended by CRLF); empty when the head has none.
inline std::string httpHeader(std::string_view head, std::string_view name) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
         at = head.find("\r\n", at + 2)) {
        const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        if (line.size() > name.size() && line[name.size()] == ':' &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            return std::string(value);
        }
    }
    return {};
}

// An HTTP date ("Wed, 16 Dec 2026 00:39:16 GMT") in seconds since the epoch, -1 if it is none.
inline std::time_t parseHttpDate(const std::string& text) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return end && *end == '\0' ? ::timegm(&tm) : std::time_t(-1);
}

inline std::string httpDate(std::time_t seconds) {
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// What the clients that fetch the served picture while it rotates got, each exchange counted
// once: one of the supply's files whole, anything else with a 200 (a torn picture), another
// status, or no complete exchange at all.
template <class Count> struct FetchCounts {
    std::atomic<Count> whole{0};
    std::atomic<Count> torn{0};
    std::atomic<Count> notOk{0};
    std::atomic<Count> failed{0};

    // One complete exchange; `supplyFile` tells, for a 200, whether its body is a supply file.
    template <class SupplyFile> void answered(int status, SupplyFile supplyFile) {
        if (status != 200)
            ++notOk;
        else if (supplyFile())
            ++whole;
        else
            ++torn;
    }
};

} // namespace webtest
