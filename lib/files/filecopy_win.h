#pragma once

// What the Windows copy builds for the system, apart so that tests can check it byte for byte:
// Wine, where the tests run, cannot carry out the rename with POSIX semantics. And how long it
// waits for a program that holds the target for a moment.
#include "winpath.h"

#include <array>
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

// Virus scanners and the search indexer open a file the moment it is written, often without
// letting others delete it, and close it again some milliseconds later; meanwhile the target
// cannot be replaced. The copy then tries again after each of these waits, in milliseconds (a
// wait of 0 gives up the rest of the time slice, to let the holder finish). They are git's for
// its renames, which meet the same programs: 71 ms in all, which the GUI thread the copy runs
// on can spare once in a while, where a failed rotation keeps the old picture until the next
// tick, at the longer interval three minutes later. One budget for the whole copy: the check
// that the target may be replaced and the rename share it, so that no copy waits much longer
// than kHeldWaitsTotalMs (by at most one tick of the system's timer).
inline constexpr std::array<DWORD, 5> kHeldWaitsMs = {0, 1, 10, 20, 40};
inline constexpr DWORD kHeldWaitsTotalMs = 71;

// Whether `error`, from opening the target or the new file for deletion or from the rename,
// is one that another program's handle on the file gives, which its close ends. Not a missing
// folder or file, nor a read-only or folder target, which the copy tells apart itself before
// it asks for deletion. "Access denied" is among them: the classic rename answers it while
// anybody holds the target, whatever that program lets others do.
bool heldByAnother(DWORD error);

} // namespace orv::win
