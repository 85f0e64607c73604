// A file that changes while it is being read: a supply file still being written by a camera or
// a sync tool while it is copied, and a picture replaced on disk while it is being loaded.
#include "filecopy.h"
#include "noisepicture.h"
#include "picture.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Waits until somebody reads `path`, then changes it once: by appending to it or by
// overwriting some of its bytes in place (same size, new modification time). inotify wakes
// the writer on the copy's first read; the copy of many megabytes is still running then.
class WriterOnFirstRead {
public:
    WriterOnFirstRead(const std::string& path, bool append) : path_(path), append_(append) {
        inotify_ = ::inotify_init1(IN_CLOEXEC);
        watch_ = ::inotify_add_watch(inotify_, path.c_str(), IN_ACCESS);
        thread_ = std::thread([this] { run(); });
    }
    ~WriterOnFirstRead() {
        stop_ = true;
        thread_.join();
        ::close(inotify_);
    }
    bool ready() const { return inotify_ >= 0 && watch_ >= 0; }
    bool wrote() const { return wrote_; }

private:
    void run() {
        pollfd waiting{inotify_, POLLIN, 0};
        while (!stop_) {
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            char events[4096];
            if (::read(inotify_, events, sizeof events) <= 0)
                continue;
            const int fd = ::open(path_.c_str(), O_WRONLY | (append_ ? O_APPEND : 0));
            static const char change[] = "still being written";
            const bool ok = fd >= 0 && (append_ ? ::write(fd, change, sizeof change)
                                                : ::pwrite(fd, change, sizeof change, 1 << 20)) > 0;
            if (fd >= 0)
                ::close(fd);
            wrote_ = ok;
            return;
        }
    }

    std::string path_;
    bool append_;
    int inotify_ = -1;
    int watch_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> wrote_{false};
    std::thread thread_;
};

TEST(SourceChange, CopyOfASourceWrittenMeanwhileFailsAndLeavesTheTarget) {
    QTemporaryDir dir;
    const QString source = dir.filePath("growing.jpg");
    const QString target = dir.filePath("JpgForTweak.jpg");
    QByteArray big(64 << 20, '\0');
    for (qsizetype i = 0; i < big.size(); i += 4096)
        big[i] = char(i / 4096);
    for (const bool append : {true, false}) {
        SCOPED_TRACE(append ? "appended" : "overwritten in place");
        ASSERT_TRUE(writeAll(source, big));
        ASSERT_TRUE(writeAll(target, "the old picture"));
        // Let the source's time stamps settle apart from the write that the writer will make.
        WriterOnFirstRead writer(source.toStdString(), append);
        ASSERT_TRUE(writer.ready());
        std::string whyNot;
        EXPECT_FALSE(orv::copyOver(source.toStdString(), target.toStdString(), &whyNot));
        EXPECT_TRUE(writer.wrote());
        EXPECT_EQ(whyNot, "the source " + source.toStdString() + " changed while it was copied");
        EXPECT_EQ(readAll(target), QByteArray("the old picture"));
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
    }
    // Left alone, the same file copies.
    ASSERT_TRUE(writeAll(source, big));
    EXPECT_TRUE(orv::copyOver(source.toStdString(), target.toStdString()));
    EXPECT_EQ(readAll(target), big);
}

// The picture's file is replaced while the loader reads it, by rename (as the program's own
// copy and most tools do) or by rewriting it in place. Every load gives one of the two pictures
// whole, or, for an in-place rewrite caught half-way, a picture or an error; never a crash.
TEST(SourceChange, PictureReplacedWhileLoading) {
    QTemporaryDir dir;
    const QString path = dir.filePath("shown.png");
    const QByteArray first = testsupport::noisePicture(700, 1, "PNG");
    const QByteArray second = testsupport::noisePicture(600, 2, "PNG");
    QImage firstImage;
    QImage secondImage;
    ASSERT_TRUE(firstImage.loadFromData(first));
    ASSERT_TRUE(secondImage.loadFromData(second));
    for (const bool byRename : {true, false}) {
        SCOPED_TRACE(byRename ? "replaced by rename" : "rewritten in place");
        ASSERT_TRUE(writeAll(path, first));
        std::atomic<bool> stop{false};
        std::atomic<int> replacements{0};
        std::thread replacer([&] {
            const QString spare = dir.filePath(".spare");
            for (int i = 0; !stop; ++i) {
                const QByteArray& bytes = i % 2 ? first : second;
                if (byRename) {
                    writeAll(spare, bytes);
                    ::rename(qPrintable(spare), qPrintable(path));
                } else {
                    writeAll(path, bytes);
                }
                ++replacements;
            }
        });
        int whole = 0;
        int refused = 0;
        for (int load = 0; load < 60; ++load) {
            QImage image;
            try {
                orv::loadPicture(path, image);
                const QImage plain = image.convertToFormat(firstImage.format());
                if (plain == firstImage || plain == secondImage) {
                    ++whole;
                } else {
                    EXPECT_FALSE(byRename) << "a renamed-over file gave a mixed picture";
                }
            } catch (const orv::PictureError& e) {
                ++refused;
                EXPECT_FALSE(byRename) << e.what();
            }
        }
        stop = true;
        replacer.join();
        EXPECT_GT(replacements.load(), 0);
        if (byRename) {
            EXPECT_EQ(whole, 60);
        }
        std::printf("  %s: %d whole, %d refused, %d replacements\n",
                    byRename ? "rename" : "in place", whole, refused, replacements.load());
    }
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
