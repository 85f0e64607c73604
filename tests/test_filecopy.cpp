// Copying a supply file over the target: the bytes that arrive, what a failure leaves behind,
// and what stands at the target's name afterwards.
#include "filecopy.h"

#include "tempfolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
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
    // Each mode is 0666 without the bits of the mask: 0666 without 022 is 0644.
    const Case cases[] = {{022, 0644}, {002, 0664}, {077, 0600}};
    // The mask belongs to the whole process. A fixed 022 lets enterFreshCase build its folders
    // alike in each round.
    const mode_t previous = ::umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
        enterFreshCase("umask" + std::to_string(c.umask));
        // With no old target there is no earlier mode that could be taken over.
        fs::remove(kTarget);
        ::umask(c.umask);
        // The result is kept and checked later, since a failed assertion here would leave the test
        // with the case's mask still set.
        const bool copied = orv::copyOver("supply/pic.png", kTarget);
        ::umask(022);
        ASSERT_TRUE(copied);
        struct stat st;
        ASSERT_EQ(::stat(kTarget.c_str(), &st), 0);
        // 07777 drops the file type bits and keeps the permissions with the set-id and sticky
        // bits.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    ::umask(previous);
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
