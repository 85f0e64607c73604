#pragma once

#include <cstddef>
#include <string_view>

namespace orv {

// A list of paths kept as one text: every entry followed by a line break, which is exactly the
// text the file list shows, so it is handed over whole instead of joined again. Where each
// entry ends is kept beside it, so entry i is found in constant time and a name that holds a
// line break itself (Linux allows it) is still one entry.
//
// Both parts grow with realloc rather than as a std::string and a std::vector: a large block
// is moved by remapping its pages (glibc does), where a vector copies itself into fresh memory
// at every doubling. A scan of 100,000 files spent most of its extra time over `find` faulting
// in pages: one small string per entry plus the vector's copies took about 3,500 page faults,
// this list about 1,400.
class PathList {
public:
    PathList() = default;
    PathList(const PathList& other);
    PathList& operator=(const PathList& other);
    PathList(PathList&& other) noexcept;
    PathList& operator=(PathList&& other) noexcept;
    ~PathList();

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // Entry `i` (i < size()) without its line break.
    std::string_view operator[](std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1] + 1;
        return {text_ + begin, ends_[i] - begin};
    }

    // Every entry, each followed by '\n'.
    std::string_view text() const { return {text_, textSize_}; }

    // Adds the entry `prefix` followed by `name`.
    void append(std::string_view prefix, std::string_view name = {});

private:
    void swap(PathList& other) noexcept;

    char* text_ = nullptr;
    std::size_t textSize_ = 0;
    std::size_t textCapacity_ = 0;
    // ends_[i]: the offset of the line break that ends entry i.
    std::size_t* ends_ = nullptr;
    std::size_t count_ = 0;
    std::size_t endsCapacity_ = 0;
};

} // namespace orv
