#include "filecopy.h"

#include "winpath.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace orv {
namespace {

using win::FileHandle;

// Sets *whyNot, when asked for, and returns false: each failed step is one return.
bool fail(std::string* whyNot, std::string reason) {
    if (whyNot)
        *whyNot = std::move(reason);
    return false;
}

std::string because(std::string_view step, const std::string& path, DWORD error) {
    return std::string(step) + " " + path + ": " + win::errorText(error);
}

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// Opens the source for reading while others may read it but not write it, so the copy takes
// one consistent picture. Something that opens but is not a file (a folder) counts as a failed
// attempt, like a missing file. On failure `error` is the last attempt's, 0 for a folder.
bool openSource(const std::wstring& path, FileHandle& source, BY_HANDLE_FILE_INFORMATION& info,
                DWORD& error) {
    error = ERROR_FILE_NOT_FOUND;
    for (int attempt = 0; attempt < kSourceOpenAttempts; ++attempt) {
        if (!path.empty()) {
            source.reset(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
            if (!source) {
                // A folder does not open as a file: Windows answers "access denied".
                error = ::GetLastError();
                const DWORD attributes = ::GetFileAttributesW(path.c_str());
                if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
                    (attributes & FILE_ATTRIBUTE_DIRECTORY))
                    error = 0;
            } else if (!::GetFileInformationByHandle(source.get(), &info)) {
                error = ::GetLastError();
            } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                error = 0;
            } else {
                return true;
            }
            source.close();
        }
        ::Sleep(kSourceOpenWaitMs);
    }
    return false;
}

// Whether whatever bears the target's name may be replaced; true when nothing does yet. A link
// planted at the name is looked at, not followed: the rename replaces the link. `folder` is the
// target's, for the message about a missing one.
bool mayReplace(const std::wstring& target, const std::wstring& folder,
                const BY_HANDLE_FILE_INFORMATION& source, std::string* whyNot) {
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    constexpr DWORD kAsItStands = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    // Attributes alone first: such an open meets no other program's sharing mode, so what
    // stands at the name is known even while somebody holds it.
    const FileHandle existing(::CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                                            nullptr, OPEN_EXISTING, kAsItStands, nullptr));
    if (!existing) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            return true;
        if (error == ERROR_PATH_NOT_FOUND)
            return fail(whyNot, because("cannot create a file in", win::shownPath(folder), error));
        return fail(whyNot, because("cannot open the target", win::shownPath(target), error));
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(existing.get(), &info)) {
        const DWORD error = ::GetLastError();
        return fail(whyNot, because("cannot look at the target", win::shownPath(target), error));
    }
    if (sameFile(info, source))
        return fail(whyNot, "the target " + win::shownPath(target) + " is the source itself");
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return fail(whyNot, "the target " + win::shownPath(target) + " is a folder");
    // Windows refuses to replace a read-only file by rename; Wine replaces it, so the rule is
    // checked here to hold everywhere.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        return fail(whyNot, "the target " + win::shownPath(target) + " is read-only");
    // Then delete access, as the rename will ask, sharing everything so that readers are never
    // locked out by it: it fails while another program holds the target without delete
    // sharing, before anything is written.
    const FileHandle deletable(::CreateFileW(target.c_str(), DELETE, kShareAll, nullptr,
                                             OPEN_EXISTING, kAsItStands, nullptr));
    if (!deletable) {
        const DWORD error = ::GetLastError();
        return fail(whyNot, because("cannot open the target", win::shownPath(target), error));
    }
    return true;
}

// The new content's file: in the target's folder, so the rename that puts it in place stays
// on one volume and a reader of the target sees the old file or the new one, never a part.
// Removed again unless it became the target.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        handle_.close();
        if (!path_.empty() && !kept_)
            ::DeleteFileW(path_.c_str());
    }

    // Creates a file of a name nobody uses in `folder` (ending in '\'). Exclusive creation
    // makes the name ours even against another copy running at the same moment.
    bool create(const std::wstring& folder) {
        static std::atomic<unsigned> counter{0};
        const std::wstring stem = folder + L"~orvanta-" + std::to_wstring(::GetCurrentProcessId());
        for (int tries = 0; tries < 100; ++tries) {
            std::wstring path = stem + L'-' + std::to_wstring(counter++) + L".tmp";
            handle_.reset(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
            if (handle_) {
                path_ = std::move(path);
                return true;
            }
            const DWORD error = ::GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
                return false;
        }
        return false;
    }

    HANDLE handle() const { return handle_.get(); }
    const std::wstring& path() const { return path_; }
    // A close can be where a delayed write error shows.
    bool close() { return ::CloseHandle(handle_.release()) != 0; }
    void keep() { kept_ = true; }

private:
    FileHandle handle_;
    std::wstring path_;
    bool kept_ = false;
};

// The rename of Windows 10 1607 and later. mingw-w64 declares these only for
// _WIN32_WINNT >= 0x0A000002, above the Windows 10 baseline it builds for.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
// FILE_RENAME_INFO as Windows 10 lays it out: Flags shares its place with ReplaceIfExists.
struct RenameInfoEx {
    DWORD Flags;
    HANDLE RootDirectory;
    DWORD FileNameLength; // in bytes
    WCHAR FileName[1];
};

// A rename with POSIX semantics: it replaces the target even while a reader (the web server)
// has it open with delete sharing; the reader goes on reading the old picture, and every open
// after the rename gets the new one. A reader without delete sharing still keeps it.
bool renamePosix(const std::wstring& from, const std::wstring& to) {
    const FileHandle file(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file)
        return false;
    const std::size_t nameBytes = to.size() * sizeof(wchar_t);
    const std::size_t size = offsetof(RenameInfoEx, FileName) + nameBytes + sizeof(wchar_t);
    // Zeroed, so the name ends in a NUL; 8-byte units keep the handle member aligned.
    std::vector<std::uint64_t> buffer((size + 7) / 8);
    auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
    info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->FileName, to.data(), nameBytes);
    return ::SetFileInformationByHandle(file.get(), kFileRenameInfoEx, info,
                                        static_cast<DWORD>(size)) != 0;
}

// Puts `from` in the place of `to` in one step. Older Windows, file systems without POSIX
// semantics (FAT, many network shares) and Wine refuse the POSIX rename; the classic one,
// which fails while anybody holds the target open, is what they get.
bool renameOver(const std::wstring& from, const std::wstring& to) {
    return renamePosix(from, to) ||
           ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// Copies the data; on failure tells which side failed and why.
bool copyData(HANDLE from, HANDLE to, bool& reading, DWORD& error) {
    std::array<char, kCopyBlockSize> block;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(from, block.data(), static_cast<DWORD>(block.size()), &got, nullptr)) {
            reading = true;
            error = ::GetLastError();
            return false;
        }
        if (got == 0)
            return true;
        DWORD written = 0;
        const bool wrote = ::WriteFile(to, block.data(), got, &written, nullptr);
        if (!wrote || written != got) {
            reading = false;
            error = wrote ? ERROR_DISK_FULL : ::GetLastError();
            return false;
        }
    }
}

bool copyFile(const std::string& source, const std::string& target, std::string* whyNot) {
    std::wstring wide;
    const bool sourceNamed = win::widen(source, wide);
    const std::wstring sourcePath = sourceNamed ? win::apiPath(wide) : L"";
    const auto shownSource = [&] {
        return sourcePath.empty() ? (source.empty() ? "\"\"" : source) : win::shownPath(sourcePath);
    };
    FileHandle in;
    BY_HANDLE_FILE_INFORMATION sourceInfo;
    DWORD error = 0;
    if (!openSource(sourcePath, in, sourceInfo, error)) {
        if (!sourceNamed)
            return fail(whyNot, "the source " + source + " is not a valid UTF-8 name");
        if (error == 0)
            return fail(whyNot, "the source " + shownSource() + " is a folder");
        return fail(whyNot, because("cannot open the source", shownSource(), error));
    }

    if (!win::widen(target, wide))
        return fail(whyNot, "the target " + target + " is not a valid UTF-8 name");
    const std::wstring targetPath = win::apiPath(wide);
    if (targetPath.empty())
        return fail(whyNot, "the target \"\" names no file");
    const std::wstring folder = targetPath.substr(0, targetPath.find_last_of(L'\\') + 1);
    if (folder.size() == targetPath.size())
        return fail(whyNot, "the target " + win::shownPath(targetPath) + " names no file");
    if (!mayReplace(targetPath, folder, sourceInfo, whyNot))
        return false;

    // The source stays open, and so unwritable by others, until the new target is in place.
    TempFile temp;
    if (!temp.create(folder)) {
        error = ::GetLastError();
        return fail(whyNot, because("cannot create a file in", win::shownPath(folder), error));
    }
    bool reading = false;
    if (!copyData(in.get(), temp.handle(), reading, error)) {
        if (reading)
            return fail(whyNot, because("cannot read the source", shownSource(), error));
        return fail(whyNot, because("cannot write a new file in", win::shownPath(folder), error));
    }
    if (!temp.close()) {
        error = ::GetLastError();
        return fail(whyNot, because("cannot write a new file in", win::shownPath(folder), error));
    }
    if (!renameOver(temp.path(), targetPath)) {
        error = ::GetLastError();
        return fail(whyNot,
                    because("cannot replace the target", win::shownPath(targetPath), error));
    }
    temp.keep();
    return true;
}

} // namespace

bool copyOver(const std::string& source, const std::string& target, std::string* whyNot) noexcept {
    try {
        return copyFile(source, target, whyNot);
    } catch (...) {
        // Only memory can run out here; the copy has then failed like any other.
        try {
            return fail(whyNot, "out of memory");
        } catch (...) {
            return false;
        }
    }
}

} // namespace orv
