// The supply scan on real folders under Windows' rules: what is listed whatever its attributes,
// which folders are skipped, junction loops, the order, and how the entries are spelt.
#include "supplyscan.h"

#include "filecopy.h"
#include "pathlistcheck.h"
#include "winfixture.h"

#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using pathlistcheck::entriesOf;
using wintest::u8;
using wintest::wide;

class ScanTest : public wintest::TempFolderTest {
protected:
    void TearDown() override {
        // Wine cannot delete the Unix links it shows as folder links: rm does.
        for (const auto& [link, unixLink] : unixLinks_) {
            if (runUnix("/bin/rm -f -- \"" + unixLink + "\""))
                waitFor(
                    [&] { return ::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES; });
        }
        TempFolderTest::TearDown();
    }

    // A folder (and the folders above it) below the test's folder.
    void makeFolder(std::string_view path, DWORD attributes = 0) {
        fs::create_directories(at(path));
        if (attributes) {
            ASSERT_TRUE(::SetFileAttributesW(at(path).c_str(), attributes)) << path;
        }
    }

    void makeFile(std::string_view path, DWORD attributes = 0) {
        const std::wstring full = at(path);
        fs::create_directories(fs::path(full).parent_path());
        ASSERT_TRUE(wintest::writeFile(full, "x")) << path;
        if (attributes) {
            ASSERT_TRUE(::SetFileAttributesW(full.c_str(), attributes)) << path;
        }
    }

    // Makes `link` a link to the folder `target` (both below the test's folder) that the scan
    // must search like a folder: a junction on Windows. Wine has neither junctions
    // (FSCTL_SET_REPARSE_POINT answers ERROR_NOT_SUPPORTED) nor folder symbolic links
    // (CreateSymbolicLinkW returns TRUE and creates nothing), but it shows a Unix symbolic link
    // to a folder as a folder with FILE_ATTRIBUTE_REPARSE_POINT that leads to that folder, as
    // Windows shows a junction: under Wine the test makes one of those. False, with the reason
    // in `why`, when neither can be made.
    bool makeFolderLink(std::string_view link, std::string_view target, std::string& why) {
        const DWORD error = makeJunction(at(link), at(target));
        if (error == ERROR_SUCCESS)
            return true;
        why = "junction: error " + std::to_string(error);
        if (!wintest::underWine())
            return false;
        return makeUnixLink(at(link), at(target), why);
    }

private:
    static DWORD makeJunction(const std::wstring& link, const std::wstring& target) {
        if (!::CreateDirectoryW(link.c_str(), nullptr))
            return ::GetLastError();
        wintest::Handle folder =
            wintest::openFile(link, GENERIC_WRITE, 0, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
        if (!folder) {
            const DWORD error = ::GetLastError();
            ::RemoveDirectoryW(link.c_str());
            return error;
        }
        // The mount point form of REPARSE_DATA_BUFFER (the type lives in the driver kit's
        // headers): the NT path to substitute, then the name to print, both NUL-terminated.
        const std::wstring substitute = L"\\??\\" + target;
        const std::size_t substituteBytes = substitute.size() * sizeof(wchar_t);
        const std::size_t printBytes = target.size() * sizeof(wchar_t);
        const std::size_t pathBytes = substituteBytes + printBytes + 2 * sizeof(wchar_t);
        const WORD header[4] = {0, static_cast<WORD>(substituteBytes),
                                static_cast<WORD>(substituteBytes + sizeof(wchar_t)),
                                static_cast<WORD>(printBytes)};
        std::vector<char> buffer(8 + sizeof header + pathBytes);
        const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
        const WORD dataLength = static_cast<WORD>(sizeof header + pathBytes);
        std::memcpy(buffer.data(), &tag, 4);
        std::memcpy(buffer.data() + 4, &dataLength, 2);
        std::memcpy(buffer.data() + 8, header, sizeof header);
        char* paths = buffer.data() + 8 + sizeof header;
        std::memcpy(paths, substitute.c_str(), substituteBytes + sizeof(wchar_t));
        std::memcpy(paths + substituteBytes + sizeof(wchar_t), target.c_str(),
                    printBytes + sizeof(wchar_t));
        DWORD returned = 0;
        if (!::DeviceIoControl(folder.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                               static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr)) {
            const DWORD error = ::GetLastError();
            folder.close();
            ::RemoveDirectoryW(link.c_str());
            return error;
        }
        return ERROR_SUCCESS;
    }

    // Wine gives no usable handle of a Unix process, so the tests wait for its effect.
    template <class Done> static bool waitFor(Done done) {
        for (int waited = 0; waited < 10000; waited += 10) {
            if (done())
                return true;
            ::Sleep(10);
        }
        return false;
    }

    static std::string unixPath(const std::wstring& path) {
        using UnixName = char*(CDECL*)(const wchar_t*);
        const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
        if (!unixName)
            return {};
        char* name = unixName(path.c_str());
        if (!name)
            return {};
        std::string result(name);
        ::HeapFree(::GetProcessHeap(), 0, name);
        return result;
    }

    // Starts a Unix program under Wine.
    static bool runUnix(const std::string& commandLine) {
        std::wstring command = wide(commandLine);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &process))
            return false;
        if (process.hThread)
            ::CloseHandle(process.hThread);
        if (process.hProcess)
            ::CloseHandle(process.hProcess);
        return true;
    }

    bool makeUnixLink(const std::wstring& link, const std::wstring& target, std::string& why) {
        const std::string unixTarget = unixPath(target);
        const std::string unixLink = unixPath(link);
        if (unixTarget.empty() || unixLink.empty()) {
            why += "; no Unix names from Wine";
            return false;
        }
        if (!runUnix("/bin/ln -s -- \"" + unixTarget + "\" \"" + unixLink + "\"")) {
            why += "; cannot start ln";
            return false;
        }
        unixLinks_.emplace_back(link, unixLink);
        if (!waitFor(
                [&] { return ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; })) {
            why += "; the Unix link did not appear within 10 s";
            return false;
        }
        return (::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }

    std::vector<std::pair<std::wstring, std::string>> unixLinks_;
};

// The order the scan must give for the entries in `expected`: each folder read in the file
// system's own enumeration order (std::filesystem reads it through FindFirstFileW too, like the
// scan), its files first, then its subfolders that hold expected entries. Which entries belong
// is not decided here but by the literal list of the test.
void expectedOrder(const fs::path& disk, const std::string& prefix,
                   const std::set<std::string>& expected, std::vector<std::string>& out) {
    std::vector<fs::path> subfolders;
    for (const auto& entry : fs::directory_iterator(disk)) {
        const std::string path = prefix + wintest::utf8(entry.path().filename().wstring());
        if (expected.count(path)) {
            out.push_back(path);
            continue;
        }
        const std::string below = path + "\\";
        const bool holdsExpected = std::any_of(expected.begin(), expected.end(), [&](auto& e) {
            return e.compare(0, below.size(), below) == 0;
        });
        if (holdsExpected)
            subfolders.push_back(entry.path().filename());
    }
    for (const auto& name : subfolders)
        expectedOrder(disk / name, prefix + wintest::utf8(name.wstring()) + "\\", expected, out);
}

TEST_F(ScanTest, ListsEveryFileAndSkipsHiddenAndSystemFolders) {
    struct Item {
        std::string path;
        DWORD attributes;
        bool listed;
    };
    const DWORD hidden = FILE_ATTRIBUTE_HIDDEN;
    const DWORD system = FILE_ATTRIBUTE_SYSTEM;
    const DWORD readOnly = FILE_ATTRIBUTE_READONLY;
    // Made in this order, which is not the order of enumeration, so an order taken from
    // creation would show.
    const Item files[] = {
        {"QuotesSupply\\b.jpg", 0, true},
        {"QuotesSupply\\a.PNG", 0, true},
        {"QuotesSupply\\readme", 0, true},
        {"QuotesSupply\\x.jpg", hidden, true},
        {"QuotesSupply\\desktop.ini", hidden | system, true},
        {"QuotesSupply\\sys.bin", system, true},
        {"QuotesSupply\\locked.jpg", readOnly, true},
        {"QuotesSupply\\" + u8(u8"Ünïcødé — 写真.png"), 0, true},
        // Outside the basic plane: a surrogate pair in UTF-16, four bytes in UTF-8.
        {"QuotesSupply\\" + u8(u8"\U0001F600 smile.jpg"), 0, true},
        {"QuotesSupply\\Sub\\c.jpg", 0, true},
        {"QuotesSupply\\Sub\\Deep\\d.jpg", 0, true},
        {"QuotesSupply\\Only\\Inner\\g.jpg", 0, true},
        {"QuotesSupply\\" + u8(u8"Ördner 写") + "\\" + u8(u8"ü.jpg"), 0, true},
        {"QuotesSupply\\Hid\\e.jpg", 0, false},
        {"QuotesSupply\\Hid\\Below\\f.jpg", 0, false},
        {"QuotesSupply\\Sys\\s.jpg", 0, false},
        {"QuotesSupply\\HidSys\\h.jpg", 0, false},
        {"QuotesSupply\\Shown\\Hid\\n.jpg", 0, false},
        {"QuotesSupply\\Shown\\shown.jpg", 0, true},
        {"QuotesSupply\\ReadOnly\\r.jpg", 0, true},
    };
    for (const Item& item : files)
        makeFile(item.path, item.attributes);
    makeFolder("QuotesSupply\\Empty\\Emptier");
    // Attributes on folders are set once their files exist.
    makeFolder("QuotesSupply\\Hid", hidden);
    makeFolder("QuotesSupply\\Sys", system);
    makeFolder("QuotesSupply\\HidSys", hidden | system);
    makeFolder("QuotesSupply\\Shown\\Hid", hidden);
    // Read-only means nothing for a folder's listing: it is searched.
    makeFolder("QuotesSupply\\ReadOnly", readOnly);

    std::set<std::string> expected;
    for (const Item& item : files)
        if (item.listed)
            expected.insert(item.path);
    std::vector<std::string> order;
    expectedOrder(at("QuotesSupply"), "QuotesSupply\\", expected, order);
    ASSERT_EQ(order.size(), expected.size());

    const std::vector<std::string> got = entriesOf(orv::scanSupply("QuotesSupply"));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
    EXPECT_EQ(got, order);
}

// NTFS, and Wine after it, enumerate names in case-insensitive order, as in the documented
// example: there the list is known line by line.
TEST_F(ScanTest, GivesTheDocumentedExampleLineByLine) {
    for (const char* path : {"QuotesSupply\\Sub\\Deep\\d.jpg", "QuotesSupply\\Hid\\e.jpg",
                             "QuotesSupply\\Sub\\c.jpg", "QuotesSupply\\x.jpg",
                             "QuotesSupply\\readme", "QuotesSupply\\b.jpg", "QuotesSupply\\a.PNG"})
        makeFile(path);
    makeFolder("QuotesSupply\\Hid", FILE_ATTRIBUTE_HIDDEN);
    ASSERT_TRUE(::SetFileAttributesW(at("QuotesSupply\\x.jpg").c_str(), FILE_ATTRIBUTE_HIDDEN));

    const std::vector<std::string> want = {
        "QuotesSupply\\a.PNG", "QuotesSupply\\b.jpg",      "QuotesSupply\\readme",
        "QuotesSupply\\x.jpg", "QuotesSupply\\Sub\\c.jpg", "QuotesSupply\\Sub\\Deep\\d.jpg",
    };
    EXPECT_EQ(entriesOf(orv::scanSupply("QuotesSupply\\")), want);
}

TEST_F(ScanTest, SearchesJunctionsLikeFoldersAndEndsOnLoops) {
    makeFile("QuotesSupply\\a.jpg");
    makeFile("QuotesSupply\\Sub\\c.jpg");
    makeFile("QuotesSupply\\Sub\\Deep\\d.jpg");
    makeFile("Outside\\o.jpg");
    makeFile("Outside\\inner\\i.jpg");
    struct Link {
        const char* link;
        const char* target;
    };
    const Link links[] = {
        // Loops: back to the supply folder, and a folder into itself.
        {"QuotesSupply\\Sub\\back", "QuotesSupply"},
        {"QuotesSupply\\Sub\\Deep\\self", "QuotesSupply\\Sub\\Deep"},
        // A folder outside the supply folder, reached twice: searched once, through the link
        // met first.
        {"QuotesSupply\\Out", "Outside"},
        {"QuotesSupply\\Sub\\Out2", "Outside"},
    };
    for (const Link& link : links) {
        std::string why;
        if (!makeFolderLink(link.link, link.target, why)) {
            if (wintest::underWine())
                GTEST_SKIP() << "no folder link can be made under this Wine: " << why;
            FAIL() << "cannot make the junction " << link.link << ": " << why;
        }
    }
    std::string first;
    for (const auto& entry : fs::directory_iterator(at("QuotesSupply"))) {
        const std::wstring name = entry.path().filename().wstring();
        if (name == L"Out" || name == L"Sub") {
            first = name == L"Out" ? "QuotesSupply\\Out" : "QuotesSupply\\Sub\\Out2";
            break;
        }
    }

    const std::set<std::string> expected = {
        "QuotesSupply\\a.jpg", "QuotesSupply\\Sub\\c.jpg", "QuotesSupply\\Sub\\Deep\\d.jpg",
        first + "\\o.jpg",     first + "\\inner\\i.jpg",
    };
    std::vector<std::string> order;
    expectedOrder(at("QuotesSupply"), "QuotesSupply\\", expected, order);
    ASSERT_EQ(order.size(), expected.size());

    const std::vector<std::string> got = entriesOf(orv::scanSupply("QuotesSupply"));
    EXPECT_EQ(got, order);

    // Started inside the loop (through the link, so the spelling is longer), the scan still
    // ends and lists every file below the start exactly once; the link back up to the folder
    // that holds the start is not followed, and said.
    const std::string start = "QuotesSupply\\Sub\\back\\Sub\\";
    std::multiset<std::string> names;
    std::vector<std::string> leftOut;
    for (const std::string& entry : entriesOf(orv::scanSupply(start, &leftOut))) {
        ASSERT_EQ(entry.compare(0, start.size(), start), 0) << entry;
        names.insert(entry.substr(entry.rfind('\\') + 1));
    }
    EXPECT_EQ(names, (std::multiset<std::string>{"c.jpg", "d.jpg", "i.jpg", "o.jpg"}));
    ASSERT_EQ(leftOut.size(), 1u);
    EXPECT_NE(leftOut[0].find("back is not followed: it leads to a folder that holds the supply "
                              "folder"),
              std::string::npos)
        << leftOut[0];
}

// Names that the file list would read back as other names or as two are left out and said,
// escaped: a lone surrogate, which UTF-8 cannot carry, and the separators that end a line.
TEST_F(ScanTest, LeavesOutNamesTheFileListCannotCarry) {
    struct Case {
        std::wstring name;
        std::string shown;
    };
    const Case cases[] = {
        {L"lone \xD800.jpg", "lone \\xed\\xa0\\x80.jpg"},
        {L"low \xDC01 first.jpg", "low \\xed\\xb0\\x81 first.jpg"},
        {L"para\x2029graph.png", "para\\u2029graph.png"},
    };
    makeFile("QuotesSupply\\ok \xF0\x9F\x93\xB7.jpg"); // a surrogate pair, which fits
    std::set<std::string> want;
    for (const Case& c : cases) {
        const std::wstring path = at("QuotesSupply") + L"\\" + c.name;
        const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            if (wintest::underWine())
                continue; // Wine keeps names as Unix bytes; not every such name has a form
            FAIL() << "cannot make " << c.shown << ": error " << ::GetLastError();
        }
        ::CloseHandle(file);
        want.insert("the entry " + wintest::utf8(at("QuotesSupply")) + "\\" + c.shown +
                    " is left out: the name is not one line of UTF-8 text");
    }
    if (want.empty())
        GTEST_SKIP() << "this Wine made none of the names";

    std::vector<std::string> leftOut;
    EXPECT_EQ(entriesOf(orv::scanSupply("QuotesSupply", &leftOut)),
              std::vector<std::string>{"QuotesSupply\\ok \xF0\x9F\x93\xB7.jpg"});
    EXPECT_EQ(std::set<std::string>(leftOut.begin(), leftOut.end()), want);
    EXPECT_EQ(leftOut.size(), want.size());
}

TEST_F(ScanTest, KeepsTheFolderAsGivenWithOneDelimiter) {
    makeFile("QuotesSupply\\a.jpg");
    makeFile("QuotesSupply\\Sub\\b.jpg");
    makeFile(u8(u8"Vorräte 写") + "\\c.jpg");
    makeFolder("Sub");
    const std::string absolute = wintest::utf8(root_) + "\\QuotesSupply";

    struct Case {
        std::string folder;
        std::vector<std::string> want;
    };
    const std::vector<std::string> below = {"a.jpg", "Sub\\b.jpg"};
    auto under = [&](const std::string& prefix) {
        std::vector<std::string> entries;
        for (const auto& name : below)
            entries.push_back(prefix + name);
        return entries;
    };
    const Case cases[] = {
        {"QuotesSupply", under("QuotesSupply\\")},
        {"QuotesSupply\\", under("QuotesSupply\\")},
        {"QuotesSupply\\\\\\", under("QuotesSupply\\")},
        {"QuotesSupply/", under("QuotesSupply\\")},
        {"QuotesSupply/\\/", under("QuotesSupply\\")},
        {".\\QuotesSupply\\\\", under(".\\QuotesSupply\\")},
        {"./QuotesSupply", under("./QuotesSupply\\")},
        {"Sub\\..\\QuotesSupply", under("Sub\\..\\QuotesSupply\\")},
        {"quotessupply", under("quotessupply\\")},
        {absolute + "\\\\", under(absolute + "\\")},
        {u8(u8"Vorräte 写\\"), {u8(u8"Vorräte 写\\c.jpg")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(entriesOf(orv::scanSupply(c.folder)), c.want);
    }
}

// Relative paths are limited to MAX_PATH (260) characters unless the program says otherwise;
// the scan must reach below that, and the entry it gives must name the file. Wine has no such
// limit, so there this only shows that deep entries come out right.
TEST_F(ScanTest, ReachesFilesBeyondMaxPath) {
    std::string deep = "QuotesSupply";
    ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + at(deep)).c_str(), nullptr));
    while (deep.size() < 400) {
        deep += "\\folder-of-some-length";
        ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + at(deep)).c_str(), nullptr)) << deep.size();
    }
    const std::string farFile = deep + "\\far.jpg";
    ASSERT_TRUE(wintest::writeFile(L"\\\\?\\" + at(farFile), "far away"));

    const std::vector<std::string> got = entriesOf(orv::scanSupply("QuotesSupply"));
    ASSERT_EQ(got, std::vector<std::string>{farFile});
    EXPECT_TRUE(orv::copyOver(got[0], "copied.jpg"));
    EXPECT_EQ(wintest::readFile(at("copied.jpg")), "far away");
}

TEST_F(ScanTest, GivesNothingWithoutFiles) {
    ASSERT_TRUE(wintest::writeFile(at("AFile"), "not a folder"));
    makeFolder("NoFiles\\A\\B");
    makeFolder("NoFiles\\C");
    makeFile("NoFiles\\Hidden\\e.jpg");
    makeFile("NoFiles\\System\\s.jpg");
    makeFolder("NoFiles\\Hidden", FILE_ATTRIBUTE_HIDDEN);
    makeFolder("NoFiles\\System", FILE_ATTRIBUTE_SYSTEM);

    for (const char* folder : {"Missing", "Missing\\", "Missing\\Below", "AFile", "AFile\\",
                               "NoFiles", "", "bad\xff name"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(entriesOf(orv::scanSupply(folder)), std::vector<std::string>{});
    }
}

TEST_F(ScanTest, SkipsUnreadableFolders) {
    makeFile("QuotesSupply\\a.jpg");
    makeFile("QuotesSupply\\Locked\\l.jpg");
    makeFile("QuotesSupply\\Open\\o.jpg");
    // Everyone may do anything with the folder but list it.
    const std::wstring locked = at("QuotesSupply\\Locked");
    auto setAcl = [&](const wchar_t* sddl) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                    &descriptor, nullptr))
            return false;
        const bool set =
            ::SetFileSecurityW(locked.c_str(), DACL_SECURITY_INFORMATION, descriptor) != 0;
        ::LocalFree(descriptor);
        return set;
    };
    ASSERT_TRUE(setAcl(L"D:P(D;;0x1;;;WD)(A;OICI;FA;;;WD)"));
    struct Unlock {
        decltype(setAcl)& set;
        ~Unlock() { set(L"D:(A;OICI;FA;;;WD)"); }
    } unlock{setAcl};

    WIN32_FIND_DATAW data;
    const HANDLE probe = ::FindFirstFileW((locked + L"\\*").c_str(), &data);
    if (probe != INVALID_HANDLE_VALUE) {
        ::FindClose(probe);
        GTEST_SKIP() << "the folder stays listable here (Wine turns the ACL into Unix "
                        "permissions, which root does not obey)";
    }

    const std::vector<std::string> want = {"QuotesSupply\\a.jpg", "QuotesSupply\\Open\\o.jpg"};
    EXPECT_EQ(entriesOf(orv::scanSupply("QuotesSupply")), want);
    EXPECT_EQ(entriesOf(orv::scanSupply("QuotesSupply\\Locked")), std::vector<std::string>{});
}

} // namespace
