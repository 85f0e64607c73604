// The display window: a loaded picture is fitted, centred and repainted on every resize; a
// failed load keeps the picture on show; showing and stacking leave a visible window alone.
#include "displayu1.h"
#include "errorreport.h"
#include "picture.h"
#include "pictureview.h"
#include "testsupport.h"

#include <QWindow>

#include <memory>

namespace {

// A picture of one colour with a one-pixel frame of another, so scaling shows at the edges.
QImage framedPicture(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::red);
    for (int x = 0; x < w; ++x) {
        img.setPixel(x, 0, qRgb(0, 0, 255));
        img.setPixel(x, h - 1, qRgb(0, 0, 255));
    }
    return img;
}

} // namespace

class TestDisplayWindow : public QObject, testsupport::FreshDisplay {
    Q_OBJECT

    QString savePicture(int w, int h, const char* format = "PNG") {
        const QString path =
            dir.filePath(QString("pic-%1x%2.%3").arg(w).arg(h).arg(QString(format).toLower()));
        if (!framedPicture(w, h).save(path, format))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    QImage grabClient() { return display->grab().toImage().convertToFormat(QImage::Format_RGB32); }

    // Loads as a rotation does and waits until the decoder's picture is shown or reported.
    bool load(const QString& path) {
        display->loadPicture(path);
        return testsupport::pictureSettled(*display);
    }

private slots:
    void init() { makeDisplay(); }
    void cleanup() { display.reset(); }

    void startsHiddenAndEmpty() {
        QVERIFY(display->isHidden());
        QCOMPARE(display->windowTitle(), QStringLiteral("DisplayF1"));
        QCOMPARE(display->geometry(), QRect(200, 88, 600, 477));
        QVERIFY(display->imgDisplay()->picture().isNull());
        QCOMPARE(display->palette().color(QPalette::Window),
                 display->palette().color(QPalette::Button));
    }

    void fitsAndCentres_data() {
        QTest::addColumn<int>("pw");
        QTest::addColumn<int>("ph");
        QTest::addColumn<QRect>("drawn");
        QTest::newRow("wide") << 1000 << 500 << QRect(0, 88, 600, 300);
        QTest::newRow("tall") << 300 << 400 << QRect(121, 0, 357, 477);
        QTest::newRow("small square") << 100 << 100 << QRect(61, 0, 477, 477);
        QTest::newRow("large") << 4000 << 3000 << QRect(0, 13, 600, 450);
    }
    void fitsAndCentres() {
        QFETCH(int, pw);
        QFETCH(int, ph);
        QFETCH(QRect, drawn);
        display->makeVisible();
        QVERIFY(QTest::qWaitForWindowExposed(display.get()));
        QCOMPARE(display->imgDisplay()->size(), QSize(600, 477));
        QVERIFY(load(savePicture(pw, ph)));
        QCOMPARE(display->imgDisplay()->pictureRect(), drawn);

        // What is on screen: the picture's frame on its first and last rows, its colour in the
        // middle, the window's background outside.
        const QImage shot = grabClient();
        const QRgb background = display->palette().color(QPalette::Window).rgb();
        QCOMPARE(shot.pixel(drawn.center()), qRgb(255, 0, 0));
        if (drawn.height() >= ph) {
            // Enlarged or kept: no row is dropped, so the frame shows.
            QCOMPARE(shot.pixel(drawn.center().x(), drawn.top()), qRgb(0, 0, 255));
            QCOMPARE(shot.pixel(drawn.center().x(), drawn.bottom()), qRgb(0, 0, 255));
        }
        if (drawn.left() > 0)
            QCOMPARE(shot.pixel(drawn.left() - 1, drawn.center().y()), background);
        if (drawn.top() > 0)
            QCOMPARE(shot.pixel(drawn.center().x(), drawn.top() - 1), background);
    }

    void tooThinShowsNothing() {
        display->makeVisible();
        QVERIFY(QTest::qWaitForWindowExposed(display.get()));
        QVERIFY(load(savePicture(1, 1000)));
        QVERIFY(display->imgDisplay()->pictureRect().isEmpty());
        const QImage shot = grabClient();
        const QRgb background = display->palette().color(QPalette::Window).rgb();
        QCOMPARE(shot.pixel(300, 238), background);
    }

    void resizeRefits() {
        display->makeVisible();
        QVERIFY(QTest::qWaitForWindowExposed(display.get()));
        QVERIFY(load(savePicture(1000, 500)));
        display->resize(400, 477);
        QTRY_COMPARE(display->imgDisplay()->pictureRect(), QRect(0, 138, 400, 200));
        display->resize(800, 200);
        QTRY_COMPARE(display->imgDisplay()->pictureRect(), QRect(200, 0, 400, 200));
        QCOMPARE(display->imgDisplay()->scaledPicture().size(), QSize(400, 200));
        QCOMPARE(grabClient().pixel(400, 100), qRgb(255, 0, 0));
    }

    void failedLoadKeepsThePicture() {
        display->makeVisible();
        QVERIFY(QTest::qWaitForWindowExposed(display.get()));
        QVERIFY(load(savePicture(300, 400)));
        const QImage before = display->imgDisplay()->picture();
        // A PNG named .jpg, a missing file, an unknown extension.
        const QString png = savePicture(50, 50);
        const QString fake = dir.filePath("fake.jpg");
        QFile::copy(png, fake);
        const QString missing = dir.filePath("missing.png");
        const QString text = dir.filePath("notes.txt");
        QVERIFY(testsupport::writeFile(text, "hello"));
        const QString messages[] = {QStringLiteral("Wrong image format"),
                                    QStringLiteral("Unable to open file \"%1\"").arg(missing),
                                    QStringLiteral("Unknown picture extension")};
        int i = 0;
        for (const QString& path : {fake, missing, text}) {
            QVERIFY(load(path));
            QTRY_COMPARE(boxTexts.size(), i + 1);
            QCOMPARE(boxTexts.last(), errorReportText(messages[i++]));
            QCOMPARE(display->imgDisplay()->picture(), before);
            QCOMPARE(display->imgDisplay()->pictureRect(), QRect(121, 0, 357, 477));
        }
        // The next good load still works after failures into the spare buffer.
        QVERIFY(load(savePicture(1000, 500)));
        QCOMPARE(display->imgDisplay()->pictureRect(), QRect(0, 88, 600, 300));
    }

    void makeVisibleOnlyWhenHidden() {
        display->makeVisible();
        QVERIFY(QTest::qWaitForWindowActive(display.get()));
        display->move(300, 200);
        const QRect placed = display->geometry();
        QWidget other;
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        // Already visible: not raised, not activated, not moved.
        display->makeVisible();
        QTest::qWait(50);
        QVERIFY(other.isActiveWindow());
        QCOMPARE(display->geometry(), placed);
        // Closed by the user: hidden, not destroyed, and brought back at its place.
        QVERIFY(display->close());
        QVERIFY(display->isHidden());
        display->makeVisible();
        QVERIFY(QTest::qWaitForWindowActive(display.get()));
        QCOMPARE(display->geometry(), placed);
    }

    void stackingBeforeAndAfterTheFirstShowing() {
        // Chosen before there is a native window: it goes with the first showing.
        display->setStayOnTop(true);
        QVERIFY(display->isHidden());
        display->makeVisible();
        QVERIFY(QTest::qWaitForWindowExposed(display.get()));
        QVERIFY(display->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
        // Changed on a shown window: in place, the same native window.
        const QWindow* native = display->windowHandle();
        display->setStayOnTop(false);
        QCOMPARE(display->windowHandle(), native);
        QVERIFY(!display->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(display->isVisible());
        display->setStayOnTop(true);
        QVERIFY(display->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(display->isVisible());
    }
};

ORVANTA_TEST_MAIN(TestDisplayWindow)
#include "test_displaywindow.moc"
