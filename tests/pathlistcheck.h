#pragma once

// Turns a path list into plain strings for comparisons, checking on the way that its text is
// exactly its entries, each followed by a line break: the file list shows that text as it is.
#include "pathlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pathlistcheck {

inline std::vector<std::string> entriesOf(const orv::PathList& list) {
    std::vector<std::string> entries;
    std::string joined;
    for (std::size_t i = 0; i < list.size(); ++i) {
        entries.emplace_back(list[i]);
        joined.append(list[i]).push_back('\n');
    }
    EXPECT_EQ(list.text(), joined);
    EXPECT_EQ(list.empty(), entries.empty());
    return entries;
}

} // namespace pathlistcheck
