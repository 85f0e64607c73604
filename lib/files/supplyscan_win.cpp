#include "supplyscan.h"

#include "paths.h"
#include "winpath.h"

#include <algorithm>
#include <compare>
#include <cwchar>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orv {
namespace {

// A folder as the file system knows it, whatever path led there: a junction or a folder
// link opens the folder it leads to, so its identity is that folder's.
struct FolderId {
    DWORD volume;
    DWORD indexHigh;
    DWORD indexLow;
    auto operator<=>(const FolderId&) const = default;
};

struct Folder {
    std::wstring api;   // the \\?\ form the API is given, ending in '\'
    std::string prefix; // how its entries begin: the supply folder as given, ending in '\'
};

class FindHandle {
public:
    explicit FindHandle(HANDLE handle) : handle_(handle) {}
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    ~FindHandle() {
        if (handle_ != INVALID_HANDLE_VALUE)
            ::FindClose(handle_);
    }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

bool isDotOrDotDot(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

class Scanner {
public:
    // Depth first without recursion, so no depth of folders can exhaust the stack: `pending`
    // holds the subfolders still to search, the next one on top.
    PathList run(Folder root) {
        std::vector<Folder> pending;
        pending.push_back(std::move(root));
        while (!pending.empty()) {
            const Folder folder = std::move(pending.back());
            pending.pop_back();
            const std::size_t firstSubfolder = pending.size();
            searchFolder(folder, pending);
            std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(firstSubfolder),
                         pending.end());
        }
        return std::move(entries_);
    }

private:
    // True when `api` is a folder that this scan has not searched yet. A folder that cannot
    // be opened (gone, a link to nowhere, no access) is skipped like an unreadable one.
    bool firstVisit(const std::wstring& api) {
        const win::FileHandle folder(
            ::CreateFileW(api.c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        BY_HANDLE_FILE_INFORMATION info;
        if (!folder || !::GetFileInformationByHandle(folder.get(), &info) ||
            !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return false;
        return searched_
            .insert({info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow})
            .second;
    }

    // Lists the files of `folder` and appends its subfolders to `subfolders`, both in the file
    // system's enumeration order: the picks depend on it, so nothing is sorted.
    void searchFolder(const Folder& folder, std::vector<Folder>& subfolders) {
        if (!firstVisit(folder.api))
            return;
        WIN32_FIND_DATAW data;
        const FindHandle find(::FindFirstFileExW((folder.api + L'*').c_str(), FindExInfoBasic,
                                                 &data, FindExSearchNameMatch, nullptr,
                                                 FIND_FIRST_EX_LARGE_FETCH));
        if (!find)
            return;
        do {
            const wchar_t* name = data.cFileName;
            if (isDotOrDotDot(name))
                continue;
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                // Every file, whatever its attributes: hidden, system and read-only ones too.
                name_.clear();
                win::appendUtf8(name_, name);
                entries_.append(folder.prefix, name_);
            } else if (!(data.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) {
                // Junctions and folder links carry the directory attribute too: searched like
                // folders, firstVisit ends the loops they can make.
                Folder& sub = subfolders.emplace_back();
                sub.api.reserve(folder.api.size() + std::wcslen(name) + 1);
                sub.api.append(folder.api).append(name).push_back(L'\\');
                sub.prefix = folder.prefix;
                win::appendUtf8(sub.prefix, name);
                sub.prefix.push_back('\\');
            }
        } while (::FindNextFileW(find.get(), &data));
    }

    PathList entries_;
    std::string name_; // the name being listed, in UTF-8
    std::set<FolderId> searched_;
};

} // namespace

PathList scanSupply(std::string_view folder) {
    if (folder.empty())
        return {};
    Folder root;
    root.prefix = withOneTrailingDelimiter(folder);

    // The API is given the folder the entries name (the collapsed spelling) in its \\?\ form,
    // so that trees deeper than MAX_PATH are searched too; the entries stay as given.
    std::wstring wide;
    if (!win::widen(root.prefix, wide))
        return {};
    root.api = win::apiPath(wide);
    if (root.api.empty())
        return {};
    if (root.api.back() != L'\\')
        root.api.push_back(L'\\');

    Scanner scanner;
    return scanner.run(std::move(root));
}

} // namespace orv
