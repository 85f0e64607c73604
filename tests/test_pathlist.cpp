// The path list that a scan gives: entries found by their ends, not by line breaks, its text
// exactly what the file list shows, and copies independent of the original.
#include "pathlist.h"

#include "pathlistcheck.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using pathlistcheck::entriesOf;

// Both halves are views, so a Part owns no text; the string literals in the cases outlive them.
struct Part {
    std::string_view prefix;
    std::string_view name;
};

TEST(PathListTest, KeepsEachEntryWhole) {
    struct Case {
        const char* what;
        std::vector<Part> parts;
        std::vector<std::string> want;
    };
    // Prefix and name join with nothing between them: "\n" and "\n\n" give the single entry
    // "\n\n\n". An entry with both halves empty still counts, so the third case of empties wants
    // three entries.
    const Case cases[] = {
        {"nothing", {}, {}},
        {"one", {{"QuotesSupply/", "a.jpg"}}, {"QuotesSupply/a.jpg"}},
        {"prefix only, then name only", {{"a/b.jpg", ""}, {"", "c.png"}}, {"a/b.jpg", "c.png"}},
        {"empty entries", {{"", ""}, {"x", ""}, {"", ""}}, {"", "x", ""}},
        {"line breaks inside names",
         {{"QuotesSupply/", "two\nlines.jpg"}, {"QuotesSupply/", "\n"}, {"\n", "\n\n"}},
         {"QuotesSupply/two\nlines.jpg", "QuotesSupply/\n", "\n\n\n"}},
        {"bytes as given",
         {{"QuotesSupply/", "Ünïcødé 写真.png"}, {"QuotesSupply/", "bad\xff\xfe.jpg"}},
         {"QuotesSupply/Ünïcødé 写真.png", "QuotesSupply/bad\xff\xfe.jpg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orv::PathList list;
        for (const Part& part : c.parts)
            list.append(part.prefix, part.name);
        EXPECT_EQ(list.size(), c.want.size());
        EXPECT_EQ(entriesOf(list), c.want);
    }
}

// Enough entries to outgrow the first blocks of both the text and the ends many times over.
TEST(PathListTest, GrowsWithoutLosingEntries) {
    constexpr std::size_t kEntries = 100000;
    // The run of x's makes lengths vary, so entry ends follow no fixed stride: 38 gives
    // "photo-x38.jpg". The name depends on the index alone, so the checks below can build it again
    // instead of storing it.
    auto nameOf = [](std::size_t i) {
        return "photo-" + std::string(i % 37, 'x') + std::to_string(i) + ".jpg";
    };
    orv::PathList list;
    std::string text;
    for (std::size_t i = 0; i < kEntries; ++i) {
        // This string and the name die with each turn of the loop, so the list has to hold its own
        // copy of the bytes.
        const std::string prefix = "album-" + std::to_string(i / 100) + "/";
        list.append(prefix, nameOf(i));
        // The expected text closes each entry with a line break, the last one included.
        text.append(prefix).append(nameOf(i)).push_back('\n');
    }
    // Stops here on a wrong count, since the indexing below would otherwise reach past the end.
    ASSERT_EQ(list.size(), kEntries);
    EXPECT_EQ(list.text(), text);
    // Equal text doesn't prove that the entries are divided correctly; indexing does, here at both
    // ends and beside powers of two.
    for (std::size_t i : {std::size_t(0), std::size_t(1), std::size_t(511), std::size_t(512),
                          std::size_t(4095), std::size_t(65537), kEntries - 1})
        EXPECT_EQ(list[i], "album-" + std::to_string(i / 100) + "/" + nameOf(i)) << i;
}

TEST(PathListTest, CopiesAndMovesAreIndependent) {
    orv::PathList list;
    list.append("QuotesSupply/", "a.jpg");
    // The line break in this name would show up as a third entry if a copy were split again by
    // lines.
    list.append("QuotesSupply/", "b\nc.jpg");
    const std::vector<std::string> want = {"QuotesSupply/a.jpg", "QuotesSupply/b\nc.jpg"};

    orv::PathList copy(list);
    copy.append("QuotesSupply/", "d.jpg");
    EXPECT_EQ(entriesOf(list), want);
    EXPECT_EQ(entriesOf(copy), (std::vector<std::string>{want[0], want[1], "QuotesSupply/d.jpg"}));

    orv::PathList assigned;
    // An entry already present shows that assignment replaces the contents and doesn't add to
    // them.
    assigned.append("old", "");
    assigned = list;
    EXPECT_EQ(entriesOf(assigned), want);
    // Self-assignment: releasing the old storage before copying would lose the entries.
    const orv::PathList& same = assigned;
    assigned = same;
    EXPECT_EQ(entriesOf(assigned), want);

    orv::PathList moved(std::move(assigned));
    EXPECT_EQ(entriesOf(moved), want);
    // A list moved from is empty and takes entries again.
    EXPECT_TRUE(assigned.empty());
    EXPECT_EQ(assigned.text(), "");
    assigned.append("again", "");
    EXPECT_EQ(entriesOf(assigned), std::vector<std::string>{"again"});

    // Again starts with an entry, which the move must discard.
    orv::PathList target;
    target.append("x", "");
    target = std::move(moved);
    EXPECT_EQ(entriesOf(target), want);
    // Assigning an empty list has to clear the two entries that the target now holds.
    orv::PathList empty;
    target = empty;
    EXPECT_EQ(entriesOf(target), std::vector<std::string>{});
}

} // namespace
