#include "pathlist.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace orv {
namespace {

// Makes room for at least `needed` elements in `data`, doubling the capacity so that a list
// of n entries is moved about log n times, each time by realloc.
template <class T>
void reserveFor(T*& data, std::size_t& capacity, std::size_t needed, std::size_t first) {
    if (needed <= capacity)
        return;
    std::size_t grown = capacity == 0 ? first : capacity;
    while (grown < needed) {
        if (grown > std::numeric_limits<std::size_t>::max() / 2 / sizeof(T))
            throw std::bad_alloc();
        grown *= 2;
    }
    void* moved = std::realloc(data, grown * sizeof(T));
    if (!moved)
        throw std::bad_alloc();
    data = static_cast<T*>(moved);
    capacity = grown;
}

template <class T> T* copyOf(const T* data, std::size_t size) {
    if (size == 0)
        return nullptr;
    T* copy = static_cast<T*>(std::malloc(size * sizeof(T)));
    if (!copy)
        throw std::bad_alloc();
    std::memcpy(copy, data, size * sizeof(T));
    return copy;
}

} // namespace

PathList::PathList(const PathList& other)
    : textSize_(other.textSize_), textCapacity_(other.textSize_), count_(other.count_),
      endsCapacity_(other.count_) {
    text_ = copyOf(other.text_, other.textSize_);
    try {
        ends_ = copyOf(other.ends_, other.count_);
    } catch (...) {
        std::free(text_);
        throw;
    }
}

PathList& PathList::operator=(const PathList& other) {
    if (this != &other) {
        PathList copy(other);
        swap(copy);
    }
    return *this;
}

PathList::PathList(PathList&& other) noexcept {
    swap(other);
}

PathList& PathList::operator=(PathList&& other) noexcept {
    PathList taken(std::move(other));
    swap(taken);
    return *this;
}

PathList::~PathList() {
    std::free(text_);
    std::free(ends_);
}

void PathList::swap(PathList& other) noexcept {
    std::swap(text_, other.text_);
    std::swap(textSize_, other.textSize_);
    std::swap(textCapacity_, other.textCapacity_);
    std::swap(ends_, other.ends_);
    std::swap(count_, other.count_);
    std::swap(endsCapacity_, other.endsCapacity_);
}

void PathList::append(std::string_view prefix, std::string_view name) {
    const std::size_t length = prefix.size() + name.size();
    if (length >= std::numeric_limits<std::size_t>::max() - textSize_)
        throw std::bad_alloc();
    reserveFor(text_, textCapacity_, textSize_ + length + 1, 4096);
    reserveFor(ends_, endsCapacity_, count_ + 1, 512);
    char* out = text_ + textSize_;
    if (!prefix.empty())
        std::memcpy(out, prefix.data(), prefix.size());
    if (!name.empty())
        std::memcpy(out + prefix.size(), name.data(), name.size());
    out[length] = '\n';
    textSize_ += length + 1;
    ends_[count_++] = textSize_ - 1;
}

} // namespace orv
