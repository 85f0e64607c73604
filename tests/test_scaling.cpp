// Both windows at the screen's resolution: the client areas grow by DPI / 96, halves rounded
// to even, the positions stay, and the controls grow with them. Run once per screen DPI.
#include "displayu1.h"
#include "pictureview.h"
#include "testsupport.h"

#include <QScreen>

#include <map>

class TestScaling : public QObject {
    Q_OBJECT

private slots:
    void clientAreasFollowTheDpi() {
        const int dpi = qRound(QGuiApplication::primaryScreen()->logicalDotsPerInch());
        struct Sizes {
            QSize control, display;
            QRect quit;
        };
        const std::map<int, Sizes> expected = {
            {96, {{509, 363}, {600, 477}, {432, 8, 59, 25}}},
            {120, {{636, 454}, {750, 596}, {540, 10, 74, 31}}},
            {144, {{764, 544}, {900, 716}, {648, 12, 88, 38}}},
        };
        const auto it = expected.find(dpi);
        QVERIFY2(it != expected.end(), qPrintable(QString("no expectation for %1 dpi").arg(dpi)));

        TOrvantaF1 control;
        TDisplayF1 display;
        QCOMPARE(control.geometry(), QRect(QPoint(96, 48), it->second.control));
        QCOMPARE(display.geometry(), QRect(QPoint(200, 88), it->second.display));
        QCOMPARE(control.findChild<QWidget*>("buQuit")->geometry(), it->second.quit);
        // The picture control covers the client area, whatever its size.
        display.show();
        QVERIFY(QTest::qWaitForWindowExposed(&display));
        QCOMPARE(display.imgDisplay()->geometry(), QRect(QPoint(0, 0), it->second.display));
    }
};

ORVANTA_TEST_MAIN(TestScaling)
#include "test_scaling.moc"
