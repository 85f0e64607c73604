// The supply scan on real folders: what is listed, what is skipped, in which order, and how
// the entries are spelt.
#include "supplyscan.h"

#include "pathlistcheck.h"

#include "tempfolder.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using pathlistcheck::entriesOf;

namespace {

// Paths are taken relative to the current directory, and missing parent folders are made first. A
// failed assertion here only leaves this helper: the calling test is marked failed but runs on.
void makeFile(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
}

using ScanTest = TempFolderTest;

// The order the scan must give for the entries in `expected`: each folder read in its own
// enumeration order (std::filesystem reads it with readdir, like the scan), its files first,
// then its subfolders that hold expected entries. Which entries belong is not decided here
// but by the literal list of the test.
void expectedOrder(const fs::path& disk, const std::string& prefix,
                   const std::set<std::string>& expected, std::vector<std::string>& out) {
    // Subfolders are held back until the whole folder has been read, so that a file enumerated
    // after a folder still comes before that folder's contents.
    std::vector<std::string> subfolders;
    for (const auto& entry : fs::directory_iterator(disk)) {
        const std::string name = entry.path().filename().string();
        const std::string path = prefix + name;
        // An expected path counts as an entry whatever its type, which is how pipes, sockets and
        // links get into the order.
        if (expected.count(path)) {
            out.push_back(path);
            continue;
        }
        // The closing slash keeps a name from matching a longer one: "QuotesSupply/Sub/" does not
        // match "QuotesSupply/Subway/x.jpg". A folder without files of its own still counts:
        // "QuotesSupply/Only/" matches "QuotesSupply/Only/Inner/g.jpg".
        const std::string below = path + "/";
        const bool holdsExpected = std::any_of(expected.begin(), expected.end(), [&](auto& e) {
            return e.compare(0, below.size(), below) == 0;
        });
        // is_directory follows links, so "Out" is entered like a folder. Link loops end the
        // recursion because no expected entry starts with, say, "QuotesSupply/Sub/back/".
        if (entry.is_directory() && holdsExpected)
            subfolders.push_back(name);
    }
    for (const auto& name : subfolders)
        expectedOrder(disk / name, prefix + name + "/", expected, out);
}

TEST_F(ScanTest, ListsFilesDepthFirstAndSkipsHiddenFolders) {
    // Names not in readdir's likely order, so that a sorted result would show.
    for (const char* name :
         {"QuotesSupply/b.jpg", "QuotesSupply/a.PNG", "QuotesSupply/readme", "QuotesSupply/.x.jpg",
          "QuotesSupply/Ünïcødé — 写真.png", "QuotesSupply/bad\xff\xfe name.jpg",
          "QuotesSupply/two\nlines.jpg", "QuotesSupply/Sub/c.jpg", "QuotesSupply/Sub/Deep/d.jpg",
          "QuotesSupply/.Hid/e.jpg", "QuotesSupply/.Hid/Below/f.jpg",
          "QuotesSupply/Only/Inner/g.jpg", "Outside/o.jpg", "Outside/inner/i.jpg"})
        makeFile(name);
    fs::create_directories("QuotesSupply/Empty/Emptier");
    ASSERT_EQ(::mkfifo("QuotesSupply/pipe", 0644), 0);
    {
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "QuotesSupply/sock");
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(sock);
    }
    fs::create_symlink("nowhere.jpg", "QuotesSupply/gone.jpg");
    fs::create_symlink("b.jpg", "QuotesSupply/alias.jpg");
    fs::create_symlink("../Outside", "QuotesSupply/Out");
    fs::create_symlink("../Outside", "QuotesSupply/.HidLink");
    // Loops: back to the supply folder, and a folder into itself.
    fs::create_symlink("..", "QuotesSupply/Sub/back");
    fs::create_symlink(".", "QuotesSupply/Sub/Deep/self");

    const std::set<std::string> expected = {
        "QuotesSupply/b.jpg",
        "QuotesSupply/a.PNG",
        "QuotesSupply/readme",
        "QuotesSupply/.x.jpg",
        "QuotesSupply/Ünïcødé — 写真.png",
        // Not here: "bad\xff\xfe name.jpg" and "two\nlines.jpg", which the file list could
        // not carry (LeavesOutNamesTheFileListCannotCarry).
        "QuotesSupply/pipe",
        "QuotesSupply/sock",
        "QuotesSupply/gone.jpg",
        "QuotesSupply/alias.jpg",
        "QuotesSupply/Sub/c.jpg",
        "QuotesSupply/Sub/Deep/d.jpg",
        "QuotesSupply/Only/Inner/g.jpg",
        "QuotesSupply/Out/o.jpg",
        "QuotesSupply/Out/inner/i.jpg",
    };
    std::vector<std::string> order;
    expectedOrder("QuotesSupply", "QuotesSupply/", expected, order);
    ASSERT_EQ(order.size(), expected.size());

    const std::vector<std::string> got = entriesOf(orv::scanSupply("QuotesSupply"));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
    EXPECT_EQ(got, order);
}

// Names that the file list would read back as other names or as two are left out, each told
// once with its path escaped; the rest of the folder is listed as usual.
TEST_F(ScanTest, LeavesOutNamesTheFileListCannotCarry) {
    struct Case {
        std::string name; // below QuotesSupply
        std::string shown;
        bool folder = false;
    };
    const Case cases[] = {
        {"a\nb.png", "a\\nb.png"},
        {"x\rsecret.txt", "x\\rsecret.txt"},
        {"bad\xff\xfe name.jpg", "bad\\xff\\xfe name.jpg"},
        {"half \xe5\x86.jpg", "half \\xe5\\x86.jpg"},
        {"surrogate \xed\xa0\x80.jpg", "surrogate \\xed\\xa0\\x80.jpg"},
        {"overlong \xc0\xaf.jpg", "overlong \\xc0\\xaf.jpg"},
        {"para\u2029graph.png", "para\\u2029graph.png"},
        {"line\u2028sep.png", "line\\u2028sep.png"},
        {"frame\ufdd0.png", "frame\\ufdd0.png"},
        // A folder's name counts too: nothing below it is listed.
        {"Sub\nDir", "Sub\\nDir", true},
    };
    for (const auto& c : cases)
        makeFile("QuotesSupply/" + c.name + (c.folder ? "/below.jpg" : ""));
    // Names that fit stay, unusual as they are.
    makeFile("QuotesSupply/tab\there \x1b.jpg");
    makeFile("QuotesSupply/写真 — ü.png");

    std::vector<std::string> leftOut;
    const std::vector<std::string> got = entriesOf(orv::scanSupply("QuotesSupply", &leftOut));
    EXPECT_EQ(
        std::set<std::string>(got.begin(), got.end()),
        (std::set<std::string>{"QuotesSupply/tab\there \x1b.jpg", "QuotesSupply/写真 — ü.png"}));
    std::set<std::string> want;
    for (const auto& c : cases)
        want.insert("the entry " + root_.string() + "/QuotesSupply/" + c.shown +
                    " is left out: the name is not one line of UTF-8 text");
    EXPECT_EQ(std::set<std::string>(leftOut.begin(), leftOut.end()), want);
    EXPECT_EQ(leftOut.size(), want.size()) << "each said once";
    EXPECT_EQ(entriesOf(orv::scanSupply("QuotesSupply")), got) << "the notes are optional";
}

// Links are followed as web servers follow them by default: only where the link and its target
// have the same owner, so that a link planted in a shared supply publishes none of the user's
// files. As root every file is root's, so the other owner is made with chown.
TEST_F(ScanTest, FollowsALinkOnlyWhenItAndItsTargetHaveOneOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the cases give files and links another owner";
    constexpr uid_t kOther = 65534;
    makeFile("Mine/mine.jpg");
    makeFile("Theirs/theirs.jpg");
    makeFile("Private/id_ed25519");
    makeFile("QuotesSupply/own.jpg");
    ASSERT_EQ(::chown("Theirs", kOther, kOther), 0);
    ASSERT_EQ(::chown("Theirs/theirs.jpg", kOther, kOther), 0);
    // Mine: root's links to root's files and folders.
    fs::create_symlink("../Mine/mine.jpg", "QuotesSupply/mine.jpg");
    fs::create_symlink("../Mine", "QuotesSupply/MineLink");
    // Planted by root into another's files: refused.
    fs::create_symlink("../Theirs/theirs.jpg", "QuotesSupply/planted.jpg");
    fs::create_symlink("../Theirs", "QuotesSupply/PlantedFolder");
    // Planted by the other user into root's files: refused.
    fs::create_symlink("../Private/id_ed25519", "QuotesSupply/key.jpg");
    ASSERT_EQ(::lchown("QuotesSupply/key.jpg", kOther, kOther), 0);
    // The other user's own link to their own picture: followed.
    fs::create_symlink("../Theirs/theirs.jpg", "QuotesSupply/theirs.jpg");
    ASSERT_EQ(::lchown("QuotesSupply/theirs.jpg", kOther, kOther), 0);

    std::vector<std::string> leftOut;
    const std::vector<std::string> got = entriesOf(orv::scanSupply("QuotesSupply", &leftOut));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{"QuotesSupply/own.jpg", "QuotesSupply/mine.jpg",
                                     "QuotesSupply/MineLink/mine.jpg", "QuotesSupply/theirs.jpg"}));
    const std::string at = root_.string() + "/QuotesSupply/";
    const std::string why = " is not followed: its target has another owner";
    EXPECT_EQ(std::set<std::string>(leftOut.begin(), leftOut.end()),
              (std::set<std::string>{"the entry " + at + "planted.jpg" + why,
                                     "the entry " + at + "PlantedFolder" + why,
                                     "the entry " + at + "key.jpg" + why}));
}

// The user's own link to a folder that holds the supply would make the scan search all around
// it, the whole file system for a link to "/": such a link is left out and said.
TEST_F(ScanTest, NeverFollowsALinkToAFolderThatHoldsTheSupply) {
    makeFile("Outside/o.jpg");
    makeFile("Share/QuotesSupply/a.jpg");
    fs::create_symlink("/", "Share/QuotesSupply/root");
    fs::create_symlink(root_, "Share/QuotesSupply/top");
    fs::create_symlink("..", "Share/QuotesSupply/up");
    // Into the supply itself: a loop, ended silently as before.
    fs::create_symlink(".", "Share/QuotesSupply/self");

    std::vector<std::string> leftOut;
    EXPECT_EQ(entriesOf(orv::scanSupply("Share/QuotesSupply", &leftOut)),
              std::vector<std::string>{"Share/QuotesSupply/a.jpg"});
    const std::string at = root_.string() + "/Share/QuotesSupply/";
    const std::string why = " is not followed: it leads to a folder that holds the supply folder";
    EXPECT_EQ(
        std::set<std::string>(leftOut.begin(), leftOut.end()),
        (std::set<std::string>{"the entry " + at + "root" + why, "the entry " + at + "top" + why,
                               "the entry " + at + "up" + why}));
}

TEST_F(ScanTest, SearchesAFolderReachedTwiceOnlyOnce) {
    makeFile("Outside/o.jpg");
    makeFile("QuotesSupply/a.jpg");
    fs::create_directory("QuotesSupply/Sub");
    fs::create_symlink("../Outside", "QuotesSupply/L1");
    fs::create_symlink("../Outside", "QuotesSupply/L2");
    fs::create_symlink("../../Outside", "QuotesSupply/Sub/L3");
    std::string first;
    // Which link wins depends on the enumeration order, so the test reads it from the disk. If
    // "Sub" comes before "L1" and "L2", the depth-first search finishes "Sub" first and reaches
    // Outside through "Sub/L3".
    for (const auto& entry : fs::directory_iterator("QuotesSupply")) {
        const std::string name = entry.path().filename().string();
        if (name == "L1" || name == "L2") {
            first = name;
            break;
        }
        if (name == "Sub") {
            first = "Sub/L3";
            break;
        }
    }

    const std::vector<std::string> got = entriesOf(orv::scanSupply("QuotesSupply"));
    const std::vector<std::string> want = {"QuotesSupply/a.jpg",
                                           "QuotesSupply/" + first + "/o.jpg"};
    EXPECT_EQ(got, want);
}

TEST_F(ScanTest, CollapsesTrailingDelimiters) {
    makeFile("QuotesSupply/a.jpg");
    makeFile("QuotesSupply/Sub/b.jpg");
    // Each folder holds a single file, so this order is fixed however the file system enumerates.
    const std::vector<std::string> below = {"a.jpg", "Sub/b.jpg"};
    const std::string absolute = root_.string() + "/QuotesSupply";

    struct Case {
        std::string folder;
        std::string prefix;
    };
    const Case cases[] = {
        {"QuotesSupply", "QuotesSupply/"},
        {"QuotesSupply/", "QuotesSupply/"},
        {"QuotesSupply///", "QuotesSupply/"},
        {"./QuotesSupply//", "./QuotesSupply/"},
        {"Sub/../QuotesSupply", "Sub/../QuotesSupply/"},
        {absolute + "//", absolute + "/"},
    };
    // "Sub/../QuotesSupply" only resolves if "Sub" exists in the working folder; the one inside
    // QuotesSupply does not serve.
    fs::create_directory("Sub");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        std::vector<std::string> want;
        for (const auto& name : below)
            want.push_back(c.prefix + name);
        EXPECT_EQ(entriesOf(orv::scanSupply(c.folder)), want);
    }
}

TEST_F(ScanTest, GivesNothingWithoutFiles) {
    std::ofstream("AFile") << "not a folder";
    fs::create_directories("NoFiles/A/B");
    fs::create_directories("NoFiles/C");
    makeFile("NoFiles/.Hidden/e.jpg");
    // A link to a folder is searched, not listed, so one leading to an empty folder adds nothing.
    fs::create_symlink("A", "NoFiles/LinkToA");

    for (const char* folder : {"Missing", "Missing/", "AFile", "AFile/", "NoFiles", ""}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(entriesOf(orv::scanSupply(folder)), std::vector<std::string>{});
    }
}

// Scans as an unprivileged user: as root every folder is readable whatever its mode, so the
// scan then runs in a child process that has dropped to the user nobody.
std::vector<std::string> scanUnprivileged(const char* folder, bool& ran) {
    // Tells a scan that found nothing from one that could not be run, as both return an empty
    // list.
    ran = true;
    if (::geteuid() != 0)
        return entriesOf(orv::scanSupply(folder));

    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        ran = false;
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        // The group goes first: once the user is dropped, the process may no longer change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const orv::PathList list = orv::scanSupply(folder);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string entry(list[i]);
            // The terminating NUL is sent as the separator, since a file name can hold a line
            // break but never a NUL. A short write counts as failure.
            if (::write(pipeFds[1], entry.c_str(), entry.size() + 1) !=
                static_cast<ssize_t>(entry.size() + 1))
                ::_exit(3);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string bytes;
    char buffer[256];
    ssize_t got;
    // The pipe is drained before waiting for the child, which could otherwise block on a full pipe
    // and never exit. The end is seen only because the parent has closed its own write end.
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(got));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ran = false;
        return {};
    }
    std::vector<std::string> entries;
    // For the bytes "a\0bc\0" the first end is 1, giving "a"; the next start is 2 and end 4,
    // giving "bc"; start 5 equals the size and stops the loop.
    for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t end = bytes.find('\0', start);
        entries.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

TEST_F(ScanTest, SkipsUnreadableFolders) {
    makeFile("QuotesSupply/a.jpg");
    makeFile("QuotesSupply/Locked/l.jpg");
    makeFile("QuotesSupply/Open/o.jpg");
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
    // The unprivileged user needs search permission on each of these folders, so they are opened
    // whatever the umask or the temporary folder's mode.
    for (const fs::path& path :
         {root_, fs::path("QuotesSupply"), fs::path("QuotesSupply/Open"),
          fs::path("QuotesSupply/a.jpg"), fs::path("QuotesSupply/Open/o.jpg")})
        fs::permissions(path, open);
    fs::permissions("QuotesSupply/Locked", fs::perms::none);

    bool ran = false;
    const std::vector<std::string> got = scanUnprivileged("QuotesSupply", ran);
    if (!ran)
        GTEST_SKIP() << "cannot scan as an unprivileged user here";
    const std::vector<std::string> want = {"QuotesSupply/a.jpg", "QuotesSupply/Open/o.jpg"};
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              std::set<std::string>(want.begin(), want.end()));

    // A locked starting folder gives an empty list too. Checking ran afterwards makes sure that
    // this came from a scan and not from a failed child.
    EXPECT_EQ(scanUnprivileged("QuotesSupply/Locked", ran), std::vector<std::string>{});
    EXPECT_TRUE(ran);
}

} // namespace
