// The picture memory and the decoder's thread, without windows: blocks reused whatever the
// size, never under a picture still held, given back after a huge picture; the newest request
// wins, an older decode is abandoned, a decode never stays unfinished for good, and the thread
// stops at once when the decoder goes. Built with ThreadSanitizer in CI.
#include "picture.h"
#include "picturedecoder.h"
#include "picturememory.h"
#include "sanitized.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Slow and stalled decodes read FIFOs, which Windows does not have.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using orv::PictureDecoder;
using orv::PictureMemory;

// A picture whose every pixel differs from its neighbours', so that a stale row shows.
QImage noisyPicture(int w, int h, quint32 seed) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            row[x] = 0xff000000u | (seed >> 8);
        }
    }
    return image;
}

QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray png(const QImage& image) {
    return encoded(image, "PNG");
}

TEST(PictureMemory, ReusesABlockForEverySizeThatFits) {
    PictureMemory memory;
    const uchar* first = nullptr;
    {
        QImage a = memory.lay(QSize(400, 300), QImage::Format_RGB32);
        ASSERT_FALSE(a.isNull());
        first = a.constBits();
    }
    // Turned, and smaller: the same block each time, no new memory.
    for (QSize size : {QSize(300, 400), QSize(200, 100), QSize(400, 300)}) {
        QImage b = memory.lay(size, QImage::Format_ARGB32_Premultiplied);
        ASSERT_FALSE(b.isNull());
        EXPECT_EQ(b.constBits(), first) << size.width() << "x" << size.height();
        EXPECT_EQ(b.size(), size);
        EXPECT_EQ(b.bytesPerLine(), size.width() * 4);
    }
    EXPECT_EQ(memory.blockCount(), 1u);
    EXPECT_EQ(memory.heldBytes(), 400u * 300 * 4);
    // Not 4 bytes a pixel: the caller allocates.
    EXPECT_TRUE(memory.lay(QSize(10, 10), QImage::Format_Grayscale8).isNull());
}

TEST(PictureMemory, NeverLaysOverAPictureThatIsStillHeld) {
    PictureMemory memory;
    QImage shown = memory.lay(QSize(64, 48), QImage::Format_RGB32);
    shown.fill(qRgb(10, 20, 30));
    const QImage copy = shown; // a shallow copy holds the block as well
    shown = QImage();
    std::vector<QImage> others;
    for (int i = 0; i < 2; ++i) {
        others.push_back(memory.lay(QSize(64, 48), QImage::Format_RGB32));
        ASSERT_FALSE(others.back().isNull());
        EXPECT_NE(others.back().constBits(), copy.constBits());
        others.back().fill(qRgb(200, 0, 0));
    }
    // Every block in use: no picture rather than a shared one.
    EXPECT_TRUE(memory.lay(QSize(64, 48), QImage::Format_RGB32).isNull());
    EXPECT_EQ(copy.pixel(63, 47), qRgb(10, 20, 30));
}

TEST(PictureMemory, GivesBackAHugeBlockAfterSmallPictures) {
    PictureMemory memory;
    const std::size_t huge = std::size_t(10000) * 10000 * 4;
    {
        QImage big = memory.lay(QSize(10000, 10000), QImage::Format_RGB32);
        ASSERT_FALSE(big.isNull());
        big.fill(0); // its pages are really there
    }
    EXPECT_GE(memory.heldBytes(), huge);
    for (int i = 0; i < 8; ++i)
        (void)memory.lay(QSize(1000, 1000), QImage::Format_RGB32);
    EXPECT_LE(memory.heldBytes(), std::size_t(3) * 1000 * 1000 * 4);
}

// Sizes whose bytes cannot be counted (the product overflows) or that are empty get no block:
// the caller's own allocation then fails or refuses, with its message.
TEST(PictureMemory, LaysNothingForSizesItCannotCount) {
    const QSize sizes[] = {{INT_MAX, INT_MAX}, {INT_MAX, 1 << 30}, {0, 100}, {100, 0}, {-4, 5}};
    for (QSize size : sizes) {
        PictureMemory memory;
        EXPECT_TRUE(memory.lay(size, QImage::Format_RGB32).isNull())
            << size.width() << "x" << size.height();
        EXPECT_EQ(memory.heldBytes(), 0u);
    }
}

// The second block, prepared while the decoder waits: the next picture is laid over it, and
// it is made once only, and not for a picture too large to be worth holding twice.
TEST(PictureMemory, PreparesOneSecondBlockForTheNextPicture) {
    PictureMemory memory;
    memory.prepareSecond(QSize(4000, 3000)); // no first block: nothing to pair
    EXPECT_EQ(memory.blockCount(), 0u);
    const QImage shown = memory.lay(QSize(4000, 3000), QImage::Format_RGB32);
    ASSERT_FALSE(shown.isNull());
    memory.prepareSecond(QSize(4000, 3000));
    EXPECT_EQ(memory.blockCount(), 2u);
    const std::size_t held = memory.heldBytes();
    memory.prepareSecond(QSize(4000, 3000));
    EXPECT_EQ(memory.blockCount(), 2u);
    QImage next = memory.lay(QSize(3000, 4000), QImage::Format_RGB32);
    ASSERT_FALSE(next.isNull());
    EXPECT_NE(next.constBits(), shown.constBits());
    EXPECT_EQ(memory.heldBytes(), held); // laid over the prepared block, nothing new
    next.fill(qRgb(1, 2, 3));

    PictureMemory huge;
    const QImage big = huge.lay(QSize(6000, 6000), QImage::Format_RGB32);
    ASSERT_FALSE(big.isNull());
    huge.prepareSecond(QSize(6000, 6000));
    EXPECT_EQ(huge.blockCount(), 1u);
}

#if defined(__linux__)
// How many of the pages under `bytes` from `at` the process has now (mincore).
std::size_t presentPages(const void* at, std::size_t bytes, std::size_t* pages) {
    const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(at) / page * page;
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(at) + bytes;
    std::vector<unsigned char> present((end - start + page - 1) / page);
    *pages = present.size();
    if (::mincore(reinterpret_cast<void*>(start), end - start, present.data()) != 0)
        return 0;
    return std::size_t(
        std::count_if(present.begin(), present.end(), [](unsigned char p) { return p & 1; }));
}

// A camera picture's block has its pages before the decoder writes a byte, fresh, grown or
// prepared: the decode takes no page fault per 4 KB.
TEST(PictureMemory, LaysLargePicturesOnPagesThatAreThere) {
    PictureMemory memory;
    std::size_t pages = 0;
    for (QSize size : {QSize(4000, 3000), QSize(4032, 3024)}) {
        const QImage photo = memory.lay(size, QImage::Format_RGB32);
        ASSERT_FALSE(photo.isNull());
        EXPECT_EQ(presentPages(photo.constBits(), std::size_t(photo.sizeInBytes()), &pages), pages)
            << size.width() << "x" << size.height();
    }
    EXPECT_EQ(memory.blockCount(), 1u); // grown, not a second one
    const QImage shown = memory.lay(QSize(4032, 3024), QImage::Format_RGB32);
    memory.prepareSecond(QSize(4032, 3024));
    const QImage next = memory.lay(QSize(4032, 3024), QImage::Format_RGB32);
    ASSERT_FALSE(next.isNull());
    EXPECT_EQ(presentPages(next.constBits(), std::size_t(next.sizeInBytes()), &pages), pages);
}
#endif

#if GTEST_HAS_DEATH_TEST
// A decoder that writes past its picture into the rest of a larger kept block is caught, as it
// would be past memory of the picture's own.
TEST(PictureMemory, WritingPastAPictureInALargerBlockIsCaught) {
    if (!kSanitized)
        GTEST_SKIP() << "only AddressSanitizer sees the write";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PictureMemory memory;
    { (void)memory.lay(QSize(1000, 1000), QImage::Format_RGB32); }
    QImage small = memory.lay(QSize(100, 100), QImage::Format_RGB32);
    ASSERT_FALSE(small.isNull());
    uchar* end = small.bits() + small.sizeInBytes();
    end[-1] = 1; // the picture's own last byte is fine
    EXPECT_DEATH(end[7] = 1, "use-after-poison");
}
#endif

TEST(PictureMemory, PicturesMayOutliveTheMemory) {
    QImage kept;
    {
        PictureMemory memory;
        kept = memory.lay(QSize(32, 32), QImage::Format_RGB32);
    }
    kept.fill(qRgb(1, 2, 3)); // AddressSanitizer would see a freed block here
    EXPECT_EQ(kept.pixel(31, 31), qRgb(1, 2, 3));
}

// Collects what the decoder hands over, as the display window does on its own thread.
class Receiver {
public:
    Receiver()
        : decoder([this] {
              std::lock_guard hold(mutex);
              ++wakeUps;
              woken.notify_all();
          }) {}

    // Waits for hand-over number `wakeUp`, without taking it.
    bool waitFor(int wakeUp) {
        std::unique_lock lock(mutex);
        return woken.wait_for(lock, std::chrono::seconds(20), [&] { return wakeUps >= wakeUp; });
    }

    // Waits for the next hand-over and takes it.
    std::optional<PictureDecoder::Result> next(int wakeUp) {
        if (!waitFor(wakeUp))
            return std::nullopt;
        return decoder.take();
    }

    std::mutex mutex;
    std::condition_variable woken;
    int wakeUps = 0;
    PictureDecoder decoder; // last: its thread calls back into the members above
};

class Decoder : public testing::Test {
protected:
    QString file(const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
        return path;
    }
#ifndef _WIN32
    QString fifo(const QString& name) {
        const QString path = dir.filePath(name);
        EXPECT_EQ(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
        return path;
    }
#endif
    QTemporaryDir dir;
};

#ifndef _WIN32
// The writing end of a FIFO that the decoder reads as a picture file: opened once the decoder
// has opened the reading end (so the test knows that the decode has started), then written in
// the parts the test gives, and closed when the test says so.
class FifoWriter {
public:
    explicit FifoWriter(const QString& path)
        : thread_([this, name = path.toLocal8Bit()] { run(name); }) {}
    ~FifoWriter() {
        close();
        thread_.join();
    }
    bool opened() { return openedFuture_.get(); }
    // Writes `bytes`, then closes: the reader comes to the end of the file.
    void write(const QByteArray& bytes) {
        send(bytes);
        close();
    }
    // Writes `bytes` and keeps the FIFO open; returns once the reader has taken all of them but
    // what the FIFO holds (64 KB on Linux).
    void writePart(const QByteArray& bytes) {
        std::unique_lock lock(mutex_);
        parts_.push_back(bytes);
        const int part = ++sent_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return written_ >= part || gone_; });
    }

private:
    void send(const QByteArray& bytes) {
        std::lock_guard hold(mutex_);
        if (closing_)
            return;
        parts_.push_back(bytes);
        ++sent_;
        changed_.notify_all();
    }
    void close() {
        std::lock_guard hold(mutex_);
        closing_ = true;
        changed_.notify_all();
    }
    void run(const QByteArray& name) {
        int fd = -1;
        // Non-blocking, so that a decode that never starts cannot hang the test.
        for (int i = 0; i < 2000 && fd < 0; ++i) {
            fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        opened_.set_value(fd >= 0);
        bool reading = fd >= 0;
        std::unique_lock lock(mutex_);
        if (reading)
            ::fcntl(fd, F_SETFL, 0);
        for (;;) {
            changed_.wait(lock, [this] { return !parts_.empty() || closing_; });
            if (parts_.empty())
                break;
            const QByteArray bytes = parts_.front();
            parts_.pop_front();
            lock.unlock();
            for (qsizetype done = 0; reading && done < bytes.size();) {
                const ssize_t n =
                    ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
                reading = n > 0; // else the decoder stopped reading
                done += n;
            }
            lock.lock();
            ++written_;
            changed_.notify_all();
        }
        if (fd >= 0)
            ::close(fd);
        gone_ = true;
        changed_.notify_all();
    }

    std::promise<bool> opened_;
    std::future<bool> openedFuture_ = opened_.get_future();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<QByteArray> parts_;
    int sent_ = 0;
    int written_ = 0;
    bool closing_ = false;
    bool gone_ = false;
    std::thread thread_; // last: started once everything above exists
};
#endif

TEST_F(Decoder, HandsOverThePictureOrTheMessage) {
    Receiver r;
    const QImage picture = noisyPicture(120, 80, 1);
    const std::uint64_t n = r.decoder.request(file("a.png", png(picture)));
    auto result = r.next(1);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->request, n);
    EXPECT_TRUE(result->error.isEmpty());
    EXPECT_EQ(result->picture, picture);

    const QString missing = dir.filePath("missing.png");
    const std::uint64_t m = r.decoder.request(missing);
    result = r.next(2);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->request, m);
    EXPECT_TRUE(result->picture.isNull());
    EXPECT_EQ(result->error, QStringLiteral("Unable to open file \"%1\"").arg(missing));
}

// A result that replaces a failed one before it was taken brings the failure's message with
// it, the newest failure's when several were replaced, and only once.
TEST_F(Decoder, AFailureReplacedBeforeItWasTakenComesWithTheNextResult) {
    Receiver r;
    const QString first = dir.filePath("first-missing.png");
    const QString second = file("second-damaged.png", "not a picture");
    const QImage picture = noisyPicture(30, 20, 3);
    r.decoder.request(first);
    ASSERT_TRUE(r.waitFor(1));
    r.decoder.request(second);
    ASSERT_TRUE(r.waitFor(2));
    const std::uint64_t n = r.decoder.request(file("third.png", png(picture)));
    auto result = r.next(3);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->request, n);
    EXPECT_EQ(result->picture, picture);
    EXPECT_EQ(result->overtakenError, QStringLiteral("Wrong image format"));

    r.decoder.request(file("fourth.png", png(picture)));
    result = r.next(4);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->picture, picture);
    EXPECT_TRUE(result->overtakenError.isEmpty());
}

#ifndef _WIN32
// The decode under way waits on a FIFO; a newer request abandons it at its next read, and only
// the newer picture comes back.
TEST_F(Decoder, NewerRequestAbandonsTheDecodeUnderWay) {
    Receiver r;
    const QString slow = fifo("slow.png");
    const QImage newer = noisyPicture(90, 60, 2);
    const QString newerPath = file("newer.png", png(newer));
    FifoWriter writer(slow);
    r.decoder.request(slow);
    ASSERT_TRUE(writer.opened());
    const std::uint64_t n = r.decoder.request(newerPath);
    writer.write(png(noisyPicture(50, 50, 3)));
    auto result = r.next(1);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->request, n);
    EXPECT_TRUE(result->overdue); // it follows an abandoned decode
    EXPECT_EQ(result->picture, newer);
}

// A JPEG decode that is given up ends at its next read of the file: the rest of the picture is
// never decoded. (A decoder that takes the failing read for the end of the file fills in the
// rest of the picture instead, which takes as long as decoding it.)
TEST_F(Decoder, AnAbandonedJpegDecodeEndsAtItsNextRead) {
    const QImage picture = noisyPicture(512, 4096, 8);
    const QByteArray jpeg = encoded(picture, "JPEG");
    ASSERT_GT(jpeg.size(), 1 << 20);
    const QString path = fifo("slow.jpg");
    FifoWriter writer(path);
    std::atomic<bool> abandon{false};
    constexpr QRgb kUntouched = qRgb(255, 0, 255);
    QImage image(picture.size(), QImage::Format_RGB32);
    image.fill(kUntouched); // decoded into in place, as far as the decode goes
    std::string error = "(loaded)";
    std::thread loading([&] {
        try {
            orv::loadPicture(path, image, nullptr, &abandon);
        } catch (const orv::PictureError& e) {
            error = e.what();
        }
    });
    const bool opened = writer.opened();
    if (opened) {
        // A quarter of the data, most of it read and decoded before the decode is given up.
        writer.writePart(jpeg.left(jpeg.size() / 4));
        abandon = true;
        writer.write(jpeg.mid(jpeg.size() / 4));
    }
    loading.join();
    ASSERT_TRUE(opened);
    EXPECT_EQ(error, QStringLiteral("Unable to read file \"%1\"").arg(path).toStdString());
    EXPECT_NE(image.pixel(0, 0), kUntouched);
    QImage untouched(picture.width(), 1, QImage::Format_RGB32);
    untouched.fill(kUntouched);
    EXPECT_TRUE(image.copy(0, picture.height() - 1, picture.width(), 1) == untouched)
        << "the last row was decoded";
}

// A decoder slower than the requests: the decode after an abandoned one is finished and handed
// over, then the newest follows.
TEST_F(Decoder, TheDecodeAfterAnAbandonedOneIsFinished) {
    Receiver r;
    const QString first = fifo("first.png"), second = fifo("second.png"),
                  newestPath = fifo("newest.png");
    const QImage secondPicture = noisyPicture(70, 40, 4), newest = noisyPicture(30, 20, 5);
    FifoWriter firstWriter(first), secondWriter(second), newestWriter(newestPath);
    r.decoder.request(first);
    ASSERT_TRUE(firstWriter.opened());
    const std::uint64_t s = r.decoder.request(second);
    firstWriter.write("abandoned");
    ASSERT_TRUE(secondWriter.opened());
    const std::uint64_t n = r.decoder.request(newestPath);
    secondWriter.write(png(secondPicture));
    auto result = r.next(1);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->request, s);
    EXPECT_TRUE(result->overdue);
    EXPECT_EQ(result->picture, secondPicture);
    ASSERT_TRUE(newestWriter.opened());
    newestWriter.write(png(newest));
    result = r.next(2);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->request, n);
    EXPECT_FALSE(result->overdue); // the decode before it was finished
    EXPECT_EQ(result->picture, newest);
}
#endif

// Requests as fast as they come, pictures of four sizes: whatever was handed over on the way,
// the newest request's picture comes, pixel for pixel (no stale rows from a reused block).
TEST_F(Decoder, ManyRequestsEndWithTheNewestPicture) {
    Receiver r;
    std::vector<QString> paths;
    std::vector<QImage> pictures;
    const QSize sizes[] = {{200, 150}, {150, 200}, {201, 151}, {192, 144}};
    for (int i = 0; i < 4; ++i) {
        pictures.push_back(noisyPicture(sizes[i].width(), sizes[i].height(), quint32(10 + i)));
        paths.push_back(file(QStringLiteral("p%1.png").arg(i), png(pictures.back())));
    }
    std::uint64_t last = 0;
    for (int i = 0; i < 40; ++i)
        last = r.decoder.request(paths[std::size_t(i % 4)]);
    // A hand-over not taken in time is replaced by the next one, so a wake-up may find nothing.
    std::optional<PictureDecoder::Result> result;
    for (int wakeUp = 1; !result && wakeUp < 100; ++wakeUp) {
        auto taken = r.next(wakeUp);
        if (!taken) {
            std::lock_guard hold(r.mutex);
            ASSERT_GE(r.wakeUps, wakeUp) << "no picture within 20 s";
            continue;
        }
        // An older one was the newest when it finished, or was finished after an abandoned
        // one; the display window tells the two apart by the request number.
        if (taken->request == last)
            result = std::move(taken);
        else
            EXPECT_LT(taken->request, last);
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->picture, pictures[39 % 4]);
}

// The decoder goes while a decode is under way: the decode stops at its next read, nothing is
// handed over any more, and nothing of the decoder is touched after it has gone.
TEST_F(Decoder, GoesDuringADecode) {
    const QImage big = noisyPicture(1500, 1000, 6);
    const QString path = file("big.png", png(big));
    for (int delayMs : {0, 1, 5, 20}) {
        Receiver r;
        r.decoder.request(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
}

#ifndef _WIN32
// Whether something holds the reading end of the FIFO at `path`: only then does a writer's end
// open without waiting. Opened and closed at once, it lets a reader that waited for a writer go
// on, to the end of the file.
bool fifoHasReader(const QString& path) {
    const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

// Quitting asks whether a decode is under way and stops the decoder in one step. Asked while a
// request waits that the thread has not taken up yet (here the thread is still handing the
// previous picture over), the answer is no, and that request is never taken up: nothing opens
// its FIFO, so the decoder's end does not wait for its decode. Asked during a decode, the
// answer is yes.
TEST_F(Decoder, StopSaysWhetherADecodeIsUnderWayAndTakesUpNoMore) {
    const QString stalled = fifo("stalled.png");
    {
        std::promise<void> handingOver, handedOver;
        bool first = true;
        PictureDecoder decoder([&] {
            if (std::exchange(first, false)) {
                handingOver.set_value();
                handedOver.get_future().wait();
            }
        });
        decoder.request(file("shown.png", png(noisyPicture(20, 10, 7))));
        ASSERT_EQ(handingOver.get_future().wait_for(std::chrono::seconds(20)),
                  std::future_status::ready);
        decoder.request(stalled);
        EXPECT_FALSE(decoder.stop());
        handedOver.set_value();
        for (int look = 0; look < 20; ++look) {
            ASSERT_FALSE(fifoHasReader(stalled)) << "a request was taken up after the stop";
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    {
        PictureDecoder decoder([] {});
        FifoWriter writer(stalled); // writes nothing and closes when it goes: the decode ends
        decoder.request(stalled);
        ASSERT_TRUE(writer.opened());
        EXPECT_TRUE(decoder.stop());
    }
}
#endif

} // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
    // A FIFO's writer whose decoder has stopped reading gets an error, not a SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    QGuiApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
