#pragma once

// A test that works in a fresh folder of its own, which is also the current directory: the
// supply folder is relative to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class TempFolderTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvanta-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(root_);
    }

    void TearDown() override {
        namespace fs = std::filesystem;
        fs::current_path(previous_);
        std::error_code ec;
        // Folders a test made unreadable must be opened again before they can be removed.
        for (const auto& entry : fs::recursive_directory_iterator(root_, ec))
            if (entry.is_directory(ec) && !entry.is_symlink(ec))
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }

    std::filesystem::path root_;
    std::filesystem::path previous_;
};
