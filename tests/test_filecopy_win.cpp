// The copy over the target under Windows' sharing rules: every way it must fail and leave
// everything as it was, and the byte-for-byte replacement when it succeeds.
#include "filecopy.h"

#include "winfixture.h"

#include <chrono>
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
         .why = openTarget},
        {.what = "target held open for reading, others may write",
         .source = source,
         .target = target,
         .holder = {"Web\\images\\JpgForTweak.jpg", GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE},
         .why = openTarget},
        {.what = "target held open for writing",
         .source = source,
         .target = target,
         .holder = {"Web\\images\\JpgForTweak.jpg", GENERIC_READ | GENERIC_WRITE, 0},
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

} // namespace
