// The copy over the target under Windows' sharing rules: every way it must fail and leave
// everything as it was, and the byte-for-byte replacement when it succeeds.
#include "filecopy.h"
#include "filecopy_win.h"

#include "fileholding_win.h"
#include "winfixture.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

namespace fs = std::filesystem;

namespace {

using wintest::u8;

// Bytes that differ from block to block, so a block lost, doubled or reordered shows.
std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

struct Entry {
    DWORD attributes;
    FILETIME written;
    std::string bytes; // empty for folders
    bool operator==(const Entry& other) const {
        return attributes == other.attributes && bytes == other.bytes &&
               CompareFileTime(&written, &other.written) == 0;
    }
};

// Everything below `folder` (attributes, time of last write, content), links not followed:
// the same picture before and after a failed copy means nothing was written, created or
// left behind.
void takePicture(const std::wstring& folder, const std::string& prefix,
                 std::map<std::string, Entry>& picture) {
    WIN32_FIND_DATAW data;
    const HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        if (wintest::isDotOrDotDot(data.cFileName))
            continue;
        const std::wstring path = folder + L'\\' + data.cFileName;
        const std::string name = prefix + wintest::utf8(data.cFileName);
        const bool isFolder = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        picture[name] = {data.dwFileAttributes, isFolder ? FILETIME{} : data.ftLastWriteTime,
                         isFolder ? std::string() : wintest::readFile(path)};
        if (isFolder && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            takePicture(path, name + "\\", picture);
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
}

std::string describe(const std::map<std::string, Entry>& picture) {
    std::string text;
    for (const auto& [name, entry] : picture)
        text += name + " (" + std::to_string(entry.bytes.size()) + " bytes, attributes " +
                std::to_string(entry.attributes) + ")\n";
    return text;
}

class CopyTest : public wintest::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ASSERT_TRUE(::CreateDirectoryW(at("Supply").c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryW(at("Web").c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryW(at("Web\\images").c_str(), nullptr));
        ASSERT_TRUE(wintest::writeFile(at("Supply\\src.bin"), source_));
        ASSERT_TRUE(wintest::writeFile(at("Web\\images\\JpgForTweak.jpg"), "the old picture"));
    }

    // A path of a case (UTF-8, relative to the test's folder or absolute), absolute, and the
    // name it has in a picture.
    static std::wstring absolute(const std::string& path) {
        return fs::absolute(wintest::wide(path)).make_preferred().wstring();
    }
    std::string nameInPicture(const std::string& path) const {
        return wintest::utf8(fs::path(absolute(path)).lexically_relative(root_).wstring());
    }

    std::map<std::string, Entry> picture() const {
        std::map<std::string, Entry> result;
        takePicture(root_, "", result);
        return result;
    }

    // Several blocks, and not a whole number of them.
    const std::string source_ = pattern(3 * orv::kCopyBlockSize + 123, 1);
};

// Another program's handle on the source or the target while the copy runs.
struct Holder {
    const char* file = nullptr; // none
    DWORD access = 0;
    DWORD share = 0;
};

TEST_F(CopyTest, FailsAndLeavesEverythingAsItWas) {
    const std::string source = "Supply\\src.bin";
    const std::string target = "Web\\images\\JpgForTweak.jpg";
    struct Case {
        const char* what;
        std::string source;
        std::string target;
        Holder holder = {};
        bool readOnlyTarget = false;
        bool hardLinkTarget = false; // the target is made a hard link to the source first
        bool sourceUnopenable = false;
        bool targetHeld = false; // for longer than the copy waits for it
        // The reason given, "@" standing for the test's folder. One that ends in ": " goes on
        // with the system's text, which depends on the language of the system.
        std::string why;
    };
    const std::string openSource = "cannot open the source @\\Supply\\src.bin: ";
    const std::string openTarget = "cannot open the target @\\Web\\images\\JpgForTweak.jpg: ";
    const std::string isSource = " is the source itself";
    const Case cases[] = {
        // The source may be read by others but written by nobody while it is copied.
        {.what = "source held open for writing",
         .source = source,
         .target = target,
         .holder = {"Supply\\src.bin", GENERIC_WRITE, 0},
         .sourceUnopenable = true,
         .why = openSource},
        {.what = "source held open for writing, others may read",
         .source = source,
         .target = target,
         .holder = {"Supply\\src.bin", GENERIC_WRITE, FILE_SHARE_READ},
         .sourceUnopenable = true,
         .why = openSource},
        {.what = "source held open for reading by one who lets nobody read",
         .source = source,
         .target = target,
         .holder = {"Supply\\src.bin", GENERIC_READ, 0},
         .sourceUnopenable = true,
         .why = openSource},
        {.what = "missing source",
         .source = "Supply\\missing.jpg",
         .target = target,
         .sourceUnopenable = true,
         .why = "cannot open the source @\\Supply\\missing.jpg: "},
        {.what = "source is a folder",
         .source = "Supply",
         .target = target,
         .sourceUnopenable = true,
         .why = "the source @\\Supply is a folder"},
        {.what = "empty source path",
         .source = "",
         .target = target,
         .sourceUnopenable = true,
         .why = "cannot open the source \"\": "},
        {.what = "the text the file list starts with",
         .source = "meFilesAvail",
         .target = target,
         .sourceUnopenable = true,
         .why = "cannot open the source @\\meFilesAvail: "},
        {.what = "source name not UTF-8",
         .source = "Supply\\src\xff.bin",
         .target = target,
         .sourceUnopenable = true,
         .why = "the source Supply\\src\xff.bin is not a valid UTF-8 name"},
        // A program holding the target open keeps it: the rename that would replace it fails.
        {.what = "target held open for reading",
         .source = source,
         .target = target,
         .holder = {"Web\\images\\JpgForTweak.jpg", GENERIC_READ, FILE_SHARE_READ},
         .targetHeld = true,
         .why = openTarget},
        {.what = "target held open for reading, others may write",
         .source = source,
         .target = target,
         .holder = {"Web\\images\\JpgForTweak.jpg", GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE},
         .targetHeld = true,
         .why = openTarget},
        {.what = "target held open for writing",
         .source = source,
         .target = target,
         .holder = {"Web\\images\\JpgForTweak.jpg", GENERIC_READ | GENERIC_WRITE, 0},
         .targetHeld = true,
         .why = openTarget},
        // Windows refuses to replace a read-only file; Wine's MoveFileExW replaces it (and
        // Wine lets root open it for writing), so this holds under Wine only because the copy
        // checks the attribute itself.
        {.what = "read-only target",
         .source = source,
         .target = target,
         .readOnlyTarget = true,
         .why = "the target @\\Web\\images\\JpgForTweak.jpg is read-only"},
        {.what = "target is the source",
         .source = source,
         .target = source,
         .why = "the target @\\Supply\\src.bin" + isSource},
        {.what = "target is the source, spelt in capitals",
         .source = source,
         .target = "SUPPLY\\SRC.BIN",
         .why = "the target @\\SUPPLY\\SRC.BIN" + isSource},
        {.what = "target is the source, spelt with / and ..",
         .source = source,
         .target = "./Web/../Supply/src.bin",
         .why = "the target @\\Supply\\src.bin" + isSource},
        {.what = "target is the source, spelt absolute",
         .source = source,
         .target = wintest::utf8(root_) + "\\Supply\\src.bin",
         .why = "the target @\\Supply\\src.bin" + isSource},
        {.what = "source is the target, spelt absolute",
         .source = wintest::utf8(at(target)),
         .target = target,
         .why = "the target @\\Web\\images\\JpgForTweak.jpg" + isSource},
        {.what = "target is a hard link to the source",
         .source = source,
         .target = "Web\\images\\link.jpg",
         .hardLinkTarget = true,
         .why = "the target @\\Web\\images\\link.jpg" + isSource},
        {.what = "target folder missing",
         .source = source,
         .target = "Web\\gone\\JpgForTweak.jpg",
         .why = "cannot create a file in @\\Web\\gone\\: "},
        {.what = "target folder missing two levels",
         .source = source,
         .target = "Gone\\images\\JpgForTweak.jpg",
         .why = "cannot create a file in @\\Gone\\images\\: "},
        {.what = "target is a folder",
         .source = source,
         .target = "Web\\images",
         .why = "the target @\\Web\\images is a folder"},
        {.what = "target name not UTF-8",
         .source = source,
         .target = "Web\\images\\\xc3(.jpg",
         .why = "the target Web\\images\\\xc3(.jpg is not a valid UTF-8 name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.hardLinkTarget) {
            ASSERT_TRUE(::CreateHardLinkW(at(c.target).c_str(), at(c.source).c_str(), nullptr));
        }
        if (c.readOnlyTarget) {
            ASSERT_TRUE(::SetFileAttributesW(at(c.target).c_str(), FILE_ATTRIBUTE_READONLY));
        }
        const auto before = picture();

        wintest::Handle held;
        if (c.holder.file) {
            held = wintest::openFile(at(c.holder.file), c.holder.access, c.holder.share);
            ASSERT_TRUE(held) << ::GetLastError();
        }
        const auto start = std::chrono::steady_clock::now();
        std::string whyNot;
        EXPECT_FALSE(orv::copyOver(c.source, c.target, &whyNot));
        const auto took = std::chrono::steady_clock::now() - start;
        std::string again;
        EXPECT_FALSE(orv::copyOver(c.source, c.target, &again));
        held.close();

        // The same cause gives the same words.
        EXPECT_EQ(again, whyNot);
        std::string why = c.why;
        if (const auto at = why.find('@'); at != std::string::npos)
            why.replace(at, 1, wintest::utf8(root_));
        if (why.ends_with(": ")) {
            EXPECT_TRUE(whyNot.starts_with(why)) << whyNot;
            EXPECT_GT(whyNot.size(), why.size()) << "no system text: " << whyNot;
            EXPECT_EQ(whyNot.find_first_of("\r\n"), std::string::npos) << whyNot;
        } else {
            EXPECT_EQ(whyNot, why);
        }

        if (c.sourceUnopenable) {
            // Every attempt made, each followed by its wait.
            EXPECT_GE(took,
                      std::chrono::milliseconds(orv::kSourceOpenAttempts * orv::kSourceOpenWaitMs));
        }
        if (c.targetHeld) {
            // Every wait for the holder made.
            EXPECT_GE(took, std::chrono::milliseconds(orv::win::kHeldWaitsTotalMs));
        }
        const auto after = picture();
        EXPECT_TRUE(after == before) << "before:\n"
                                     << describe(before) << "after:\n"
                                     << describe(after);

        if (c.hardLinkTarget) {
            ASSERT_TRUE(::DeleteFileW(at(c.target).c_str()));
        }
        if (c.readOnlyTarget) {
            ASSERT_TRUE(::SetFileAttributesW(at(c.target).c_str(), FILE_ATTRIBUTE_NORMAL));
        }
    }
}

// Whether Windows replaces a target that a reader holds with delete sharing: the rename with
// POSIX semantics exists from Windows 10 1607 (build 14393) on, on NTFS. Wine 8 has none.
bool replacesAnOpenTarget(HANDLE onTheVolume) {
    if (wintest::underWine())
        return false;
    using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    const auto rtlGetVersion = reinterpret_cast<GetVersion>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    wchar_t fileSystem[MAX_PATH + 1] = {};
    return rtlGetVersion && rtlGetVersion(&version) == 0 && version.dwBuildNumber >= 14393 &&
           ::GetVolumeInformationByHandleW(onTheVolume, nullptr, 0, nullptr, nullptr, nullptr,
                                           fileSystem, MAX_PATH + 1) &&
           std::wstring(fileSystem) == L"NTFS";
}

// A reader that lets others delete the target (as web servers open files) does not stop the
// check before the copy, so the new content is written and the rename decides. The rename with
// POSIX semantics replaces the target while the reader keeps the old one; Windows' classic
// rename, used where that one is missing (Wine, FAT, older Windows), refuses a target that is
// open. Either way the target is whole, the reader's view is whole, and the temporary file is
// gone.
TEST_F(CopyTest, ReplacesWholeOrNotAtAllWhileTheTargetIsReadWithDeleteSharing) {
    const std::wstring target = at("Web\\images\\JpgForTweak.jpg");
    for (const DWORD share : {DWORD{FILE_SHARE_READ | FILE_SHARE_DELETE},
                              DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}}) {
        SCOPED_TRACE(share);
        ASSERT_TRUE(wintest::writeFile(target, "the old picture"));
        const wintest::Handle reader = wintest::openFile(target, GENERIC_READ, share);
        ASSERT_TRUE(reader);
        auto before = picture();
        before.erase("Web\\images\\JpgForTweak.jpg");

        const bool copied = orv::copyOver("Supply\\src.bin", "Web\\images\\JpgForTweak.jpg");
        EXPECT_EQ(copied, replacesAnOpenTarget(reader.get()))
            << (wintest::underWine() ? "Wine was seen to refuse to replace an open target"
                                     : "Windows 10 replaces it on NTFS, older ones refuse");

        char seen[64];
        DWORD got = 0;
        ASSERT_TRUE(::ReadFile(reader.get(), seen, sizeof seen, &got, nullptr));
        EXPECT_EQ(std::string(seen, got), "the old picture");
        EXPECT_EQ(wintest::readFile(target), copied ? source_ : "the old picture");
        auto after = picture();
        after.erase("Web\\images\\JpgForTweak.jpg");
        EXPECT_TRUE(after == before) << "before:\n"
                                     << describe(before) << "after:\n"
                                     << describe(after);
    }
}

// A virus scanner or the search indexer reading the target for a moment, from before the copy
// until 30 ms into it: the copy waits for it, and then replaces the target. Those that let
// others delete are in the way only of the classic rename (Wine's), those that do not of any.
TEST_F(CopyTest, WaitsForAProgramThatHoldsTheTargetForAMoment) {
    const std::wstring target = at("Web\\images\\JpgForTweak.jpg");
    struct Case {
        const char* what;
        DWORD access;
        DWORD share;
    };
    const Case cases[] = {
        {"reads, lets others only read", GENERIC_READ, FILE_SHARE_READ},
        {"reads, lets others read and write", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE},
        {"reads, lets nobody in", GENERIC_READ, 0},
        {"reads, lets others read and delete", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(wintest::writeFile(target, "the old picture"));
        auto before = picture();
        before.erase("Web\\images\\JpgForTweak.jpg");
        // Where the rename with POSIX semantics replaces a target that others may delete, such
        // a holder is in nobody's way.
        bool inTheWay = true;
        if (c.share & FILE_SHARE_DELETE) {
            const wintest::Handle onTheVolume =
                wintest::openFile(at("Supply\\src.bin"), GENERIC_READ, FILE_SHARE_READ);
            ASSERT_TRUE(onTheVolume);
            inTheWay = !replacesAnOpenTarget(onTheVolume.get());
        }

        wintest::HoldingProgram holder;
        ASSERT_TRUE(holder.start(target, c.access, c.share, 30)) << holder.error();
        ASSERT_TRUE(holder.go());
        const LONGLONG started = wintest::now();
        EXPECT_TRUE(orv::copyOver("Supply\\src.bin", "Web\\images\\JpgForTweak.jpg"));
        const LONGLONG ended = wintest::now();
        const LONGLONG released = holder.released(30000);
        ASSERT_NE(released, 0) << "the holder did not let go";
        std::printf("%s: the copy took %.1f ms, the holder let go %.1f ms into it\n", c.what,
                    wintest::milliseconds(ended - started),
                    wintest::milliseconds(released - started));
        if (inTheWay) {
            // It was kept from the target, and went on once the holder let go.
            EXPECT_LT(released, ended);
        }
        EXPECT_TRUE(wintest::readFile(target) == source_) << "the target is not the new picture";
        // No new file is left beside it.
        auto after = picture();
        after.erase("Web\\images\\JpgForTweak.jpg");
        EXPECT_TRUE(after == before) << "before:\n"
                                     << describe(before) << "after:\n"
                                     << describe(after);
    }
}

// A program that holds the target without delete sharing for longer than the copy waits (5 s):
// every copy meanwhile fails after the whole wait, in the same words (so that the program tells
// it once), leaves everything as it was, and the first copy after it let go replaces the target.
TEST_F(CopyTest, GivesUpOnAProgramThatHoldsTheTargetForLong) {
    const std::wstring target = at("Web\\images\\JpgForTweak.jpg");
    const auto before = picture();
    wintest::HoldingProgram holder;
    ASSERT_TRUE(holder.start(target, GENERIC_READ, FILE_SHARE_READ, 5000)) << holder.error();
    ASSERT_TRUE(holder.go());
    std::string whyNot[2];
    for (std::string& why : whyNot) {
        const LONGLONG started = wintest::now();
        EXPECT_FALSE(orv::copyOver("Supply\\src.bin", "Web\\images\\JpgForTweak.jpg", &why));
        const double took = wintest::milliseconds(wintest::now() - started);
        std::printf("the copy failed after %.1f ms\n", took);
        // Every wait made.
        EXPECT_GE(took, orv::win::kHeldWaitsTotalMs);
    }
    const LONGLONG failedBy = wintest::now();
    EXPECT_EQ(whyNot[1], whyNot[0]);
    const std::string start = "cannot open the target " + wintest::utf8(target) + ": ";
    EXPECT_TRUE(whyNot[0].starts_with(start)) << whyNot[0];
    EXPECT_GT(whyNot[0].size(), start.size()) << "no system text: " << whyNot[0];
    const auto after = picture();
    EXPECT_TRUE(after == before) << "before:\n"
                                 << describe(before) << "after:\n"
                                 << describe(after);

    const LONGLONG released = holder.released(60000);
    ASSERT_NE(released, 0) << "the holder did not let go";
    // Both copies failed while it held the target.
    EXPECT_GT(released, failedBy);
    EXPECT_TRUE(orv::copyOver("Supply\\src.bin", "Web\\images\\JpgForTweak.jpg"));
    EXPECT_TRUE(wintest::readFile(target) == source_) << "the target is not the new picture";
}

// The errors that a passing holder gives are tried again; those that no waiting mends are not.
TEST(HeldByAnother, OnlyAHoldersErrorsAreWaitedOut) {
    const std::pair<DWORD, bool> cases[] = {
        {ERROR_SHARING_VIOLATION, true}, // opened without the sharing asked for
        {ERROR_LOCK_VIOLATION, true},    // a range of it locked
        {ERROR_ACCESS_DENIED, true},     // the classic rename over a file open anywhere
        {ERROR_FILE_NOT_FOUND, false},
        {ERROR_PATH_NOT_FOUND, false},    // the target's folder missing
        {ERROR_INVALID_PARAMETER, false}, // Wine's answer to the rename with POSIX semantics
        {ERROR_NOT_SUPPORTED, false},     // a file system without it
        {ERROR_WRITE_PROTECT, false},     // a medium that cannot be written
        {ERROR_DISK_FULL, false},
        {ERROR_INVALID_NAME, false},
    };
    for (const auto& [error, held] : cases)
        EXPECT_EQ(orv::win::heldByAnother(error), held) << error;
}

TEST_F(CopyTest, ReplacesTheTargetByteForByte) {
    struct Case {
        const char* what;
        std::size_t size;
        std::string source = "Supply\\a.bin";
        std::string target = "Web\\images\\JpgForTweak.jpg";
        bool targetExists = true;
        Holder holder = {};
    };
    const Case cases[] = {
        {.what = "several blocks and a part", .size = 3 * orv::kCopyBlockSize + 123},
        {.what = "one block exactly", .size = orv::kCopyBlockSize},
        {.what = "one byte past a block", .size = orv::kCopyBlockSize + 1},
        {.what = "one byte", .size = 1},
        {.what = "an empty file", .size = 0},
        {.what = "no target yet", .size = 5000, .targetExists = false},
        // Others may go on reading the source while it is copied.
        {.what = "another program reads the source",
         .size = 10000,
         .holder = {"Supply\\a.bin", GENERIC_READ, FILE_SHARE_READ}},
        {.what = "target spelt with /", .size = 700, .target = "Web/images/JpgForTweak.jpg"},
        {.what = "target spelt absolute",
         .size = 700,
         .target = wintest::utf8(at("Web\\images\\JpgForTweak.jpg"))},
        {.what = "names beyond ASCII",
         .size = 9000,
         .source = "Supply\\" + u8(u8"Ünïcødé — 写真 \U0001F600.png"),
         .target = "Web\\images\\" + u8(u8"Zïel 写真.jpg")},
    };
    // The source's time is not carried over: the target's is the time of the copy.
    ULARGE_INTEGER year2001{};
    year2001.QuadPart = 126227808000000000ull;
    const FILETIME longAgo = {year2001.LowPart, year2001.HighPart};
    unsigned seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring sourcePath = absolute(c.source);
        const std::wstring targetPath = absolute(c.target);
        const std::string targetName = nameInPicture(c.target);
        const std::string bytes = pattern(c.size, ++seed);
        ASSERT_TRUE(wintest::writeFile(sourcePath, bytes));
        {
            const wintest::Handle file =
                wintest::openFile(sourcePath, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ);
            ASSERT_TRUE(file);
            ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &longAgo));
        }
        if (c.targetExists) {
            ASSERT_TRUE(wintest::writeFile(targetPath, "the old picture, longer than one byte"));
        } else
            ::DeleteFileW(targetPath.c_str());
        auto before = picture();
        before.erase(targetName);

        wintest::Handle held;
        if (c.holder.file) {
            held = wintest::openFile(at(c.holder.file), c.holder.access, c.holder.share);
            ASSERT_TRUE(held) << ::GetLastError();
        }
        FILETIME started;
        ::GetSystemTimeAsFileTime(&started);
        EXPECT_TRUE(orv::copyOver(c.source, c.target));
        held.close();

        EXPECT_EQ(wintest::readFile(targetPath), bytes);
        // Nothing else changed, the source included, and no temporary file is left.
        auto after = picture();
        ASSERT_TRUE(after.count(targetName)) << describe(after);
        const Entry written = after[targetName];
        after.erase(targetName);
        EXPECT_TRUE(after == before) << "before:\n"
                                     << describe(before) << "after:\n"
                                     << describe(after);
        EXPECT_FALSE(written.attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
        // Times on FAT are kept to 2 s; allow that much.
        ULARGE_INTEGER writtenAt{}, startedAt{};
        writtenAt.LowPart = written.written.dwLowDateTime;
        writtenAt.HighPart = written.written.dwHighDateTime;
        startedAt.LowPart = started.dwLowDateTime;
        startedAt.HighPart = started.dwHighDateTime;
        EXPECT_GE(writtenAt.QuadPart + 2 * 10000000ull, startedAt.QuadPart);

        // The copy keeps no handle: both files can be opened for writing without sharing.
        EXPECT_TRUE(wintest::openFile(sourcePath, GENERIC_WRITE, 0));
        EXPECT_TRUE(wintest::openFile(targetPath, GENERIC_WRITE, 0));
        ::DeleteFileW(sourcePath.c_str());
    }
}

// The rename request, byte for byte, against the layout written out here from the documented
// structure: Windows' own rename with POSIX semantics cannot run under Wine, so this is what
// stands for it there.
TEST(RenameRequest, IsTheDocumentedStructureByteForByte) {
    // The system header's structure has the same places as the ones written out below: the
    // handle is pointer-sized and aligned, so 64 bits put 4 bytes of padding before it.
    constexpr std::size_t handle = sizeof(HANDLE);
    static_assert(offsetof(FILE_RENAME_INFO, RootDirectory) == handle);
    static_assert(offsetof(FILE_RENAME_INFO, FileNameLength) == 2 * handle);
    static_assert(offsetof(FILE_RENAME_INFO, FileName) == 2 * handle + 4);
    struct Case {
        const char* what;
        std::wstring target; // as the copy is given it
        DWORD flags;
        std::wstring name; // what the request must carry
    };
    const Case cases[] = {
        {"POSIX semantics, a drive path folded", L"C:\\Web\\images\\..\\images\\JpgForTweak.jpg",
         orv::win::kRenameReplaceIfExists | orv::win::kRenamePosixSemantics,
         L"\\\\?\\C:\\Web\\images\\JpgForTweak.jpg"},
        {"the classic rename (ReplaceIfExists = TRUE)", L"D:/wamp64/www/images/JpgForTweak.jpg",
         orv::win::kRenameReplaceIfExists, L"\\\\?\\D:\\wamp64\\www\\images\\JpgForTweak.jpg"},
        {"a share", L"\\\\server\\www\\images\\JpgForTweak.jpg",
         orv::win::kRenameReplaceIfExists | orv::win::kRenamePosixSemantics,
         L"\\\\?\\UNC\\server\\www\\images\\JpgForTweak.jpg"},
        {"a name beyond ASCII", L"C:\\Web\\" + wintest::wide(u8(u8"Zïel 写真 \U0001F600.jpg")),
         orv::win::kRenameReplaceIfExists | orv::win::kRenamePosixSemantics,
         L"\\\\?\\C:\\Web\\" + wintest::wide(u8(u8"Zïel 写真 \U0001F600.jpg"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string expected;
        const auto put = [&expected](std::uint64_t value, std::size_t bytes) {
            for (std::size_t i = 0; i < bytes; ++i)
                expected.push_back(static_cast<char>(value >> (8 * i)));
        };
        put(c.flags, 4);
        put(0, handle - 4);               // padding before the handle (64 bits)
        put(0, handle);                   // RootDirectory: none, the name is a full path
        put(c.name.size() * 2, 4);        // FileNameLength, in bytes, without the NUL
        for (const wchar_t unit : c.name) // FileName, UTF-16LE
            put(static_cast<std::uint16_t>(unit), 2);
        put(0, 2); // a closing NUL, not counted

        orv::win::RenameRequest request =
            orv::win::renameRequest(orv::win::apiPath(c.target), c.flags);
        ASSERT_EQ(request.size, expected.size());
        ASSERT_GE(request.buffer.size() * 8, expected.size());
        EXPECT_EQ(std::string(static_cast<const char*>(request.data()), request.size), expected);
    }
}

// The same request carried out by the system: with the classic rename's flag it replaces a
// file under Wine too. Windows 10 and later take the POSIX form of it; Wine 8 refuses that
// class (the copy then renames the classic way).
TEST_F(CopyTest, RenameRequestIsCarriedOut) {
    const std::wstring from = at("Web\\images\\new.tmp");
    const std::wstring to = at("Web\\images\\JpgForTweak.jpg");
    for (const auto& [infoClass, flags] :
         {std::pair{FileRenameInfo, orv::win::kRenameReplaceIfExists},
          std::pair{orv::win::kFileRenameInfoEx,
                    orv::win::kRenameReplaceIfExists | orv::win::kRenamePosixSemantics}}) {
        SCOPED_TRACE(infoClass);
        ASSERT_TRUE(wintest::writeFile(from, "the new picture"));
        ASSERT_TRUE(wintest::writeFile(to, "the old picture"));
        const wintest::Handle file = wintest::openFile(from, DELETE | SYNCHRONIZE, FILE_SHARE_READ);
        ASSERT_TRUE(file);
        orv::win::RenameRequest request = orv::win::renameRequest(orv::win::apiPath(to), flags);
        const bool renamed =
            ::SetFileInformationByHandle(file.get(), infoClass, request.data(), request.size);
        const DWORD error = ::GetLastError();
        if (!renamed && infoClass == orv::win::kFileRenameInfoEx && wintest::underWine()) {
            std::printf("Wine refuses the rename with POSIX semantics (error %lu)\n", error);
            ::DeleteFileW(from.c_str());
            continue;
        }
        ASSERT_TRUE(renamed) << error;
        EXPECT_EQ(wintest::readFile(to), "the new picture");
        EXPECT_EQ(::GetFileAttributesW(from.c_str()), INVALID_FILE_ATTRIBUTES);
    }
}

// A copy ended between creating its new file and renaming it leaves "~orvanta-PID-N.tmp"; the
// clean-up removes those whose process no longer runs, and nothing else.
TEST_F(CopyTest, StaleTemporariesAndNothingElseAreRemoved) {
    const std::string images = "Web\\images\\";
    // No process has this id: Windows' ids are multiples of 4 far below it.
    const std::string gone = "~orvanta-4294967295-";
    const std::string ours = "~orvanta-" + std::to_string(::GetCurrentProcessId()) + "-";
    // Names and kinds that resemble a leftover but are not one.
    for (const std::string name :
         {"~orvanta-4294967295-1.tmp.bak", "~orvanta-4294967295-.tmp", "~orvanta--1.tmp",
          "~orvanta-4294967296-1.tmp", "~orvanta-42949672950-1.tmp", "~orvanta-12x-1.tmp",
          "orvanta-4294967295-1.tmp", "~ORVANTA-4294967295-9.TMP", "~orvanta-4294967295-1.tmp~"})
        ASSERT_TRUE(wintest::writeFile(at(images + name), "another file"));
    ASSERT_TRUE(::CreateDirectoryW(at(images + gone + "7.tmp").c_str(), nullptr));
    // Files of this running process, made now: a copy still at work.
    ASSERT_TRUE(wintest::writeFile(at(images + ours + "900.tmp"), "a running copy's"));
    const auto others = picture();

    // Two leftovers of a process that is gone, and one of a process that had this process's id
    // before it (made before this process started).
    ASSERT_TRUE(wintest::writeFile(at(images + gone + "1.tmp"), "half a picture"));
    ASSERT_TRUE(wintest::writeFile(at(images + gone + "2.tmp"), ""));
    ASSERT_TRUE(wintest::writeFile(at(images + ours + "901.tmp"), "an earlier process's"));
    {
        ULARGE_INTEGER year2001{};
        year2001.QuadPart = 126227808000000000ull;
        const FILETIME longAgo = {year2001.LowPart, year2001.HighPart};
        const wintest::Handle file =
            wintest::openFile(at(images + ours + "901.tmp"), FILE_WRITE_ATTRIBUTES, 0);
        ASSERT_TRUE(file);
        ASSERT_TRUE(::SetFileTime(file.get(), &longAgo, nullptr, nullptr));
    }
    // Wine keeps no creation time of its own (Linux file systems have none that can be set).
    WIN32_FILE_ATTRIBUTE_DATA earlier{};
    ASSERT_TRUE(::GetFileAttributesExW(at(images + ours + "901.tmp").c_str(), GetFileExInfoStandard,
                                       &earlier));
    const bool reusedIdCase = earlier.ftCreationTime.dwHighDateTime < 30000000u;
    if (!reusedIdCase) {
        std::printf("the creation time did not stay (Wine): the case of a reused process id is "
                    "left out\n");
        ASSERT_TRUE(::DeleteFileW(at(images + ours + "901.tmp").c_str()));
    }
    // A leftover that its writer still holds without delete sharing stays.
    ASSERT_TRUE(wintest::writeFile(at(images + gone + "3.tmp"), "still held"));
    wintest::Handle held = wintest::openFile(at(images + gone + "3.tmp"), GENERIC_WRITE, 0);
    ASSERT_TRUE(held);

    EXPECT_EQ(orv::removeStaleTemporaries("Web\\images\\JpgForTweak.jpg"), reusedIdCase ? 3 : 2);
    auto after = picture();
    EXPECT_EQ(after.erase("Web\\images\\" + gone + "3.tmp"), 1u);
    EXPECT_TRUE(after == others) << "before:\n"
                                 << describe(others) << "after:\n"
                                 << describe(after);

    held.close();
    EXPECT_EQ(orv::removeStaleTemporaries(wintest::utf8(at("Web/images/JpgForTweak.jpg"))), 1);
    after = picture();
    EXPECT_TRUE(after == others) << "before:\n"
                                 << describe(others) << "after:\n"
                                 << describe(after);
    EXPECT_EQ(orv::removeStaleTemporaries("Web\\images\\JpgForTweak.jpg"), 0);
    EXPECT_EQ(orv::removeStaleTemporaries("Web\\missing\\JpgForTweak.jpg"), 0);
    EXPECT_EQ(orv::removeStaleTemporaries("Web\\images\\"), 0);
    EXPECT_EQ(orv::removeStaleTemporaries(""), 0);
}

// A failed copy clears what earlier copies left.
TEST_F(CopyTest, FailedCopyRemovesStaleTemporaries) {
    const std::wstring leftover = at("Web\\images\\~orvanta-4294967295-1.tmp");
    ASSERT_TRUE(wintest::writeFile(leftover, "half a picture"));
    EXPECT_TRUE(orv::copyOver("Supply\\src.bin", "Web\\images\\JpgForTweak.jpg"));
    EXPECT_NE(::GetFileAttributesW(leftover.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(orv::copyOver("Supply\\missing.bin", "Web\\images\\JpgForTweak.jpg"));
    EXPECT_EQ(::GetFileAttributesW(leftover.c_str()), INVALID_FILE_ATTRIBUTES);
}

} // namespace
