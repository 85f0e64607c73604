#include "supplyscan.h"

#include "paths.h"
#include "winpath.h"

#include <aclapi.h>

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

// Whether `name` holds a surrogate without its other half: NTFS takes such names, UTF-8 cannot
// carry them.
bool hasLoneSurrogate(std::wstring_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const wchar_t unit = name[i];
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return true;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF)
                return true;
            ++i;
        }
    }
    return false;
}

// `name` in UTF-8 with each lone surrogate as the three bytes it would take, which shownSafely
// then shows escaped.
std::string looseUtf8(std::wstring_view name) {
    std::string bytes;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned unit = name[i];
        const bool pair = unit >= 0xD800 && unit <= 0xDBFF && i + 1 < name.size() &&
                          name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF;
        if (pair) {
            win::appendUtf8(bytes, name.substr(i, 2));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            bytes.push_back(static_cast<char>(0xE0 | (unit >> 12)));
            bytes.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else {
            win::appendUtf8(bytes, name.substr(i, 1));
        }
    }
    return bytes;
}

// The owner of what `path` names: the link itself with `flags` FILE_FLAG_OPEN_REPARSE_POINT,
// else what it leads to. Empty when the owner cannot be read.
std::vector<unsigned char> ownerOf(const std::wstring& path, DWORD flags) {
    const win::FileHandle file(::CreateFileW(
        path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!file || ::GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                   nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return {};
    std::vector<unsigned char> sid;
    if (owner && ::IsValidSid(owner)) {
        const auto* bytes = static_cast<const unsigned char*>(owner);
        sid.assign(bytes, bytes + ::GetLengthSid(owner));
    }
    ::LocalFree(descriptor);
    return sid;
}

// The identity of the folder `api` leads to; false when it is no folder that can be opened.
bool folderIdOf(const std::wstring& api, FolderId& id) {
    const win::FileHandle folder(::CreateFileW(
        api.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!folder || !::GetFileInformationByHandle(folder.get(), &info) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

bool isDotOrDotDot(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

class Scanner {
public:
    std::vector<std::string>* leftOut = nullptr;

    // Notes the folders that hold the supply folder `api` (ending in '\\'), up to its volume's
    // root: a link to one of them would make the scan search the supply's surroundings.
    void noteFoldersAbove(std::wstring api) {
        while (api.size() > 1) {
            api.pop_back();
            const std::size_t cut = api.find_last_of(L'\\');
            if (cut == std::wstring::npos)
                return;
            api.resize(cut + 1);
            FolderId id;
            if (folderIdOf(api, id))
                holdsSupply_.insert(id);
        }
    }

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
        FolderId id;
        return folderIdOf(api, id) && searched_.insert(id).second;
    }

    void leaveOut(const Folder& folder, const wchar_t* name, const char* why) {
        if (leftOut)
            leftOut->push_back("the entry " +
                               shownSafely(shownAbsolute(folder.prefix + looseUtf8(name))) + " " +
                               why);
    }

    // Whether the link `name` in `folder` may be followed, as on POSIX: when it and what it
    // leads to have one owner, and that is no folder holding the supply. A link that leads
    // nowhere is kept, as a file that names nothing.
    bool mayFollow(const Folder& folder, const wchar_t* name, bool isFolder) {
        const std::wstring path = folder.api + name;
        const std::vector<unsigned char> target = ownerOf(path, 0);
        if (target.empty() && ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
            return true;
        if (target.empty() || ownerOf(path, FILE_FLAG_OPEN_REPARSE_POINT) != target) {
            leaveOut(folder, name, "is not followed: its target has another owner");
            return false;
        }
        FolderId id;
        if (isFolder && folderIdOf(path + L'\\', id) && holdsSupply_.count(id)) {
            leaveOut(folder, name,
                     "is not followed: it leads to a folder that holds the supply "
                     "folder");
            return false;
        }
        return true;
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
            const DWORD attributes = data.dwFileAttributes;
            const bool isFolder = attributes & FILE_ATTRIBUTE_DIRECTORY;
            if (isFolder && (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)))
                continue;
            name_.clear();
            win::appendUtf8(name_, name);
            if (hasLoneSurrogate(name) || !fitsOneLine(name_)) {
                leaveOut(folder, name, "is left out: the name is not one line of UTF-8 text");
                continue;
            }
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && !mayFollow(folder, name, isFolder))
                continue;
            if (!isFolder) {
                // Every file, whatever its attributes: hidden, system and read-only ones too.
                entries_.append(folder.prefix, name_);
            } else {
                // Junctions and folder links carry the directory attribute too: searched like
                // folders, firstVisit ends the loops they can make.
                Folder& sub = subfolders.emplace_back();
                sub.api.reserve(folder.api.size() + std::wcslen(name) + 1);
                sub.api.append(folder.api).append(name).push_back(L'\\');
                sub.prefix = folder.prefix;
                sub.prefix += name_;
                sub.prefix.push_back('\\');
            }
        } while (::FindNextFileW(find.get(), &data));
    }

    PathList entries_;
    std::string name_; // the name being listed, in UTF-8
    std::set<FolderId> searched_;
    std::set<FolderId> holdsSupply_;
};

} // namespace

PathList scanSupply(std::string_view folder, std::vector<std::string>* leftOut) {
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
    scanner.leftOut = leftOut;
    scanner.noteFoldersAbove(root.api);
    return scanner.run(std::move(root));
}

} // namespace orv
