// Rotations while another program holds the target, as a virus scanner or the search indexer
// holds a file just written: what the user sees of it in the windows and on standard error.
#include "displayu1.h"
#include "filecopy_win.h"
#include "fileholding_win.h"
#include "pictureview.h"
#include "testsupport.h"

#include <QImage>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <memory>

class TestHeldTarget : public QObject, testsupport::FreshWindows {
    Q_OBJECT

    QByteArray picture; // the supply's one file, pic.png
    QString target;     // absolute, with '\'

private slots:
    void init() {
        work = std::make_unique<QTemporaryDir>();
        cwd = std::make_unique<testsupport::CurrentDir>(work->path());
        makeWindows(testsupport::targetIn(work->path() + QStringLiteral("/web/")));
        control->Timer1->stop();
        QImage image(4, 3, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QVERIFY(image.save(QStringLiteral("pic.png")));
        picture = testsupport::readAll(QStringLiteral("pic.png"));
        child<QPlainTextEdit>("meFilesAvail")->setPlainText(QStringLiteral("pic.png"));
        QVERIFY(QDir().mkpath(QStringLiteral("web")));
        target = QDir::toNativeSeparators(work->path() + QStringLiteral("/web/JpgForTweak.jpg"));
        QVERIFY(testsupport::writeFile(target, "the old picture"));
    }
    void cleanup() { closeAll(); }

    // Held from before the click until 30 ms into it, without delete sharing: the rotation
    // waits for the holder and works, and nothing is told.
    void heldForAMomentRotates() {
        testsupport::StderrCapture stderrLines;
        wintest::HoldingProgram holder;
        QVERIFY2(holder.start(target.toStdWString(), GENERIC_READ, FILE_SHARE_READ, 30),
                 holder.error().c_str());
        QVERIFY(holder.go());
        QTest::mouseClick(child<QPushButton>("buDoCopyFile"), Qt::LeftButton);
        const LONGLONG clicked = wintest::now();
        const LONGLONG released = holder.released(30000);
        QVERIFY(released != 0);
        // The click's rotation was held up by it, and replaced the target once it let go.
        QVERIFY(released < clicked);
        QCOMPARE(testsupport::readAll(target), picture);
        QCOMPARE(child<QPlainTextEdit>("meMsgs")->toPlainText(), QString());
        QCOMPARE(stderrLines.reportLines(), QStringList());
        QTRY_VERIFY(!display->imgDisplay()->picture().isNull());
    }

    // Held for 5 s, longer than a rotation waits: the timer's rotations fail meanwhile, told
    // once with the system's words, and the first one after the holder let go replaces the
    // target and tells once that it works again: on standard error and in the message log.
    void heldForLongIsToldOnce() {
        testsupport::StderrCapture stderrLines;
        int ticks = 0;
        connect(control->Timer1, &QTimer::timeout, this, [&ticks] { ++ticks; });
        wintest::HoldingProgram holder;
        QVERIFY2(holder.start(target.toStdWString(), GENERIC_READ, FILE_SHARE_READ, 5000),
                 holder.error().c_str());
        QVERIFY(holder.go());
        control->Timer1->start(5);
        QVERIFY(QTest::qWaitFor([&] { return holder.ended(); }, 60000));
        const int ticksWhileHeld = ticks;
        QTRY_COMPARE_WITH_TIMEOUT(testsupport::readAll(target), picture, 10000);
        QVERIFY(QTest::qWaitFor([&] { return ticks >= ticksWhileHeld + 5; }, 10000));
        control->Timer1->stop();

        // Dozens of rotations failed while it held the target (each waits for it about 71 ms),
        // and one line tells of them all.
        QVERIFY2(ticksWhileHeld >= 5, qPrintable(QString::number(ticksWhileHeld)));
        const QStringList lines = stderrLines.reportLines();
        QCOMPARE(lines.size(), 2);
        const QString start = QStringLiteral("cannot replace %1: cannot open the target %1: ")
                                  .arg(QDir::toNativeSeparators(target));
        QVERIFY2(lines[0].startsWith(start), qPrintable(lines[0]));
        QVERIFY2(lines[0].size() > start.size(), qPrintable(lines[0]));
        QCOMPARE(lines[1], QStringLiteral("replacing %1 works again").arg(target));
        const QStringList logged =
            child<QPlainTextEdit>("meMsgs")->toPlainText().split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(logged.size(), 2);
        QVERIFY2(logged[0].contains(QStringLiteral(" Cannot replace %1: ").arg(target)),
                 qPrintable(logged[0]));
        QVERIFY2(logged[1].endsWith(QStringLiteral(" Replacing %1 works again.").arg(target)),
                 qPrintable(logged[1]));
    }
};

ORVANTA_TEST_MAIN(TestHeldTarget)
#include "test_heldtarget_win.moc"
