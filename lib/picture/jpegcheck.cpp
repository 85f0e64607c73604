#include "formatwalks.h"
#include "picturebytes.h"

#include <cstring>
#include <vector>

namespace orv {
namespace {

// Reads a file forward a block at a time: the JPEG walk goes through all of the file, its
// entropy-coded data included, and must not seek and read for every marker.
class Forward {
public:
    // Reads [start, end) of the file.
    Forward(QIODevice& file, qint64 start, qint64 end) : file_(file), size_(end), start_(start) {}

    qint64 position() const { return start_ + next_; }

    // The next byte; -1 at the end of the file.
    int take() {
        if (next_ == buffer_.size() && !fill())
            return -1;
        return uchar(buffer_[next_++]);
    }

    // `count` bytes, all of them or none.
    QByteArray take(qint64 count) {
        QByteArray bytes;
        if (count > size_ - position())
            return bytes;
        bytes.reserve(count);
        while (bytes.size() < count) {
            if (next_ == buffer_.size() && !fill())
                return {};
            const qint64 part = std::min<qint64>(count - bytes.size(), buffer_.size() - next_);
            bytes.append(buffer_.constData() + next_, part);
            next_ += part;
        }
        return bytes;
    }

    void skip(qint64 count) {
        if (count <= buffer_.size() - next_) {
            next_ += count;
            return;
        }
        start_ = std::min(size_, position() + count);
        buffer_.clear();
        next_ = 0;
    }

    // Moves to the next 0xff byte; false when there is none.
    bool toNextFF() {
        for (;;) {
            const char* from = buffer_.constData() + next_;
            if (const void* found = std::memchr(from, 0xff, std::size_t(buffer_.size() - next_))) {
                next_ += static_cast<const char*>(found) - from;
                return true;
            }
            next_ = buffer_.size();
            if (!fill())
                return false;
        }
    }

private:
    bool fill() {
        start_ += buffer_.size();
        buffer_.resize(std::min<qint64>(64 * 1024, size_ - start_));
        next_ = 0;
        if (buffer_.isEmpty() || readAt(file_, start_, buffer_.data(), buffer_.size()))
            return !buffer_.isEmpty();
        buffer_.clear();
        return false;
    }

    QIODevice& file_;
    qint64 size_;  // the end of what is read
    qint64 start_; // where buffer_ starts in the file
    QByteArray buffer_;
    qsizetype next_ = 0;
};

struct JpegComponent {
    int id;
    int horizontal; // sampling factors
    int vertical;
};

struct JpegFrame {
    qint64 width = 0;
    qint64 height = 0;
    std::vector<JpegComponent> components;
    int maxHorizontal = 1;
    int maxVertical = 1;

    // The blocks of 8 x 8 samples that libjpeg keeps for a component: its share of the
    // picture, rounded up to whole blocks and then to its sampling factors.
    qint64 blocks(const JpegComponent& c) const {
        auto share = [](qint64 size, qint64 factor, qint64 most) {
            const qint64 blocks = (costProduct(size, factor) + 8 * most - 1) / (8 * most);
            return (blocks + factor - 1) / factor * factor;
        };
        return costProduct(share(width, c.horizontal, maxHorizontal),
                           share(height, c.vertical, maxVertical));
    }
};

// A frame header's components, or none when libjpeg would refuse it.
JpegFrame parseFrame(const QByteArray& body) {
    JpegFrame frame;
    if (body.size() < 6)
        return frame;
    const auto* p = reinterpret_cast<const uchar*>(body.constData());
    const int count = p[5];
    if (count < 1 || count > 10 || body.size() < 6 + 3 * count)
        return frame;
    frame.height = p[1] << 8 | p[2];
    frame.width = p[3] << 8 | p[4];
    for (int i = 0; i < count; ++i) {
        const int horizontal = p[7 + 3 * i] >> 4, vertical = p[7 + 3 * i] & 15;
        if (horizontal < 1 || horizontal > 4 || vertical < 1 || vertical > 4)
            return {};
        frame.components.push_back({p[6 + 3 * i], horizontal, vertical});
        frame.maxHorizontal = std::max(frame.maxHorizontal, horizontal);
        frame.maxVertical = std::max(frame.maxVertical, vertical);
    }
    return frame;
}

bool isFrameMarker(int code) {
    return code >= 0xc0 && code <= 0xcf && code != 0xc4 && code != 0xc8 && code != 0xcc;
}

bool isProgressive(int code) {
    return code == 0xc2 || code == 0xc6 || code == 0xca || code == 0xce;
}

} // namespace

JpegWalk walkJpeg(QIODevice& device, qint64 start, qint64 end, const char* damaged) {
    Forward in(device, start, end);
    if (in.take() != 0xff || in.take() != 0xd8)
        return {};
    JpegFrame frame;
    bool progressive = false;
    bool multiScan = false;
    int scans = 0;
    qint64 visits = 0;
    while (in.toNextFF()) {
        int code = in.take();
        while (code == 0xff) // fill bytes
            code = in.take();
        // A stuffed zero or a restart marker inside entropy-coded data; a marker of no length.
        if (code == 0x00 || code == 0x01 || code == 0xd8 || (code >= 0xd0 && code <= 0xd7))
            continue;
        if (code < 0 || code == 0xd9)
            break;
        const int high = in.take(), low = in.take();
        const qint64 length = qint64(high) << 8 | low;
        if (low < 0 || length - 2 > end - in.position()) {
            if (scans == 0)
                failDamaged(damaged);
            break;
        }
        if (length < 2)
            break; // libjpeg stops at such a segment
        if (isFrameMarker(code) && frame.components.empty()) {
            frame = parseFrame(in.take(length - 2));
            progressive = isProgressive(code);
            if (frame.components.empty())
                break;
        } else if (code == 0xda) {
            const QByteArray scan = in.take(length - 2);
            const int count = scan.isEmpty() ? 0 : uchar(scan[0]);
            if (frame.components.empty() || count < 1 || scan.size() < 1 + 2 * count)
                break; // a scan before the frame, or one libjpeg refuses
            for (int i = 0; i < count; ++i) {
                const int id = uchar(scan[1 + 2 * i]);
                const auto c = std::find_if(frame.components.begin(), frame.components.end(),
                                            [id](const JpegComponent& k) { return k.id == id; });
                if (c == frame.components.end())
                    break;
                visits = costSum(visits, frame.blocks(*c));
            }
            if (++scans == 1)
                multiScan = progressive || count < int(frame.components.size());
            if (scans > kMaxJpegScans)
                failDamaged(damaged);
        } else {
            in.skip(length - 2);
        }
    }
    qint64 coefficients = 0;
    if (multiScan)
        for (const JpegComponent& c : frame.components)
            coefficients =
                costSum(coefficients, costProduct(frame.blocks(c), kCoefficientBytesPerBlock));
    const qint64 work =
        costSum(costProduct(visits, kBlockVisitCost), costProduct(scans, kScanCost));
    return {frame.width, frame.height, coefficients, work};
}

Declared checkJpegStructure(const CheckedFile& file) {
    const JpegWalk walk = walkJpeg(file.device, 0, file.size, file.damaged);
    return {reportable(walk.width, walk.height), costSum(walk.coefficients, walk.work)};
}

} // namespace orv
