// Copying a supply file over the target: the bytes that arrive, what a failure leaves behind,
// and what stands at the target's name afterwards.
#include "filecopy.h"

#include "tempfolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs orv::copyOver on real files and compares what is on disk before and after. Each test first
// calls enterFreshCase, which builds a supply folder and a web folder and makes their parent the
// process's current folder; relative paths such as this one resolve there, so the call has to come
// before they are used. Successful copies are checked by reading the bytes back with readFile, and
// failed ones by comparing two snapshots of the whole case folder.
const std::string kTarget = "www/images/JpgForTweak.jpg";

// The same size and seed give the same bytes on every run, so a failure can be repeated. Files
// that must be told apart need different seeds.
std::string someBytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(gen());
    return bytes;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the size is read below.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    // A fatal assertion in a helper leaves only the helper; the calling test goes on with the
    // failure recorded.
    ASSERT_EQ(fs::file_size(path), bytes.size()) << path;
}

// A missing file gives nullopt and an empty file gives an empty string. The comparison with
// expected bytes therefore fails for a missing target even when zero bytes are expected.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Opening a folder for reading can succeed on Linux, so the stream's state alone does not rule
    // one out.
    if (!in || fs::is_directory(path))
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks at one level only, which is enough to show a temporary file left beside the target.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Everything under `folder` as it stands, links not followed: kind, mode, time, size and a
// hash of the bytes of each file, where each link points. Equal snapshots: nothing touched.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> items;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat st;
        if (::lstat(entry.path().c_str(), &st) != 0) {
            // ASSERT macros need a void function, so a failed lstat is recorded here without
            // stopping the walk.
            ADD_FAILURE() << "lstat " << entry.path();
            continue;
        }
        std::ostringstream item;
        // The mode includes the file type bits, so a file replaced by a link or a folder shows as
        // a difference: a regular file with mode 0644 prints as 100644. Decimal is restored for
        // the numbers that follow.
        item << std::oct << st.st_mode << std::dec;
        // Only regular files are opened, as reading a named pipe would block. Folders get no time,
        // because creating and removing a temporary file changes a folder's time even when nothing
        // is left behind.
        if (S_ISREG(st.st_mode))
            item << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " " << st.st_size
                 << " bytes, hash "
                 << std::hash<std::string>{}(readFile(entry.path()).value_or(""));
        else if (S_ISLNK(st.st_mode))
            item << " -> " << fs::read_symlink(entry.path()).string();
        items[entry.path().string()] = item.str();
    }
    return items;
}

// With a supply folder and the web server's images folder below the test's own folder.
class CopyTest : public TempFolderTest {
protected:
    // A fresh supply file and an existing target in folder `name`, made the current one.
    void enterFreshCase(const std::string& name) {
        // Without the return to the root, the second case's folder would be created inside the
        // first one's.
        fs::current_path(root_);
        fs::create_directories(name + "/supply");
        fs::create_directories(name + "/www/images");
        fs::current_path(name);
        // Three full blocks and a part of 100 bytes. The target below has another length and seed,
        // so an old target cannot pass for a finished copy.
        writeFile("supply/pic.png", someBytes(3 * kBlock + 100, 1));
        writeFile(kTarget, someBytes(kBlock + 1, 2));
    }

    static constexpr std::size_t kBlock = orv::kCopyBlockSize;
};

TEST_F(CopyTest, CopiesByteForByteOverAnyTarget) {
    struct Case {
        std::string source;
        std::size_t size;
    };
    const Case cases[] = {
        {"supply/empty.png", 0},
        {"supply/one.gif", 1},
        {"supply/block.jpg", kBlock},
        {"supply/blocks.png", 5 * kBlock + 123},
        {"supply/big.bmp", (1u << 20) + 7},
        {"supply/Ünïcødé — 写真.png", 3000},
        // A name that is not UTF-8 is still just a name.
        {"supply/bad\xff\xfe.jpg", 100},
    };
    // What stands at the target's name beforehand; a link is replaced, never written through.
    struct Before {
        const char* what;
        // Runs inside the case's folder once the old target has been removed.
        std::function<void()> make;
    };
    const Before befores[] = {
        {"no target", [] {}},
        {"a bigger target", [] { writeFile(kTarget, someBytes(6 * kBlock, 3)); }},
        {"a read-write target without read rights",
         [] {
             writeFile(kTarget, "old");
             fs::permissions(kTarget, fs::perms::owner_write);
         }},
        {"a link to another file", [] { fs::create_symlink("../../elsewhere.jpg", kTarget); }},
        {"a dangling link", [] { fs::create_symlink("../../nowhere.jpg", kTarget); }},
    };
    int round = 0;
    for (const auto& before : befores) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.source << " over " << before.what);
            // The counter rises here, before it is used for the seed: the first round works in
            // case0 with seed 8.
            enterFreshCase("case" + std::to_string(round++));
            const std::string data = someBytes(c.size, 7 + round);
            writeFile(c.source, data);
            const std::string elsewhere = someBytes(500, 5);
            writeFile("elsewhere.jpg", elsewhere);
            // Creating a link fails if its name is taken, and the case without a target relies on
            // this removal alone.
            fs::remove(kTarget);
            before.make();

            // A marker text shows that a successful copy does not write to the reason at all, not
            // even to clear it.
            std::string whyNot = "untouched";
            ASSERT_TRUE(orv::copyOver(c.source, kTarget, &whyNot));
            EXPECT_EQ(whyNot, "untouched");
            // symlink_status looks at the name itself; following a link would let one that
            // survived the copy pass as a regular file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kTarget)));
            EXPECT_EQ(readFile(kTarget), data);
            EXPECT_EQ(readFile(c.source), data);
            EXPECT_EQ(readFile("elsewhere.jpg"), elsewhere);
            EXPECT_EQ(namesIn("www/images"), std::set<std::string>{"JpgForTweak.jpg"});
        }
    }
}

TEST_F(CopyTest, TargetPathMayTakeAnyForm) {
    enterFreshCase("forms");
    const std::string data = *readFile("supply/pic.png");
    const std::string absolute = (fs::current_path() / "www/images/Abs.jpg").string();
    for (const std::string& target :
         {std::string("Bare.jpg"), std::string("./www//images/Dots.jpg"), absolute}) {
        SCOPED_TRACE(target);
        EXPECT_TRUE(orv::copyOver("supply/pic.png", target));
        EXPECT_EQ(readFile(target), data);
    }
    // Bare.jpg has no folder part and lands in the case's own folder, so it is not among these
    // names.
    EXPECT_EQ(namesIn("www/images"),
              (std::set<std::string>{"Abs.jpg", "Dots.jpg", "JpgForTweak.jpg"}));
}

// A program watching the web server's folder (a sync tool, a cache, the tests' own rotation
// count) learns of each copy once: the new file arrives at the target's name, and nothing is
// reported as written under that name afterwards.
TEST_F(CopyTest, WatchersOfTheFolderSeeOneArrivalPerCopy) {
    enterFreshCase("watched");
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, "www/images", IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE),
              0);
    constexpr int kCopies = 3;
    for (int i = 0; i < kCopies; ++i)
        ASSERT_TRUE(orv::copyOver("supply/pic.png", kTarget));

    int arrivals = 0;
    int writtenAtTarget = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(watch, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && std::string(event->name) == "JpgForTweak.jpg") {
                arrivals += (event->mask & IN_MOVED_TO) != 0;
                writtenAtTarget += (event->mask & (IN_CLOSE_WRITE | IN_CREATE)) != 0;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    EXPECT_EQ(arrivals, kCopies);
    EXPECT_EQ(writtenAtTarget, 0);
}

TEST_F(CopyTest, NewTargetIsAFreshFileOfTheCopysTime) {
    enterFreshCase("time");
    // The source's age and permissions must not travel with it.
    const timespec old[2] = {{978307200, 0}, {978307200, 0}};
    // The second entry is the time of last write, which is compared again at the end of the test.
    ASSERT_EQ(::utimensat(AT_FDCWD, "supply/pic.png", old, 0), 0);
    fs::permissions("supply/pic.png", fs::perms::owner_read);
    const auto start = std::chrono::system_clock::now();

    ASSERT_TRUE(orv::copyOver("supply/pic.png", kTarget));
    struct stat st;
    ASSERT_EQ(::stat(kTarget.c_str(), &st), 0);
    const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    // The file's time is cut to whole seconds, so the start is too, and one more second allows for
    // a file system clock that lags. A start at 100.9 s accepts 99 s or later.
    EXPECT_GE(mtime, std::chrono::floor<std::chrono::seconds>(start) - 1s);
    struct stat source;
    ASSERT_EQ(::stat("supply/pic.png", &source), 0);
    EXPECT_EQ(source.st_mtim.tv_sec, old[1].tv_sec);
}

TEST_F(CopyTest, NewTargetHasTheUsualPermissionsOfANewFile) {
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    const Case cases[] = {{022, 0644}, {002, 0664}, {027, 0640}, {077, 0600}};
    const mode_t previous = ::umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
        enterFreshCase("umask" + std::to_string(c.umask));
        fs::remove(kTarget);
        ::umask(c.umask);
        const bool copied = orv::copyOver("supply/pic.png", kTarget);
        ::umask(022);
        ASSERT_TRUE(copied);
        struct stat st;
        ASSERT_EQ(::stat(kTarget.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    ::umask(previous);
}

// The web server reads the target with the rights the target had: the new file that replaces
// it takes over its mode whatever the program's umask, never the permissions of a new file.
TEST_F(CopyTest, ReplacedTargetKeepsItsModeUnderAnyUmask) {
    const mode_t previous = ::umask(022);
    for (const mode_t mode : {0644, 0664, 0600, 0640}) {
        for (const mode_t umask : {022, 027, 077}) {
            SCOPED_TRACE(testing::Message() << "mode " << std::oct << mode << ", umask " << umask);
            enterFreshCase("mode" + std::to_string(mode) + "-" + std::to_string(umask));
            ASSERT_EQ(::chmod(kTarget.c_str(), mode), 0);
            ::umask(umask);
            const bool copied = orv::copyOver("supply/pic.png", kTarget);
            ::umask(022);
            ASSERT_TRUE(copied);
            struct stat st;
            ASSERT_EQ(::stat(kTarget.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode);
            EXPECT_EQ(readFile(kTarget), readFile("supply/pic.png"));
        }
    }
    ::umask(previous);
}

// Runs `copy` in a child process that has become user `uid` with group `gid` and the
// supplementary `groups`; tells whether the copy worked.
bool copiesAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
              const std::function<bool()>& copy) {
    const pid_t child = ::fork();
    if (child == 0) {
        const bool became = ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(gid) == 0 &&
                            ::setuid(uid) == 0;
        ::_exit(became ? (copy() ? 0 : 1) : 2);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The owner only root may keep; the group whoever belongs to it.
TEST_F(CopyTest, ReplacedTargetKeepsOwnerAndGroupAsFarAsAllowed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the cases change owners and become another user";
    constexpr uid_t kUser = 65534; // nobody
    constexpr gid_t kUserGroup = 65534;
    constexpr gid_t kMemberOf = 54322;
    constexpr gid_t kForeign = 54323;
    struct Case {
        const char* what;
        bool asRoot;
        uid_t owner;
        gid_t group;
        uid_t ownerAfter;
        gid_t groupAfter;
    };
    const Case cases[] = {
        {"root keeps another user's file as it was", true, 54321, kForeign, 54321, kForeign},
        {"a user keeps a group it belongs to", false, kUser, kMemberOf, kUser, kMemberOf},
        {"a user cannot give a group it is not in", false, kUser, kForeign, kUser, kUserGroup},
    };
    fs::permissions(root_, fs::perms::all, fs::perm_options::add);
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        enterFreshCase("owner" + std::to_string(round++));
        ASSERT_EQ(::chown(".", kUser, kUserGroup), 0);
        ASSERT_EQ(::chown("www/images", kUser, kUserGroup), 0);
        ASSERT_EQ(::chown(kTarget.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(kTarget.c_str(), 0640), 0);
        const auto copy = [] { return orv::copyOver("supply/pic.png", kTarget); };
        EXPECT_TRUE(c.asRoot ? copy() : copiesAs(kUser, kUserGroup, {kMemberOf}, copy));
        struct stat st;
        ASSERT_EQ(::stat(kTarget.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.ownerAfter);
        EXPECT_EQ(st.st_gid, c.groupAfter);
        EXPECT_EQ(st.st_mode & 07777, 0640);
        EXPECT_EQ(readFile(kTarget), readFile("supply/pic.png"));
    }
}

// A POSIX ACL as the kernel stores it: a version, then (tag, permissions, id) entries sorted
// by tag and id.
std::string
aclBytes(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
    std::string bytes;
    const auto put = [&bytes](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<char>(value >> (8 * i)));
    };
    put(2, 4);
    for (const auto& [tag, perms, id] : entries) {
        put(tag, 2);
        put(perms, 2);
        put(id, 4);
    }
    return bytes;
}

std::optional<std::string> aclOf(const std::string& path, const char* name) {
    char bytes[256];
    const ssize_t size = ::getxattr(path.c_str(), name, bytes, sizeof bytes);
    return size < 0 ? std::nullopt : std::optional<std::string>(std::string(bytes, size));
}

// The ACL travels with the target as its mode does: a reader named in it keeps its right, and
// a folder's default ACL adds none that the old target did not have.
TEST_F(CopyTest, ReplacedTargetKeepsItsAcl) {
    enum : std::uint16_t { UserObj = 1, User = 2, GroupObj = 4, Mask = 0x10, Other = 0x20 };
    constexpr std::uint32_t kNoId = 0xffffffff;
    // Owner rw, www-data (33) r, owning group none, others none: mode 0640 with a mask of r.
    const std::string serverMayRead = aclBytes({{UserObj, 6, kNoId},
                                                {User, 4, 33},
                                                {GroupObj, 0, kNoId},
                                                {Mask, 4, kNoId},
                                                {Other, 0, kNoId}});
    enterFreshCase("acl");
    if (::setxattr(kTarget.c_str(), "system.posix_acl_access", serverMayRead.data(),
                   serverMayRead.size(), 0) != 0)
        GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(errno);
    struct stat before;
    ASSERT_EQ(::stat(kTarget.c_str(), &before), 0);
    const mode_t previous = ::umask(077);
    const bool copied = orv::copyOver("supply/pic.png", kTarget);
    ::umask(previous);
    ASSERT_TRUE(copied);
    EXPECT_EQ(aclOf(kTarget, "system.posix_acl_access"), serverMayRead);
    struct stat after;
    ASSERT_EQ(::stat(kTarget.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);

    // The folder's default ACL would give a new file a named reader; the old target had none.
    enterFreshCase("defaultacl");
    ASSERT_EQ(::setxattr("www/images", "system.posix_acl_default", serverMayRead.data(),
                         serverMayRead.size(), 0),
              0);
    ASSERT_EQ(aclOf(kTarget, "system.posix_acl_access"), std::nullopt);
    ASSERT_EQ(::chmod(kTarget.c_str(), 0644), 0);
    ASSERT_TRUE(orv::copyOver("supply/pic.png", kTarget));
    EXPECT_EQ(aclOf(kTarget, "system.posix_acl_access"), std::nullopt);
    ASSERT_EQ(::stat(kTarget.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0644);
    // A new target is a new file in that folder, and gets the folder's ACL as any would.
    fs::remove(kTarget);
    ASSERT_TRUE(orv::copyOver("supply/pic.png", kTarget));
    EXPECT_NE(aclOf(kTarget, "system.posix_acl_access"), std::nullopt);
}

// The copy's new files are ".<target's name>.orvanta-" and eight letters or digits.
const std::string kLeftover = "www/images/.JpgForTweak.jpg.orvanta-a1B2c3D4";

// A copy killed before its rename leaves its new file behind; the clean-up removes exactly such
// files when no running copy holds them, and nothing else that stands beside the target.
TEST_F(CopyTest, StaleTemporariesAndNothingElseAreRemoved) {
    enterFreshCase("stale");
    const std::string elsewhere = "www/images/.JpgForTweak.jpg.orvanta-zzzzzzzz";
    // Names and kinds that resemble a leftover but are not one.
    writeFile("www/images/.JpgForTweak.jpg.original", "a user's backup");
    writeFile("www/images/.JpgForTweak.jpg.a1B2c3D4", "another program's");
    writeFile("www/images/.JpgForTweak.jpg.orvanta-a1B2c3D", "one letter short");
    writeFile("www/images/.JpgForTweak.jpg.orvanta-a1B2c3D45", "one letter long");
    writeFile("www/images/.JpgForTweak.jpg.orvanta-a1B2-3D4", "not a letter");
    writeFile("www/images/JpgForTweak.jpg.orvanta-a1B2c3D4", "not hidden");
    writeFile("www/images/.Other.jpg.orvanta-a1B2c3D4", "another target's");
    writeFile("www/images/.jpgfortweak.jpg.orvanta-a1B2c3D4", "another case");
    fs::create_directory("www/images/.JpgForTweak.jpg.orvanta-Folder00");
    ASSERT_EQ(::mkfifo("www/images/.JpgForTweak.jpg.orvanta-NamedP1p", 0644), 0);
    writeFile("outside.jpg", "reached through a link");
    fs::create_symlink("../../outside.jpg", "www/images/.JpgForTweak.jpg.orvanta-SymLink0");
    const auto others = snapshot(".");

    // Two leftovers and one that a running copy still writes (it holds its lock).
    writeFile(kLeftover, "half a picture");
    writeFile("www/images/.JpgForTweak.jpg.orvanta-00000000", "");
    writeFile(elsewhere, "still being written");
    const int writer = ::open(elsewhere.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(orv::removeStaleTemporaries(kTarget), 2);
    auto expected = others;
    expected[(fs::path(".") / elsewhere).string()] =
        snapshot(".")[(fs::path(".") / elsewhere).string()];
    EXPECT_EQ(snapshot("."), expected);

    // Once its writer is gone, it is a leftover too.
    ::close(writer);
    EXPECT_EQ(orv::removeStaleTemporaries(kTarget), 1);
    EXPECT_EQ(snapshot("."), others);
    EXPECT_EQ(orv::removeStaleTemporaries(kTarget), 0);

    // Any form of the target's path, and a folder that cannot be read, are no trouble.
    writeFile(kLeftover, "half a picture");
    fs::current_path("www/images");
    EXPECT_EQ(orv::removeStaleTemporaries("JpgForTweak.jpg"), 1);
    fs::current_path("../..");
    EXPECT_EQ(orv::removeStaleTemporaries("www/missing/JpgForTweak.jpg"), 0);
    EXPECT_EQ(orv::removeStaleTemporaries("www/images/"), 0);
    EXPECT_EQ(orv::removeStaleTemporaries(""), 0);
    EXPECT_EQ(snapshot("."), others);
}

// A failed copy clears what earlier copies left; a working one leaves others' files for the
// next start or failure, since it has no leftovers of its own.
TEST_F(CopyTest, FailedCopyRemovesStaleTemporaries) {
    enterFreshCase("afterfailure");
    writeFile(kLeftover, "half a picture");
    EXPECT_TRUE(orv::copyOver("supply/pic.png", kTarget));
    EXPECT_TRUE(fs::exists(kLeftover));
    std::string whyNot;
    EXPECT_FALSE(orv::copyOver("supply/missing.png", kTarget, &whyNot));
    EXPECT_FALSE(fs::exists(kLeftover));
    EXPECT_EQ(namesIn("www/images"), std::set<std::string>{"JpgForTweak.jpg"});
}

// Copies and clean-ups running at once, as two instances of the program would: no clean-up
// takes a running copy's file, so every copy succeeds, and nothing is left. (Without the
// copy's lock, 58 of these 150 copies failed.)
TEST_F(CopyTest, CleanUpNeverTakesARunningCopysFile) {
    enterFreshCase("concurrent");
    writeFile("supply/large.png", someBytes(4 << 20, 11));
    std::atomic<bool> done{false};
    std::atomic<int> removed{0};
    std::thread cleaner([&] {
        while (!done)
            removed += orv::removeStaleTemporaries(kTarget);
    });
    int failed = 0;
    std::string lastWhy;
    for (int i = 0; i < 150; ++i) {
        std::string whyNot;
        if (!orv::copyOver(i % 2 ? "supply/large.png" : "supply/pic.png", kTarget, &whyNot)) {
            ++failed;
            lastWhy = whyNot;
        }
    }
    done = true;
    cleaner.join();
    // A clean-up may take a file in the instant between its creation and its lock (the
    // copy then takes another name), never one that a copy has begun to write.
    EXPECT_EQ(failed, 0) << lastWhy << " (the clean-ups removed " << removed << " files)";
    EXPECT_TRUE(readFile(kTarget) == readFile("supply/large.png")); // 4 MB: not printed
    EXPECT_EQ(namesIn("www/images"), std::set<std::string>{"JpgForTweak.jpg"});
}

TEST_F(CopyTest, FailureLeavesEverythingAsItWasAndSaysWhy) {
    struct Case {
        const char* what;
        std::string source;
        std::string target;
        std::function<void()> arrange;
        // True where the source cannot be used; the time taken is then checked against the full
        // number of attempts.
        bool sourceUnusable;
        // The reason given, "@" standing for the case's folder.
        std::string why;
    };
    const std::string notFound = ": No such file or directory";
    // The expected texts also fix how paths are shown: "./www/../www/images//JpgForTweak.jpg"
    // loses its leading "./" and the doubled slash but keeps "..", while an empty source is shown
    // as a pair of quotes.
    const Case cases[] = {
        {"missing source", "supply/none.jpg", kTarget, [] {}, true,
         "cannot open the source @/supply/none.jpg" + notFound},
        {"empty source path", "", kTarget, [] {}, true, "cannot open the source \"\"" + notFound},
        {"the box's design-time line", "meFilesAvail", kTarget, [] {}, true,
         "cannot open the source @/meFilesAvail" + notFound},
        {"source is a folder", "supply", kTarget, [] {}, true, "the source @/supply is a folder"},
        {"source is a named pipe", "supply/pipe", kTarget,
         [] { ASSERT_EQ(::mkfifo("supply/pipe", 0644), 0); }, true,
         "the source @/supply/pipe is not a regular file"},
        {"missing target folder", "supply/pic.png", "www/nowhere/JpgForTweak.jpg", [] {}, false,
         "cannot create a file in @/www/nowhere/" + notFound},
        {"target folder is a file", "supply/pic.png", "supply/pic.png/JpgForTweak.jpg", [] {},
         false, "cannot look at the target @/supply/pic.png/JpgForTweak.jpg: Not a directory"},
        {"read-only target", "supply/pic.png", kTarget,
         [] { fs::permissions(kTarget, fs::perms::owner_read | fs::perms::group_read); }, false,
         "the target @/www/images/JpgForTweak.jpg is read-only"},
        {"target is a folder", "supply/pic.png", kTarget,
         [] {
             fs::remove(kTarget);
             fs::create_directory(kTarget);
         },
         false, "the target @/www/images/JpgForTweak.jpg is a folder"},
        {"target path ends in a delimiter", "supply/pic.png", "www/images/", [] {}, false,
         "the target @/www/images/ names no file"},
        {"same file, same path", kTarget, kTarget, [] {}, false,
         "the target @/www/images/JpgForTweak.jpg is the source itself"},
        {"same file, other relative path", kTarget, "./www/../www/images//JpgForTweak.jpg", [] {},
         false, "the target @/www/../www/images/JpgForTweak.jpg is the source itself"},
        {"same file through a hard link", "supply/pic.png", kTarget,
         [] {
             // A hard link has a different path but the same file behind it, so comparing path
             // texts would not find this case.
             fs::remove(kTarget);
             fs::create_hard_link("supply/pic.png", kTarget);
         },
         false, "the target @/www/images/JpgForTweak.jpg is the source itself"},
        {"same file through a link at the target's name", "supply/pic.png", kTarget,
         [] {
             // The link's text is resolved from www/images, so two levels up is the case's folder.
             // Unlike a link to some other file, which is replaced, one that leads to the source
             // is refused.
             fs::remove(kTarget);
             fs::create_symlink("../../supply/pic.png", kTarget);
         },
         false, "the target @/www/images/JpgForTweak.jpg is the source itself"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        enterFreshCase("case" + std::to_string(round++));
        c.arrange();
        // Taken after arrange, so the case's own preparations count as the state to be kept.
        const auto before = snapshot(".");

        const auto start = std::chrono::steady_clock::now();
        std::string whyNot;
        EXPECT_FALSE(orv::copyOver(c.source, c.target, &whyNot));
        const auto took = std::chrono::steady_clock::now() - start;

        // Covers the target's bytes, the source, leftover temporary files and new folders.
        EXPECT_EQ(snapshot("."), before);
        if (c.sourceUnusable) {
            // A lower bound only: each attempt is followed by its wait, and a slow machine may
            // take longer.
            EXPECT_GE(took,
                      orv::kSourceOpenAttempts * std::chrono::milliseconds(orv::kSourceOpenWaitMs));
        }
        std::string why = c.why;
        // Only the first "@" is replaced, and the reason for the empty source path has none. In
        // the first round "@/supply/none.jpg" becomes the path of that file below case0.
        if (const auto at = why.find('@'); at != std::string::npos)
            why.replace(at, 1, fs::current_path().string());
        EXPECT_EQ(whyNot, why);
        // The same cause gives the same words, and the reason is optional.
        std::string again;
        EXPECT_FALSE(orv::copyOver(c.source, c.target, &again));
        EXPECT_EQ(again, whyNot);
        EXPECT_FALSE(orv::copyOver(c.source, c.target));
    }
}

// A file too large to be a picture is refused before a byte of it is read or written; the
// files are sparse, so the test itself writes nothing of their size.
TEST_F(CopyTest, FileTooLargeToBeAPictureIsNotCopied) {
    struct Case {
        const char* name;
        std::uint64_t size;
    };
    const Case cases[] = {
        {"movie.mp4", orv::kMaxSourceBytes + 1},
        {"big.jpg", std::uint64_t{20} << 30},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        enterFreshCase("case" + std::to_string(round++));
        const std::string source = std::string("supply/") + c.name;
        writeFile(source, "");
        fs::resize_file(source, c.size);
        const auto before = snapshot("www");

        std::string whyNot;
        EXPECT_FALSE(orv::copyOver(source, kTarget, &whyNot));
        EXPECT_EQ(snapshot("www"), before);
        EXPECT_EQ(whyNot, "the source " + (fs::current_path() / source).string() +
                              " is too large to be a picture (more than 1040 MiB)");
    }
    // Up to the bound a file is copied, whatever it holds: the loader judges it afterwards.
    enterFreshCase("small");
    writeFile("supply/clip.mp4", someBytes(kBlock, 3));
    EXPECT_TRUE(orv::copyOver("supply/clip.mp4", kTarget));
    EXPECT_EQ(readFile(kTarget), someBytes(kBlock, 3));
}

// A camera still writing its file into the supply: the partial file is not served, the pick
// is refused as being written, and the finished file is served at its next pick however
// fresh it still is.
TEST_F(CopyTest, FileStillBeingWrittenIsNotCopied) {
    enterFreshCase("camera");
    const std::string source = "supply/camera.jpg";
    writeFile(source, someBytes(2 * kBlock, 4));
    const auto before = snapshot("www");
    std::atomic<bool> stop{false};
    std::thread camera([&] {
        const int fd = ::open(source.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // A byte at a time without a pause, so the file grows during every look at it.
        while (!stop.load())
            ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
    });
    std::vector<std::string> reasons;
    for (int pick = 0; pick < 3; ++pick) {
        std::string whyNot;
        EXPECT_FALSE(orv::copyOver(source, kTarget, &whyNot));
        reasons.push_back(whyNot);
    }
    stop = true;
    camera.join();
    EXPECT_EQ(snapshot("www"), before);
    const std::string why =
        "the source " + (fs::current_path() / source).string() + " is still being written";
    EXPECT_EQ(reasons, std::vector<std::string>(3, why));

    // Finished a moment ago: served whole.
    EXPECT_TRUE(orv::copyOver(source, kTarget));
    EXPECT_EQ(readFile(kTarget), readFile(source));
}

TEST_F(CopyTest, FailedWriteLeavesTheTargetAsItWas) {
    // A file size limit makes the disk look full halfway through the copy.
    enterFreshCase("full");
    writeFile("supply/large.png", someBytes(8 * kBlock + 10, 9));
    const auto before = snapshot(".");

    rlimit previous;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // By default SIGXFSZ ends the process; when it is ignored, the write fails with "File too
    // large" instead and copyOver can report it.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    // The limit falls inside the sixth block of a source of more than eight, so writing starts
    // well and then fails. Only the soft limit is lowered, which lets an unprivileged process
    // raise it again.
    limited.rlim_cur = 5 * kBlock + 123;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::string whyNot;
    // Limit and signal handler are put back before anything is checked, because they apply to the
    // whole process, including files the test program itself writes.
    const bool copied = orv::copyOver("supply/large.png", kTarget, &whyNot);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(copied);
    EXPECT_EQ(snapshot("."), before);
    EXPECT_EQ(whyNot, "cannot write a new file in " + fs::current_path().string() +
                          "/www/images/: File too large");
}

} // namespace
