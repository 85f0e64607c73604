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
    // Opening a pipe that has no writer would block, so the scan has to list it without reading
    // it.
    ASSERT_EQ(::mkfifo("QuotesSupply/pipe", 0644), 0);
    {
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "QuotesSupply/sock");
        // bind creates the socket file, and closing the descriptor afterwards leaves it in the
        // folder.
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(sock);
    }
    // A link's target is stored unchecked, so this one leads nowhere and must still be listed.
    fs::create_symlink("nowhere.jpg", "QuotesSupply/gone.jpg");
    fs::create_symlink("b.jpg", "QuotesSupply/alias.jpg");
    // Link targets are resolved from the folder holding the link, hence "../Outside". The files
    // found there are spelt through the link, as "QuotesSupply/Out/o.jpg".
    fs::create_symlink("../Outside", "QuotesSupply/Out");
    // Leads to the same folder as "Out" but has a hidden name: it must neither be searched nor
    // keep "Out" from being searched, whichever is met first.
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
        // Not UTF-8: kept as the same bytes, which still name the file.
        "QuotesSupply/bad\xff\xfe name.jpg",
        // A line break in a name: still one entry.
        "QuotesSupply/two\nlines.jpg",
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
    // An expected entry that is not on disk would be missing from the walk, so a slip in the list
    // above fails here and is not blamed on the scan.
    ASSERT_EQ(order.size(), expected.size());

    const std::vector<std::string> got = entriesOf(orv::scanSupply("QuotesSupply"));
    // The set comparison shows missing or extra entries regardless of order; the vector comparison
    // then also catches duplicates, which a set hides.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
    EXPECT_EQ(got, order);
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
