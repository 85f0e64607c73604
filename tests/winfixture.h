#pragma once

// Shared by the Windows tests of the file layer: a fresh folder under the temporary folder,
// files made, read and held open through the API, and UTF-8 conversion that does not go
// through the layer's own.
#include "winapi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace wintest {

inline std::string u8(std::u8string_view text) {
    return std::string(text.begin(), text.end());
}

inline std::wstring wide(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

inline std::string utf8(const std::wstring& wide) {
    const std::u8string text = std::filesystem::path(wide).u8string();
    return std::string(text.begin(), text.end());
}

// Under Wine the tests note where its file semantics differ from Windows'.
inline bool underWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(other.handle_) {
        other.handle_ = INVALID_HANDLE_VALUE;
    }
    Handle& operator=(Handle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Handle() { close(); }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    void close() {
        if (handle_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

inline Handle openFile(const std::wstring& path, DWORD access, DWORD share,
                       DWORD disposition = OPEN_EXISTING, DWORD flags = 0) {
    return Handle(::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr));
}

inline bool writeFile(const std::wstring& path, std::string_view bytes) {
    const Handle file = openFile(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    DWORD written = 0;
    return file &&
           ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                       nullptr) &&
           written == bytes.size();
}

// The whole content, read while letting others do anything; "<unreadable>" when it cannot.
inline std::string readFile(const std::wstring& path) {
    const Handle file =
        openFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!file)
        return "<unreadable>";
    std::string bytes;
    char block[65536];
    DWORD got = 0;
    while (::ReadFile(file.get(), block, sizeof block, &got, nullptr) && got > 0)
        bytes.append(block, got);
    return bytes;
}

inline bool isDotOrDotDot(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// Removes `folder` with everything in it, read-only files included. Junctions and links are
// removed, never entered: the folders they lead to are not the test's to delete.
inline void removeTree(const std::wstring& folder) {
    WIN32_FIND_DATAW data;
    const HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (isDotOrDotDot(data.cFileName))
                continue;
            const std::wstring path = folder + L'\\' + data.cFileName;
            ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                ::DeleteFileW(path.c_str());
            else if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                ::RemoveDirectoryW(path.c_str());
            else
                removeTree(path);
        } while (::FindNextFileW(find, &data));
        ::FindClose(find);
    }
    ::SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::RemoveDirectoryW(folder.c_str());
}

// Each test works in a fresh folder of its own under the temporary folder, which is also the
// current directory while it runs, since the layer takes relative paths against it.
class TempFolderTest : public testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1];
        const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
        ASSERT_GT(length, 0u);
        const std::wstring stem =
            std::wstring(temp, length) + L"orvanta-" + std::to_wstring(::GetCurrentProcessId());
        for (unsigned n = 0; root_.empty(); ++n) {
            const std::wstring candidate = stem + L'-' + std::to_wstring(n);
            if (::CreateDirectoryW(candidate.c_str(), nullptr))
                root_ = candidate;
            else
                ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        }
        wchar_t current[MAX_PATH + 1];
        ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH + 1, current), 0u);
        previous_ = current;
        ASSERT_TRUE(::SetCurrentDirectoryW(root_.c_str()));
    }

    void TearDown() override {
        if (!previous_.empty())
            ::SetCurrentDirectoryW(previous_.c_str());
        if (!root_.empty())
            removeTree(root_);
    }

    // `relative` (UTF-8, '\' or '/') below the test's folder, as an absolute wide path.
    std::wstring at(std::string_view relative) const { return root_ + L'\\' + wide(relative); }

    std::wstring root_; // absolute, without a trailing delimiter
    std::wstring previous_;
};

} // namespace wintest
