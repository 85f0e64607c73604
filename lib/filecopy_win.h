#pragma once

// What the Windows copy builds for the system, apart so that tests can check it byte for byte:
// Wine, where the tests run, cannot carry out the rename with POSIX semantics.
#include "winpath.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace orv::win {

// The rename of Windows 10 1607 and later. mingw-w64 declares these only for
// _WIN32_WINNT >= 0x0A000002, above the Windows 10 baseline it builds for.
inline constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
inline constexpr DWORD kRenameReplaceIfExists = 0x1;
inline constexpr DWORD kRenamePosixSemantics = 0x2;

// A FILE_RENAME_INFO as SetFileInformationByHandle takes it, in the layout of Windows 10 where
// Flags shares its place with ReplaceIfExists: Flags (4 bytes, then 4 of padding),
// RootDirectory (none, 8 bytes), FileNameLength (4 bytes, the name's size in bytes without a
// NUL), FileName (UTF-16), then a NUL that the length does not count. Held in 8-byte units,
// so the handle member is aligned.
struct RenameRequest {
    std::vector<std::uint64_t> buffer;
    DWORD size = 0; // the bytes SetFileInformationByHandle is given

    void* data() { return buffer.data(); }
};

// The request that renames a file, opened with DELETE access, to `target`: a full path in the
// form apiPath gives (\\?\C:\...), which the system turns into its own form. `flags`: for
// FileRenameInfoEx, kRenameReplaceIfExists | kRenamePosixSemantics; for the classic
// FileRenameInfo, kRenameReplaceIfExists alone reads as ReplaceIfExists = TRUE.
RenameRequest renameRequest(std::wstring_view target, DWORD flags);

} // namespace orv::win
