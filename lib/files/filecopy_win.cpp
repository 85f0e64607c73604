#include "filecopy.h"

#include "filecopy_win.h"
#include "filecopysteps.h"
#include "winpath.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace orv {
namespace {

using win::FileHandle;

using copysteps::Failed;
using copysteps::Failure;
using copysteps::Outcome;

static_assert(std::accumulate(win::kHeldWaitsMs.begin(), win::kHeldWaitsMs.end(), DWORD{0}) ==
              win::kHeldWaitsTotalMs);

// The copy's waits for a program that holds the target or the new file (win::kHeldWaitsMs),
// spent step by step across the copy. Windows' Sleep lasts to the system's timer tick, often
// 15.6 ms, so the time slept is measured and the steps are cut short at the total: a held
// target never keeps the GUI thread waiting for much longer than kHeldWaitsTotalMs, however
// coarse the tick.
class Patience {
public:
    // After a try that failed with `error`: whether to try again, having waited for the next
    // step, which is when a holder may have let go and waits are left.
    bool waitedAfter(DWORD error) {
        using std::chrono::steady_clock;
        const auto total = std::chrono::milliseconds(win::kHeldWaitsTotalMs);
        if (!win::heldByAnother(error) || next_ == win::kHeldWaitsMs.size() || waited_ >= total)
            return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(total - waited_);
        const auto step = std::min<DWORD>(win::kHeldWaitsMs[next_++], DWORD(left.count()));
        const auto start = steady_clock::now();
        ::Sleep(step);
        waited_ += steady_clock::now() - start;
        return true;
    }

private:
    std::size_t next_ = 0;
    std::chrono::steady_clock::duration waited_{};
};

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

// Whether whatever bears the target's name may be replaced; it may when nothing does yet. A
// link planted at the name is looked at, not followed: the rename replaces the link.
Outcome mayReplace(const std::wstring& target, const BY_HANDLE_FILE_INFORMATION& source,
                   Patience& patience) {
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    constexpr DWORD kAsItStands = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    // Attributes alone first: such an open meets no other program's sharing mode, so what
    // stands at the name is known even while somebody holds it.
    const FileHandle existing(::CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                                            nullptr, OPEN_EXISTING, kAsItStands, nullptr));
    if (!existing) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            return {};
        // The target's folder is missing.
        if (error == ERROR_PATH_NOT_FOUND)
            return Failure{Failed::FileNotCreated, error};
        return Failure{Failed::TargetNotOpened, error};
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(existing.get(), &info))
        return Failure{Failed::TargetNotLookedAt, ::GetLastError()};
    if (sameFile(info, source))
        return Failure{Failed::TargetIsSource};
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return Failure{Failed::TargetIsFolder};
    // Windows refuses to replace a read-only file by rename; Wine replaces it, so the rule is
    // checked here to hold everywhere.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        return Failure{Failed::TargetReadOnly};
    // Then delete access, as the rename will ask, sharing everything so that readers are never
    // locked out by it: it fails while another program holds the target without delete
    // sharing, before anything is written. A scanner's hold passes within the copy's waits.
    for (;;) {
        const FileHandle deletable(::CreateFileW(target.c_str(), DELETE, kShareAll, nullptr,
                                                 OPEN_EXISTING, kAsItStands, nullptr));
        if (deletable)
            return {};
        const DWORD error = ::GetLastError();
        if (!patience.waitedAfter(error))
            return Failure{Failed::TargetNotOpened, error};
    }
}

// The copy's new files are "~orvanta-<process id>-<number>.tmp", the number counting the
// process's copies. Only names of exactly this form are ever cleaned up.
constexpr std::wstring_view kTemporaryStem = L"~orvanta-";
constexpr std::wstring_view kTemporaryEnd = L".tmp";

// The process id in a name of the copy's new files; false for any other name.
bool parseTemporaryName(std::wstring_view name, DWORD& pid) {
    if (!name.starts_with(kTemporaryStem) || !name.ends_with(kTemporaryEnd))
        return false;
    name = name.substr(kTemporaryStem.size(),
                       name.size() - kTemporaryStem.size() - kTemporaryEnd.size());
    const auto number = [](std::wstring_view digits, std::uint64_t& value) {
        if (digits.empty() || digits.size() > 10)
            return false;
        value = 0;
        for (const wchar_t c : digits) {
            if (c < L'0' || c > L'9')
                return false;
            value = value * 10 + static_cast<std::uint64_t>(c - L'0');
        }
        return value <= 0xffffffffu;
    };
    const std::size_t dash = name.find(L'-');
    std::uint64_t id = 0;
    std::uint64_t count = 0;
    if (dash == std::wstring_view::npos || !number(name.substr(0, dash), id) ||
        !number(name.substr(dash + 1), count))
        return false;
    pid = static_cast<DWORD>(id);
    return true;
}

// Whether the process that made a new file at the time `made` may still write it: the process
// of that id runs and started before the file was made (one that started later was given a
// reused id). A process that cannot be asked counts as running.
bool mayStillWrite(DWORD pid, const FILETIME& made) {
    const HANDLE opened = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!opened)
        return ::GetLastError() != ERROR_INVALID_PARAMETER; // no such process
    const FileHandle process(opened);
    DWORD code = 0;
    FILETIME started, exited, kernel, user;
    if (!::GetExitCodeProcess(opened, &code) ||
        !::GetProcessTimes(opened, &started, &exited, &kernel, &user))
        return true;
    return code == STILL_ACTIVE && ::CompareFileTime(&started, &made) <= 0;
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
        const std::wstring stem =
            folder + std::wstring(kTemporaryStem) + std::to_wstring(::GetCurrentProcessId());
        for (int tries = 0; tries < 100; ++tries) {
            std::wstring path =
                stem + L'-' + std::to_wstring(counter++) + std::wstring(kTemporaryEnd);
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

// Renames the open `file` to `to` by the request of the given class and flags.
bool renameAs(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, DWORD flags,
              const std::wstring& to) {
    win::RenameRequest request = win::renameRequest(to, flags);
    return ::SetFileInformationByHandle(file, infoClass, request.data(), request.size) != 0;
}

// Puts `from` in the place of `to` in one step. The rename with POSIX semantics (Windows 10
// 1607 and later, on NTFS) replaces the target even while a reader (the web server) has it
// open with delete sharing: the reader goes on reading the old picture, and every open after
// the rename gets the new one. Older Windows, file systems without it (FAT, many network
// shares) and Wine refuse it; they get the classic rename, the same request with
// ReplaceIfExists alone, which fails while anybody holds the target open. A reader without
// delete sharing keeps the target from both. A scanner may also be reading the new file,
// just closed, and keep it from being opened for the rename: both are tried again while the
// copy's waits last.
bool renameOver(const std::wstring& from, const std::wstring& to, Patience& patience,
                DWORD& error) {
    for (;;) {
        {
            const FileHandle file(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ,
                                                nullptr, OPEN_EXISTING, 0, nullptr));
            if (file && (renameAs(file.get(), win::kFileRenameInfoEx,
                                  win::kRenameReplaceIfExists | win::kRenamePosixSemantics, to) ||
                         renameAs(file.get(), FileRenameInfo, win::kRenameReplaceIfExists, to)))
                return true;
            error = ::GetLastError(); // before the handle's close
        }
        if (!patience.waitedAfter(error))
            return false;
    }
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

} // namespace

namespace win {

bool heldByAnother(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_ACCESS_DENIED;
}

RenameRequest renameRequest(std::wstring_view target, DWORD flags) {
    const std::size_t nameBytes = target.size() * sizeof(wchar_t);
    const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t);
    RenameRequest request;
    // Zeroed: the padding, the root directory and the closing NUL stay 0.
    request.buffer.resize((size + 7) / 8);
    request.size = static_cast<DWORD>(size);
    auto* bytes = reinterpret_cast<unsigned char*>(request.buffer.data());
    const auto length = static_cast<DWORD>(nameBytes);
    std::memcpy(bytes, &flags, sizeof flags);
    std::memcpy(bytes + offsetof(FILE_RENAME_INFO, FileNameLength), &length, sizeof length);
    std::memcpy(bytes + offsetof(FILE_RENAME_INFO, FileName), target.data(), nameBytes);
    return request;
}

} // namespace win

namespace copysteps {

struct Copy::State {
    const std::string& source;
    const std::string& target;
    std::wstring sourcePath; // in apiPath's form; empty when the source has none
    FileHandle in;
    BY_HANDLE_FILE_INFORMATION sourceInfo;
    std::wstring targetPath; // in apiPath's form
    std::wstring folder;     // the target's, ending in '\'
    // The source stays open, and so unwritable by others, until the new target is in place.
    TempFile temp;
    Patience patience;

    State(const std::string& source, const std::string& target) : source(source), target(target) {}
};

Copy::Copy(const std::string& source, const std::string& target)
    : state_(std::make_unique<State>(source, target)) {}

Copy::~Copy() = default;

Outcome Copy::openSource() {
    State& s = *state_;
    std::wstring wide;
    const bool named = win::widen(s.source, wide);
    if (named)
        s.sourcePath = win::apiPath(wide);
    DWORD error = 0;
    if (orv::openSource(s.sourcePath, s.in, s.sourceInfo, error))
        return {};
    if (!named)
        return Failure{Failed::SourceNotUtf8};
    if (error == 0)
        return Failure{Failed::SourceIsFolder};
    return Failure{Failed::SourceNotOpened, error};
}

std::uint64_t Copy::sourceSize() const {
    const BY_HANDLE_FILE_INFORMATION& info = state_->sourceInfo;
    return (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
}

double Copy::sourceAge() const {
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    const auto ticks = [](const FILETIME& t) {
        return static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
    };
    // FILETIME counts 100 ns ticks.
    return double(ticks(now) - ticks(state_->sourceInfo.ftLastWriteTime)) / 1e7;
}

bool Copy::sourceChangedSinceOpened() const {
    // Opened without FILE_SHARE_WRITE: nobody writes it while the copy holds it, and a writer
    // that still held it open made the open fail.
    const State& s = *state_;
    BY_HANDLE_FILE_INFORMATION now;
    if (!::GetFileInformationByHandle(s.in.get(), &now))
        return true;
    const auto same = [](const FILETIME& a, const FILETIME& b) {
        return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
    };
    return now.nFileSizeLow != s.sourceInfo.nFileSizeLow ||
           now.nFileSizeHigh != s.sourceInfo.nFileSizeHigh ||
           !same(now.ftLastWriteTime, s.sourceInfo.ftLastWriteTime);
}

Outcome Copy::checkTarget() {
    State& s = *state_;
    std::wstring wide;
    if (!win::widen(s.target, wide))
        return Failure{Failed::TargetNotUtf8};
    s.targetPath = win::apiPath(wide);
    s.folder = s.targetPath.substr(0, s.targetPath.find_last_of(L'\\') + 1);
    if (s.targetPath.empty() || s.folder.size() == s.targetPath.size())
        return Failure{Failed::TargetNamesNoFile};
    return mayReplace(s.targetPath, s.sourceInfo, s.patience);
}

Outcome Copy::createNewFile() {
    State& s = *state_;
    if (!s.temp.create(s.folder))
        return Failure{Failed::FileNotCreated, ::GetLastError()};
    return {};
}

Outcome Copy::writeNewFile() {
    State& s = *state_;
    bool reading = false;
    DWORD error = 0;
    if (!copyData(s.in.get(), s.temp.handle(), reading, error))
        return Failure{reading ? Failed::SourceNotRead : Failed::NewFileNotWritten, error};
    if (!s.temp.close())
        return Failure{Failed::NewFileNotWritten, ::GetLastError()};
    return {};
}

Outcome Copy::replaceTarget() {
    State& s = *state_;
    DWORD error = 0;
    if (!renameOver(s.temp.path(), s.targetPath, s.patience, error))
        return Failure{Failed::TargetNotReplaced, error};
    s.temp.keep();
    return {};
}

std::string Copy::shownFolder() const {
    return win::shownPath(state_->folder);
}

std::string errorText(unsigned long error) {
    return win::errorText(static_cast<DWORD>(error));
}

int removeStale(const std::string& target) {
    std::wstring wide;
    if (!win::widen(target, wide))
        return 0;
    const std::wstring path = win::apiPath(wide);
    const std::wstring folder = path.substr(0, path.find_last_of(L'\\') + 1);
    if (path.empty() || folder.size() == path.size())
        return 0;
    WIN32_FIND_DATAW found;
    const std::wstring pattern =
        folder + std::wstring(kTemporaryStem) + L'*' + std::wstring(kTemporaryEnd);
    const HANDLE first = ::FindFirstFileW(pattern.c_str(), &found);
    if (first == INVALID_HANDLE_VALUE)
        return 0;
    const std::unique_ptr<void, BOOL(WINAPI*)(HANDLE)> find(first, ::FindClose);
    int removed = 0;
    do {
        DWORD pid = 0;
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
            !parseTemporaryName(found.cFileName, pid) || mayStillWrite(pid, found.ftCreationTime))
            continue;
        // A writer that still holds the file (it shares no deletion) keeps it too.
        if (::DeleteFileW((folder + found.cFileName).c_str()))
            ++removed;
    } while (::FindNextFileW(find.get(), &found));
    return removed;
}

} // namespace copysteps
} // namespace orv
