// The display window with its decoder's thread: after a picture of another size the shown
// picture is exactly a fresh load's nearest-neighbour fit, a newer load during a slow one
// shows the newer picture without a word about the abandoned older one, and an overtaken load
// that was finished and failed is reported in the box.
#include "displayu1.h"
#include "picture.h"
#include "pictureview.h"
#include "testsupport.h"

#include <QBuffer>

#include <memory>

// The slow decode reads a FIFO, which Windows does not have.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

namespace {

// Every pixel differs from its neighbours', so a stale row or column of a reused block shows.
QImage noisyPicture(QSize size, bool alpha, quint32 seed) {
    QImage image(size, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            row[x] = alpha ? seed : 0xff000000u | (seed >> 8);
        }
    }
    return image;
}

} // namespace

class TestDisplayDecoding : public QObject, testsupport::FreshDisplay {
    Q_OBJECT

    bool loaded() { return testsupport::pictureSettled(*display); }

private slots:
    void init() {
        makeDisplay();
        display->makeVisible();
        QVERIFY(QTest::qWaitForWindowExposed(display.get()));
    }
    void cleanup() { display.reset(); }

    void fitAfterAnotherSizeIsAFreshLoads_data() {
        QTest::addColumn<QList<QSize>>("sizes");
        QTest::addColumn<QList<bool>>("alpha");
        QTest::addColumn<QString>("format");
        QTest::newRow("JPEG, landscape after portrait")
            << QList<QSize>{{1200, 1600}, {1600, 1200}} << QList<bool>{false, false} << "jpg";
        QTest::newRow("PNG, smaller after larger, then turned")
            << QList<QSize>{{640, 480}, {320, 200}, {200, 320}} << QList<bool>{false, false, false}
            << "png";
        QTest::newRow("PNG, translucent after opaque and back")
            << QList<QSize>{{500, 400}, {400, 500}, {480, 360}} << QList<bool>{false, true, false}
            << "png";
    }
    void fitAfterAnotherSizeIsAFreshLoads() {
        QFETCH(QList<QSize>, sizes);
        QFETCH(QList<bool>, alpha);
        QFETCH(QString, format);
        for (int i = 0; i < sizes.size(); ++i) {
            const QString path = dir.filePath(QStringLiteral("p%1.%2").arg(i).arg(format));
            QVERIFY(noisyPicture(sizes[i], alpha[i], quint32(i + 1)).save(path));
            display->loadPicture(path);
            QVERIFY(loaded());

            QImage fresh;
            orv::loadPicture(path, fresh);
            PictureView* view = display->imgDisplay();
            QCOMPARE(view->picture().size(), sizes[i]);
            QVERIFY(view->picture() == fresh);
            const QImage fit = fresh.scaled(view->pictureRect().size(), Qt::IgnoreAspectRatio,
                                            Qt::FastTransformation);
            QVERIFY(view->scaledPicture() == fit);
            if (!alpha[i]) {
                // And on screen.
                const QImage shot = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
                QVERIFY(shot.copy(view->pictureRect()) ==
                        fit.convertToFormat(QImage::Format_RGB32));
            }
        }
        QVERIFY(boxTexts.isEmpty());
    }

#ifndef _WIN32
    // The first load waits on a FIFO until the test feeds it; the second load comes meanwhile.
    // Whatever the FIFO then delivers, a picture or rubbish, the newer picture is shown and no
    // box speaks of the older one.
    void newerLoadDuringASlowOneWins_data() {
        QTest::addColumn<bool>("olderFails");
        QTest::newRow("older would load") << false;
        QTest::newRow("older would fail") << true;
    }
    void newerLoadDuringASlowOneWins() {
        QFETCH(bool, olderFails);
        const QString slow = dir.filePath(QStringLiteral("slow-%1.png").arg(olderFails));
        QCOMPARE(::mkfifo(slow.toLocal8Bit().constData(), 0600), 0);
        const QString newer = dir.filePath(QStringLiteral("newer.png"));
        QVERIFY(noisyPicture(QSize(90, 60), false, 7).save(newer));

        display->loadPicture(slow);
        // Opened once the decoder has opened the other end: its decode has started.
        int fd = -1;
        QVERIFY(QTest::qWaitFor([&] {
            fd = ::open(slow.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
            return fd >= 0;
        }));
        display->loadPicture(newer);
        QVERIFY(!display->pictureSettled());
        QByteArray bytes = "not a picture at all";
        if (!olderFails) {
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            noisyPicture(QSize(50, 50), false, 8).save(&buffer, "PNG");
        }
        // The decoder may have let go of the FIFO already: a write error, not a SIGPIPE.
        const auto oldHandler = std::signal(SIGPIPE, SIG_IGN);
        (void)::write(fd, bytes.constData(), std::size_t(bytes.size()));
        std::signal(SIGPIPE, oldHandler);
        ::close(fd);

        QVERIFY(loaded());
        QCOMPARE(display->imgDisplay()->picture().size(), QSize(90, 60));
        QTest::qWait(100);
        QCOMPARE(display->imgDisplay()->picture().size(), QSize(90, 60));
        QVERIFY(boxTexts.isEmpty());
    }

    // A decoder slower than the rotations: the first load is abandoned for the second, which
    // is then overdue and finished although a third rotation overtakes it. When it fails, the
    // box says so, as for any failing load (it used to go to standard error only, and a file
    // whose load always outlived the timer failed unseen for ever); the third is shown after.
    void overtakenLoadThatFailsIsReportedInTheBox() {
        const QString first = dir.filePath(QStringLiteral("first.png"));
        const QString second = dir.filePath(QStringLiteral("second.png"));
        for (const QString& fifo : {first, second})
            QCOMPARE(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
        const QString third = dir.filePath(QStringLiteral("third.png"));
        QVERIFY(noisyPicture(QSize(70, 40), false, 9).save(third));
        // Opened once the decoder has opened the other end: its decode has started.
        auto decodeStarted = [](const QString& fifo) {
            int fd = -1;
            const bool opened = QTest::qWaitFor([&] {
                fd = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
                return fd >= 0;
            });
            return opened ? fd : -1;
        };
        const auto oldHandler = std::signal(SIGPIPE, SIG_IGN);
        display->loadPicture(first);
        const int firstEnd = decodeStarted(first);
        QVERIFY(firstEnd >= 0);
        display->loadPicture(second); // abandons the first
        ::close(firstEnd);            // which then ends at its end of file
        const int secondEnd = decodeStarted(second);
        QVERIFY(secondEnd >= 0);
        display->loadPicture(third); // overtakes the overdue second, which goes on
        const QByteArray rubbish = "not a picture at all";
        (void)::write(secondEnd, rubbish.constData(), std::size_t(rubbish.size()));
        ::close(secondEnd);
        std::signal(SIGPIPE, oldHandler);

        QVERIFY(loaded());
        QCOMPARE(display->imgDisplay()->picture().size(), QSize(70, 40));
        QVERIFY(QTest::qWaitFor([this] { return !boxTexts.isEmpty(); }));
        QCOMPARE(boxTexts.size(), 1);
        QVERIFY2(boxTexts[0].startsWith(QStringLiteral("Wrong image format")),
                 qPrintable(boxTexts[0]));
    }
#endif
};

ORVANTA_TEST_MAIN(TestDisplayDecoding)
#include "test_displaydecoding.moc"
