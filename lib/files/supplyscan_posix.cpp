#include "supplyscan.h"

#include "paths.h"
#include "posixfd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

// Names are taken byte for byte from the directory: on a UTF-8 system they are UTF-8 already.
// A name that is not valid UTF-8 would come back from the file list's text as another name
// (Qt shows the bad bytes as U+FFFD), and a name with a line break as two names, the second
// one relative to the working folder: both are left out.

namespace orv {
namespace {

using posix::Fd;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId&) const = default;
};

struct FolderIdHash {
    std::size_t operator()(const FolderId& id) const noexcept {
        return std::hash<ino_t>{}(id.ino) ^ (std::hash<dev_t>{}(id.dev) << 1);
    }
};

bool isHidden(const char* name) {
    return name[0] == '.';
}

class Scanner {
public:
    explicit Scanner(std::string prefix) : prefix_(std::move(prefix)) {}

    // Lists the folder open on `fd` (taking it over) and everything below it. Subfolders are
    // opened relative to their parent's descriptor, so the kernel never walks the long paths
    // again; the price is one descriptor per level of depth while the scan is below it.
    void searchFolder(int fd) {
        const Fd folder(fd);
        struct stat st;
        if (::fstat(folder.get(), &st) != 0 || !searched_.insert({st.st_dev, st.st_ino}).second)
            return;

        // fdopendir takes over the descriptor it gets; the folder's own one stays open for
        // opening the subfolders after the listing is closed, so only one listing buffer is
        // alive at a time however deep the tree.
        const int listFd = ::dup(folder.get());
        if (listFd < 0)
            return;
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd));
        if (!dir) {
            ::close(listFd);
            return;
        }

        // readdir order on purpose: it is the order in which the picks see the files.
        std::vector<std::string> subfolders;
        while (const dirent* entry = ::readdir(dir.get())) {
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            bool folderEntry = entry->d_type == DT_DIR;
            if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
                // Only links (and file systems that do not fill d_type) cost a stat.
                struct stat self;
                if (::fstatat(folder.get(), name, &self, AT_SYMLINK_NOFOLLOW) != 0)
                    continue; // gone since it was listed
                folderEntry = S_ISDIR(self.st_mode);
                if (S_ISLNK(self.st_mode)) {
                    // A link that leads nowhere, or into a loop of links, is not a folder: it
                    // is listed, and names no file when it is copied.
                    struct stat target;
                    const bool leads = ::fstatat(folder.get(), name, &target, 0) == 0;
                    folderEntry = leads && S_ISDIR(target.st_mode);
                    if (leads && target.st_uid != self.st_uid) {
                        leaveOut(name, "is not followed: its target has another owner");
                        continue;
                    }
                    if (folderEntry && holdsSupply_.count({target.st_dev, target.st_ino})) {
                        leaveOut(name, "is not followed: it leads to a folder that holds the "
                                       "supply folder");
                        continue;
                    }
                }
            }
            if (folderEntry && isHidden(name))
                continue;
            if (!fitsOneLine(name)) {
                leaveOut(name, "is left out: the name is not one line of UTF-8 text");
                continue;
            }
            if (!folderEntry) {
                entries_.append(prefix_, name);
            } else {
                subfolders.emplace_back(name);
            }
        }
        dir.reset();

        for (const std::string& name : subfolders) {
            // An unreadable or vanished subfolder is left out; it is not an error of the scan.
            const int child =
                ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (child < 0)
                continue;
            const std::size_t keep = prefix_.size();
            prefix_.append(name).push_back('/');
            searchFolder(child);
            prefix_.resize(keep);
        }
    }

    // Notes the folders that hold the one open on `fd`, up to the root: a link to one of them
    // would make the scan search the supply's surroundings, "/" at worst.
    void noteFoldersAbove(int fd) {
        Fd current(::dup(fd));
        struct stat here;
        if (!current.valid() || ::fstat(current.get(), &here) != 0)
            return;
        while (true) {
            Fd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat above;
            if (!parent.valid() || ::fstat(parent.get(), &above) != 0 ||
                (above.st_dev == here.st_dev && above.st_ino == here.st_ino))
                return;
            holdsSupply_.insert({above.st_dev, above.st_ino});
            here = above;
            current.reset(parent.release());
        }
    }

    PathList take() { return std::move(entries_); }

    std::vector<std::string>* leftOut = nullptr;

private:
    void leaveOut(const char* name, const char* why) {
        if (leftOut)
            leftOut->push_back("the entry " + shownSafely(shownAbsolute(prefix_ + name)) + " " +
                               why);
    }

    std::string prefix_;
    PathList entries_;
    // Every folder searched so far, so that a folder reached again through a link is not
    // searched a second time and a loop of links ends.
    std::unordered_set<FolderId, FolderIdHash> searched_;
    // The folders that hold the supply folder, which no link may lead the scan into.
    std::unordered_set<FolderId, FolderIdHash> holdsSupply_;
};

} // namespace

PathList scanSupply(std::string_view folder, std::vector<std::string>* leftOut) {
    const std::string path(folder);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};

    Scanner scanner(withOneTrailingDelimiter(folder));
    scanner.leftOut = leftOut;
    scanner.noteFoldersAbove(fd);
    scanner.searchFolder(fd);
    return scanner.take();
}

} // namespace orv
