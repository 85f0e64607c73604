// A deflate decoder that keeps no output: it decodes the codes of each block and adds up the
// bytes they stand for. The Huffman decoding is the canonical one of RFC 1951, one bit at a
// time, which is plenty for the text chunks of a picture.
#include "inflatedsize.h"

#include <array>

namespace orv {
namespace {

class Bits {
public:
    Bits(const unsigned char* data, qint64 size) : data_(data), size_(size) {}

    // The next `count` bits (at most 16), least significant first; -1 past the end.
    int take(int count) {
        while (held_ < count) {
            if (at_ == size_)
                return -1;
            buffer_ |= quint32(data_[at_++]) << held_;
            held_ += 8;
        }
        const int value = int(buffer_ & ((quint32(1) << count) - 1));
        buffer_ >>= count;
        held_ -= count;
        return value;
    }

    // Drops the bits left of the current byte; a stored block starts on a byte.
    void align() {
        buffer_ = 0;
        held_ = 0;
    }

    // Skips `count` whole bytes; false when fewer are left.
    bool skip(qint64 count) {
        if (size_ - at_ < count)
            return false;
        at_ += count;
        return true;
    }

private:
    const unsigned char* data_;
    qint64 size_;
    qint64 at_ = 0;
    quint32 buffer_ = 0;
    int held_ = 0;
};

constexpr int kMaxBits = 15;

struct Huffman {
    std::array<short, kMaxBits + 1> count{}; // codes of each length
    std::array<short, 288> symbol{};         // symbols in canonical order
};

// Builds the code from each symbol's length; false for a set of lengths that no code has
// (over-subscribed). An incomplete code is allowed, as zlib allows it for a single distance.
bool build(Huffman& code, const short* lengths, int symbols) {
    code.count.fill(0);
    for (int s = 0; s < symbols; ++s)
        ++code.count[lengths[s]];
    if (code.count[0] == symbols)
        return true; // no codes: only a fault if one is ever decoded
    int left = 1;
    for (int length = 1; length <= kMaxBits; ++length) {
        left = left * 2 - code.count[length];
        if (left < 0)
            return false;
    }
    std::array<short, kMaxBits + 1> offset{};
    for (int length = 1; length < kMaxBits; ++length)
        offset[length + 1] = short(offset[length] + code.count[length]);
    for (int s = 0; s < symbols; ++s)
        if (lengths[s] != 0)
            code.symbol[offset[lengths[s]]++] = short(s);
    return true;
}

// The next symbol; -1 at the end of the data or for a code that is not in the table.
int decode(Bits& bits, const Huffman& code) {
    int value = 0, first = 0, index = 0;
    for (int length = 1; length <= kMaxBits; ++length) {
        const int bit = bits.take(1);
        if (bit < 0)
            return -1;
        value |= bit;
        const int count = code.count[length];
        if (value - count < first)
            return code.symbol[index + (value - first)];
        index += count;
        first = (first + count) << 1;
        value <<= 1;
    }
    return -1;
}

constexpr std::array<short, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                               15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                               67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<short, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<int, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<short, 30> kDistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                  4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                  9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Counts the bytes of one block coded with `lengths` and `distances` into `total`; false at a
// fault or once the total passes the cap.
bool countCodes(Bits& bits, const Huffman& lengths, const Huffman& distances, qint64& total,
                qint64 cap) {
    for (;;) {
        const int symbol = decode(bits, lengths);
        if (symbol < 0)
            return false;
        if (symbol == 256)
            return true;
        if (symbol < 256) {
            ++total;
        } else {
            const int index = symbol - 257;
            if (index >= 29)
                return false;
            const int extra = bits.take(kLengthExtra[index]);
            const int code = decode(bits, distances);
            if (extra < 0 || code < 0 || code >= 30)
                return false;
            const int distanceExtra = bits.take(kDistanceExtra[code]);
            if (distanceExtra < 0 || kDistanceBase[code] + distanceExtra > total)
                return false; // reaches back before the start: the inflater stops there too
            total += kLengthBase[index] + extra;
        }
        if (total > cap)
            return false;
    }
}

bool countFixed(Bits& bits, qint64& total, qint64 cap) {
    static const auto codes = [] {
        std::array<short, 288 + 30> lengths{};
        for (int s = 0; s < 288; ++s)
            lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        for (int s = 0; s < 30; ++s)
            lengths[288 + s] = 5;
        std::array<Huffman, 2> built;
        build(built[0], lengths.data(), 288);
        build(built[1], lengths.data() + 288, 30);
        return built;
    }();
    return countCodes(bits, codes[0], codes[1], total, cap);
}

bool countDynamic(Bits& bits, qint64& total, qint64 cap) {
    const int literals = bits.take(5);
    const int distances = bits.take(5);
    const int codeLengths = bits.take(4);
    if (literals < 0 || distances < 0 || codeLengths < 0 || literals + 257 > 286 ||
        distances + 1 > 30)
        return false;
    static constexpr std::array<int, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                   11, 4,  12, 3, 13, 2, 14, 1, 15};
    std::array<short, 19> lengthsOfLengths{};
    for (int i = 0; i < codeLengths + 4; ++i) {
        const int length = bits.take(3);
        if (length < 0)
            return false;
        lengthsOfLengths[kOrder[i]] = short(length);
    }
    Huffman lengthCode;
    if (!build(lengthCode, lengthsOfLengths.data(), 19))
        return false;
    const int wanted = literals + 257 + distances + 1;
    std::array<short, 286 + 30> lengths{};
    for (int at = 0; at < wanted;) {
        const int symbol = decode(bits, lengthCode);
        if (symbol < 0)
            return false;
        if (symbol < 16) {
            lengths[at++] = short(symbol);
            continue;
        }
        // 16 repeats the last length 3 to 6 times, 17 and 18 give 3 to 10 and 11 to 138 zeros.
        if (symbol == 16 && at == 0)
            return false;
        const short length = symbol == 16 ? lengths[at - 1] : 0;
        const int extra = bits.take(symbol == 16 ? 2 : symbol == 17 ? 3 : 7);
        int repeat = (symbol == 18 ? 11 : 3) + extra;
        if (extra < 0 || at + repeat > wanted)
            return false;
        while (repeat-- > 0)
            lengths[at++] = length;
    }
    if (lengths[256] == 0)
        return false; // no end-of-block code
    Huffman literalCode, distanceCode;
    if (!build(literalCode, lengths.data(), literals + 257) ||
        !build(distanceCode, lengths.data() + literals + 257, distances + 1))
        return false;
    return countCodes(bits, literalCode, distanceCode, total, cap);
}

} // namespace

qint64 inflatedSize(const char* data, qint64 size, qint64 cap) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    // The zlib header: deflate with a window of at most 32 KB, no preset dictionary.
    if (size < 2 || (bytes[0] & 0x0f) != 8 || (bytes[0] >> 4) > 7 || (bytes[1] & 0x20) != 0 ||
        (bytes[0] * 256 + bytes[1]) % 31 != 0)
        return 0;
    Bits bits(bytes + 2, size - 2);
    qint64 total = 0;
    for (;;) {
        const int last = bits.take(1);
        const int type = bits.take(2);
        if (last < 0 || type < 0)
            return total;
        bool whole = false;
        if (type == 0) {
            bits.align();
            const int length = bits.take(16);
            const int complement = bits.take(16);
            if (length < 0 || complement < 0 || (length ^ 0xffff) != complement)
                return total;
            whole = bits.skip(length);
            total += whole ? length : 0;
        } else if (type == 1) {
            whole = countFixed(bits, total, cap);
        } else if (type == 2) {
            whole = countDynamic(bits, total, cap);
        }
        if (!whole || last == 1 || total > cap)
            return total;
    }
}

} // namespace orv
