#pragma once

// What the Windows implementations of the scan and the copy share: owning handles, UTF-8 to
// UTF-16 and back, and the form of a path that the API takes without length limits.
#include "winapi.h"

#include <climits>
#include <memory>
#include <string>
#include <string_view>

namespace orv::win {

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { close(); }

    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    void reset(HANDLE handle) {
        close();
        handle_ = handle;
    }
    HANDLE release() {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    void close() {
        if (handle_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// UTF-8 to UTF-16. False for text that is not valid UTF-8, or that holds a NUL, which would
// cut the path short: no file has such a name.
inline bool widen(std::string_view utf8, std::wstring& wide) {
    wide.clear();
    if (utf8.empty())
        return true;
    if (utf8.size() > static_cast<std::size_t>(INT_MAX) || utf8.find('\0') != utf8.npos)
        return false;
    const int length = static_cast<int>(utf8.size());
    // A UTF-16 text never has more units than its UTF-8 form has bytes.
    wide.resize(utf8.size());
    const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length,
                                            wide.data(), length);
    wide.resize(units > 0 ? static_cast<std::size_t>(units) : 0);
    return units > 0;
}

// Appends `wide` to `utf8`. Names may hold a lone surrogate, which NTFS accepts but UTF-8
// cannot carry; it becomes U+FFFD, so such an entry names no file and copying it fails like a
// missing file.
inline void appendUtf8(std::string& utf8, std::wstring_view wide) {
    if (wide.empty() || wide.size() > static_cast<std::size_t>(INT_MAX / 3))
        return;
    const std::size_t start = utf8.size();
    // At most 3 bytes per UTF-16 unit (a surrogate pair, two units, becomes 4 bytes).
    const int room = static_cast<int>(wide.size() * 3);
    utf8.resize(start + static_cast<std::size_t>(room));
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                            utf8.data() + start, room, nullptr, nullptr);
    utf8.resize(start + static_cast<std::size_t>(bytes > 0 ? bytes : 0));
}

// `path` as the file API takes it without the MAX_PATH limit: made absolute against the
// current directory (as Windows itself would resolve it, "." and ".." folded) and prefixed
// with \\?\. A trailing delimiter is kept. Empty when there is no such path (empty text).
inline std::wstring apiPath(const std::wstring& path) {
    if (path.empty())
        return {};
    std::wstring full;
    for (DWORD size = MAX_PATH;;) {
        full.resize(size);
        const DWORD got = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
        if (got == 0)
            return {};
        if (got < size) {
            full.resize(got);
            break;
        }
        size = got;
    }
    const std::wstring_view view = full;
    if (view.starts_with(L"\\\\?\\") || view.starts_with(L"\\\\.\\"))
        return full;
    if (view.starts_with(L"\\\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// `path` in the form apiPath gives, as a person writes it: without the \\?\ prefix, in UTF-8.
inline std::string shownPath(std::wstring_view path) {
    std::string shown;
    if (path.starts_with(L"\\\\?\\UNC\\")) {
        shown = "\\\\";
        path.remove_prefix(8);
    } else if (path.starts_with(L"\\\\?\\")) {
        path.remove_prefix(4);
    }
    appendUtf8(shown, path);
    return shown;
}

// The system's text for an error code, in UTF-8, without the closing period and line break;
// "error N" where the system has none.
inline std::string errorText(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text),
        0, nullptr);
    const std::unique_ptr<wchar_t, HLOCAL(WINAPI*)(HLOCAL)> owned(text, ::LocalFree);
    std::wstring_view message(text ? text : L"", text ? length : 0);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                                message.back() == L' ' || message.back() == L'.'))
        message.remove_suffix(1);
    std::string result;
    appendUtf8(result, message);
    return result.empty() ? "error " + std::to_string(error) : result;
}

} // namespace orv::win
