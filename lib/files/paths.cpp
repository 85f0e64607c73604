#include "paths.h"

#include <cstdio>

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

namespace {

// The code point of the UTF-8 sequence at the start of `text` and its length in bytes; a
// length of 0 where the bytes are no valid sequence (truncated, overlong, a surrogate, beyond
// U+10FFFF). Written out because the standard library has no UTF-8 decoder left to use.
struct Decoded {
    char32_t code;
    std::size_t length;
};

Decoded decodeOne(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = 0;
    char32_t code = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return {0, 0};
    }
    if (text.size() < length)
        return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return {0, 0};
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return {0, 0};
    return {code, length};
}

bool endsALine(char32_t code) {
    return code == U'\n' || code == U'\r' || code == 0x2028 || code == 0x2029 || code == 0xFDD0 ||
           code == 0xFDD1;
}

} // namespace

bool fitsOneLine(std::string_view name) {
    while (!name.empty()) {
        const Decoded one = decodeOne(name);
        if (one.length == 0 || endsALine(one.code))
            return false;
        name.remove_prefix(one.length);
    }
    return true;
}

std::string shownSafely(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    char escape[12];
    while (!text.empty()) {
        const Decoded one = decodeOne(text);
        if (one.length == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[0]));
            shown += escape;
            text.remove_prefix(1);
            continue;
        }
        const char32_t c = one.code;
        if (c == U'\n') {
            shown += "\\n";
        } else if (c == U'\r') {
            shown += "\\r";
        } else if (c == U'\t') {
            shown += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
            shown += escape;
        } else if ((c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029 || c == 0xFDD0 ||
                   c == 0xFDD1) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            shown += escape;
        } else {
            shown.append(text.substr(0, one.length));
        }
        text.remove_prefix(one.length);
    }
    return shown;
}

} // namespace orv
