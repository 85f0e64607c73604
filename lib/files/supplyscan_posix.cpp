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
// A name that is not valid UTF-8 is kept as the same bytes, so the entry still names the file
// for copyOver; what such an entry looks like once it becomes text on screen is the caller's
// business (Qt's UTF-8 decoding shows the bad bytes as U+FFFD, and a line turned back from
// that text names no file, so a copy from it fails like any missing file).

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
            bool folderEntry = false;
            switch (entry->d_type) {
            case DT_DIR:
                folderEntry = true;
                break;
            case DT_LNK:
            case DT_UNKNOWN: {
                // Only links (and file systems that do not fill d_type) cost a stat. A link
                // that leads nowhere, or into a loop of links, is not a folder: it is listed.
                struct stat target;
                folderEntry =
                    ::fstatat(folder.get(), name, &target, 0) == 0 && S_ISDIR(target.st_mode);
                break;
            }
            default:
                break;
            }
            if (!folderEntry) {
                entries_.append(prefix_, name);
            } else if (!isHidden(name)) {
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

    PathList take() { return std::move(entries_); }

private:
    std::string prefix_;
    PathList entries_;
    // Every folder searched so far, so that a folder reached again through a link is not
    // searched a second time and a loop of links ends.
    std::unordered_set<FolderId, FolderIdHash> searched_;
};

} // namespace

PathList scanSupply(std::string_view folder) {
    const std::string path(folder);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};

    Scanner scanner(withOneTrailingDelimiter(folder));
    scanner.searchFolder(fd);
    return scanner.take();
}

} // namespace orv
