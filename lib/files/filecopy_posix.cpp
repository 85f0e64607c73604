#include "filecopy.h"

#include "filecopysteps.h"
#include "paths.h"
#include "posixfd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace orv {
namespace {

using posix::Fd;

// Opens the source for reading if it is a regular file; otherwise -1 with `error` set (0 for
// something that opens but is not a file). O_NONBLOCK keeps a named pipe in the supply folder
// (the scan lists those too) from blocking until a writer comes along; on a regular file it
// changes nothing. Linux has no sharing modes, so others may still write to the source
// meanwhile; the copy only ever reads it.
int openSource(const std::string& source, struct stat& st, int& error) {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        error = 0;
        ::close(fd);
        return -1;
    }
    return fd;
}

// A read-only file is one nobody may write. Root passes access(W_OK) for every file, and
// rename would replace the file anyway, so the mode bits decide too: a file without any
// write bit counts as read-only for everybody, as it would be for a program that opened it
// for writing on a system without a superuser.
bool isReadOnly(const std::string& path, const struct stat& st) {
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(path.c_str(), W_OK) != 0;
}

std::string randomSuffix() {
    static constexpr char kAlphabet[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // Unpredictable names are not needed, only ones unlikely to be taken: O_EXCL and a
        // retry deal with the rest.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                                 (static_cast<unsigned long long>(::getpid()) << 32);
        for (unsigned char& byte : bytes) {
            byte = static_cast<unsigned char>(mix);
            mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
        }
    }
    std::string suffix;
    for (const unsigned char byte : bytes)
        suffix.push_back(kAlphabet[byte % (sizeof kAlphabet - 1)]);
    return suffix;
}

// The target's path in its two parts: the folder (empty, or ending in '/') and the name.
struct TargetParts {
    std::string_view folder;
    std::string_view name;
};

TargetParts splitTarget(std::string_view target) {
    const std::size_t nameAt = fileNameStart(target);
    return {target.substr(0, nameAt), target.substr(nameAt)};
}

// The copy's new file is named ".<target's name>.orvanta-XXXXXXXX" beside the target (the
// name cut to 200 bytes, so the whole stays within the 255 a name may have; eight letters or
// digits at random). Hidden, and unmistakable: the clean-up below removes nothing but names of
// exactly this form.
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::string_view kTemporaryMark = ".orvanta-";
constexpr std::size_t kRandomLength = 8;

std::string temporaryPrefix(std::string_view name) {
    std::string prefix = ".";
    prefix.append(name.substr(0, kMaxNameBytes));
    prefix.append(kTemporaryMark);
    return prefix;
}

bool isTemporaryName(std::string_view entry, std::string_view prefix) {
    if (entry.size() != prefix.size() + kRandomLength || !entry.starts_with(prefix))
        return false;
    for (const char c : entry.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    return true;
}

// Whether two stats are of one file.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the fresh file `path` (just made as `written`) once more, read-only, and locks it as
// ours for as long as that descriptor stays open, so that no clean-up takes it for a leftover.
// The lock sits on a descriptor that never wrote: it is closed after the rename, and closing
// a written one there would tell watchers of the folder that the target was written once more.
// -1 when a clean-up got to the file first (it holds the lock, or has already removed it): the
// copy then takes another name.
int lockAsOurs(int written, const std::string& path) {
    Fd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    struct stat made;
    struct stat opened;
    if (!reader.valid()) {
        if (errno == ENOENT || ::fstat(written, &made) != 0)
            return -1;
        // A umask that leaves the owner no read permission: the written descriptor locks.
        reader.reset(::fcntl(written, F_DUPFD_CLOEXEC, 0));
        if (!reader.valid())
            return -1;
    }
    if (::fstat(written, &made) != 0 || ::fstat(reader.get(), &opened) != 0 ||
        !sameFile(made, opened))
        return -1;
    // Without locks on this file system no clean-up removes anything either.
    if (::flock(reader.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return -1;
    if (::fstat(reader.get(), &opened) != 0 || opened.st_nlink == 0)
        return -1;
    return reader.release();
}

// A copy holds an exclusive flock on its new file from just after creating it until it has
// been renamed over the target; the lock goes with the process, however it ends. So a file of
// the copy's naming that can be locked has no writer left: it is removed, under the lock, if
// its name still leads to it. A writer that finds its fresh file locked, or already unlinked,
// takes another name. Where the file system has no such locks, nothing is removed.
bool removeIfAbandoned(int folder, const char* name) {
    struct stat seen;
    if (::fstatat(folder, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode))
        return false;
    Fd file(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened;
    if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !sameFile(opened, seen) ||
        ::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    if (::fstatat(folder, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(opened, seen))
        return false;
    return ::unlinkat(folder, name, 0) == 0;
}

// The access list that a file's ACL is kept in, beside its mode.
constexpr char kAclName[] = "system.posix_acl_access";

// Gives the new file `fd` who may read the old one, `old` (the target, at `path`): a write in
// place kept the target's owner, group, mode and ACL, and a rename must too, or the web
// server's workers (www-data) lose the right to read the picture when the program runs under a
// strict umask. The owner only root may give away; the group only a member of it may set; the
// rest is left as a new file has it. The ACL comes before the mode, which then sets its mask as
// the old one had it. False, with errno, when the mode cannot be set.
bool keepAccess(int fd, const std::string& path, const struct stat& old) {
    const uid_t owner = ::geteuid() == 0 ? old.st_uid : static_cast<uid_t>(-1);
    if (::fchown(fd, owner, old.st_gid) != 0) {
        // A group the user is not in: the new file keeps the user's own.
    }
    const ssize_t size = ::getxattr(path.c_str(), kAclName, nullptr, 0);
    std::vector<char> acl(size > 0 ? static_cast<std::size_t>(size) : 0);
    if (size > 0 && ::getxattr(path.c_str(), kAclName, acl.data(), acl.size()) == size)
        (void)::fsetxattr(fd, kAclName, acl.data(), acl.size(), 0);
    else
        // A folder's default ACL gave the new file one that the old file did not have.
        (void)::fremovexattr(fd, kAclName);
    return ::fchmod(fd, old.st_mode & 0777) == 0;
}

// Which side of the copy failed, and the system's error.
struct DataError {
    enum Side { Reading, Writing, Either } side = Either;
    int error = 0;
};

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        // A block that cannot be written in full (disk full, size limit) fails the copy; the
        // error shows on the write that finds no more room.
        if (written < 0)
            return false;
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// What one call of copy_file_range copies. Small enough that a writer still busy with the
// source (which the copy must notice) is seen by the file's access events while the copy runs,
// large enough that a 100 MB picture takes a hundred calls.
constexpr std::size_t kCopyChunkSize = std::size_t{1} << 20;

// Copies inside the kernel, without passing every byte through this process: a 100 MB picture
// otherwise costs a read and a write of each page on the thread that rotates. Returns false
// with `fallBack` set when the file systems cannot do it (or the file reads as empty this way,
// as some special files do), so the plain loop copies instead.
bool copyInKernel(int from, int to, bool& fallBack, std::uint64_t& copied, DataError& failure) {
    fallBack = false;
    bool first = true;
    for (;;) {
        const ssize_t got = ::copy_file_range(from, nullptr, to, nullptr, kCopyChunkSize, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && first &&
            (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
             errno == EBADF || errno == EPERM)) {
            fallBack = true;
            return false;
        }
        if (got < 0) {
            // The call does not say which side failed; these errors can only be the writer's.
            const bool writing =
                errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == EROFS;
            failure = {writing ? DataError::Writing : DataError::Either, errno};
            return false;
        }
        if (got == 0) {
            fallBack = first;
            return !first;
        }
        copied += static_cast<std::uint64_t>(got);
        first = false;
    }
}

bool copyData(int from, int to, std::uint64_t& copied, DataError& failure) {
    copied = 0;
    bool fallBack = false;
    if (copyInKernel(from, to, fallBack, copied, failure))
        return true;
    if (!fallBack)
        return false;
    char block[kCopyBlockSize];
    copied = 0;
    for (;;) {
        const ssize_t got = ::read(from, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            failure = {DataError::Reading, errno};
            return false;
        }
        if (got == 0)
            return true;
        if (!writeAll(to, block, static_cast<std::size_t>(got))) {
            failure = {DataError::Writing, errno};
            return false;
        }
        copied += static_cast<std::uint64_t>(got);
    }
}

// A camera or a sync tool may still be writing the source while it is copied: Linux has no
// sharing mode to keep it out. The copy only counts when the source is, after reading, what it
// was before (same size, same modification and change times) and every byte of it was read.
bool sourceUnchanged(int fd, const struct stat& before, std::uint64_t copied) {
    struct stat after;
    if (::fstat(fd, &after) != 0)
        return false;
    return after.st_size == before.st_size && static_cast<std::uint64_t>(after.st_size) == copied &&
           after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
           after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
           after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
           after.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

} // namespace

namespace copysteps {

struct Copy::State {
    const std::string& source;
    const std::string& target;
    TargetParts parts;
    struct stat sourceStat {};
    Fd from;
    // What stands at the target's name, when anything does.
    bool hadTarget = false;
    struct stat atName {};
    std::string temporary;
    bool madeTemporary = false;
    bool placed = false;
    Fd to;
    Fd lock;
    std::uint64_t copied = 0;

    State(const std::string& source, const std::string& target)
        : source(source), target(target), parts(splitTarget(target)) {}
    // A new file that did not become the target is removed again.
    ~State() {
        if (madeTemporary && !placed) {
            to.close();
            ::unlink(temporary.c_str());
        }
    }
};

Copy::Copy(const std::string& source, const std::string& target)
    : state_(std::make_unique<State>(source, target)) {}

Copy::~Copy() = default;

Outcome Copy::openSource() {
    State& s = *state_;
    int openError = 0;
    for (int attempt = 0; attempt < kSourceOpenAttempts && !s.from.valid(); ++attempt) {
        s.from.reset(orv::openSource(s.source, s.sourceStat, openError));
        if (!s.from.valid())
            std::this_thread::sleep_for(std::chrono::milliseconds(kSourceOpenWaitMs));
    }
    if (s.from.valid())
        return {};
    if (openError != 0)
        return Failure{Failed::SourceNotOpened, static_cast<unsigned long>(openError)};
    return Failure{S_ISDIR(s.sourceStat.st_mode) ? Failed::SourceIsFolder : Failed::SourceNotAFile};
}

std::uint64_t Copy::sourceSize() const {
    return static_cast<std::uint64_t>(state_->sourceStat.st_size);
}

double Copy::sourceAge() const {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const struct timespec& changed = state_->sourceStat.st_mtim;
    return double(now.tv_sec - changed.tv_sec) + double(now.tv_nsec - changed.tv_nsec) / 1e9;
}

bool Copy::sourceChangedSinceOpened() const {
    const State& s = *state_;
    return !sourceUnchanged(s.from.get(), s.sourceStat,
                            static_cast<std::uint64_t>(s.sourceStat.st_size));
}

Outcome Copy::checkTarget() {
    State& s = *state_;
    if (s.parts.name.empty())
        return Failure{Failed::TargetNamesNoFile};
    // What stands at the target's name decides: a symbolic link planted there is replaced
    // by the new file, never written through, unless it leads back to the source.
    s.hadTarget = ::lstat(s.target.c_str(), &s.atName) == 0;
    if (!s.hadTarget) {
        if (const int error = errno; error != ENOENT)
            return Failure{Failed::TargetNotLookedAt, static_cast<unsigned long>(error)};
        return {};
    }
    struct stat resolved;
    if (::stat(s.target.c_str(), &resolved) == 0 && sameFile(resolved, s.sourceStat))
        return Failure{Failed::TargetIsSource};
    if (S_ISDIR(s.atName.st_mode))
        return Failure{Failed::TargetIsFolder};
    if (!S_ISLNK(s.atName.st_mode) && isReadOnly(s.target, s.atName))
        return Failure{Failed::TargetReadOnly};
    return {};
}

// The new content goes to a file of its own beside the target and is renamed over it, so the
// web server reads the old picture or the new one, never a half-written one. O_EXCL makes it a
// file of our own, never the target or another program's file. 0666 lets the umask give a new
// target the permissions of any new file; one that replaces a file takes over that file's
// access. No fsync: the rename already gives readers all or nothing; only a power cut right
// after a copy could leave an empty picture, and the next rotation replaces it anyway.
Outcome Copy::createNewFile() {
    State& s = *state_;
    const std::string prefix = std::string(s.parts.folder) + temporaryPrefix(s.parts.name);
    int createError = EEXIST;
    for (int attempt = 0; attempt < 100 && !s.to.valid(); ++attempt) {
        s.temporary = prefix + randomSuffix();
        s.to.reset(
            ::open(s.temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOCTTY, 0666));
        if (!s.to.valid()) {
            createError = errno;
            if (createError != EEXIST)
                break;
            continue;
        }
        s.lock.reset(lockAsOurs(s.to.get(), s.temporary));
        if (!s.lock.valid())
            s.to.close(); // a clean-up took it for a leftover and removes it
    }
    if (!s.to.valid())
        return Failure{Failed::FileNotCreated, static_cast<unsigned long>(createError)};
    s.madeTemporary = true;
    // A link at the target's name is replaced by a new file (never written through), so it
    // passes on nothing.
    if (s.hadTarget && S_ISREG(s.atName.st_mode) && !keepAccess(s.to.get(), s.target, s.atName))
        return Failure{Failed::PermissionsNotSet, static_cast<unsigned long>(errno)};
    return {};
}

Outcome Copy::writeNewFile() {
    State& s = *state_;
    DataError dataError;
    if (!copyData(s.from.get(), s.to.get(), s.copied, dataError)) {
        const auto error = static_cast<unsigned long>(dataError.error);
        switch (dataError.side) {
        case DataError::Reading:
            return Failure{Failed::SourceNotRead, error};
        case DataError::Writing:
            return Failure{Failed::NewFileNotWritten, error};
        case DataError::Either:
            break;
        }
        return Failure{Failed::SourceNotCopied, error};
    }
    if (!s.to.close())
        return Failure{Failed::NewFileNotWritten, static_cast<unsigned long>(errno)};
    if (!sourceUnchanged(s.from.get(), s.sourceStat, s.copied))
        return Failure{Failed::SourceChanged};
    return {};
}

Outcome Copy::replaceTarget() {
    State& s = *state_;
    if (::rename(s.temporary.c_str(), s.target.c_str()) != 0)
        return Failure{Failed::TargetNotReplaced, static_cast<unsigned long>(errno)};
    s.placed = true;
    return {};
}

std::string Copy::shownFolder() const {
    return shownAbsolute(state_->parts.folder.empty() ? "./" : state_->parts.folder);
}

// The text of a system error, as strerror gives it (thread-safe, unlike strerror).
std::string errorText(unsigned long error) {
    return std::system_category().message(static_cast<int>(error));
}

int removeStale(const std::string& target) {
    const TargetParts parts = splitTarget(target);
    if (parts.name.empty())
        return 0;
    const std::string folderPath = parts.folder.empty() ? "." : std::string(parts.folder);
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(folderPath.c_str()), ::closedir);
    if (!folder)
        return 0;
    const std::string prefix = temporaryPrefix(parts.name);
    int removed = 0;
    while (const dirent* entry = ::readdir(folder.get())) {
        if (isTemporaryName(entry->d_name, prefix) &&
            removeIfAbandoned(::dirfd(folder.get()), entry->d_name))
            ++removed;
    }
    return removed;
}

} // namespace copysteps
} // namespace orv
