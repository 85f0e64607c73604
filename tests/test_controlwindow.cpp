// The control window as the user first meets it: its controls, their texts and places, the
// state it starts in, and the handlers of its options, buttons, check box and timer.
#include "displayu1.h"
#include "filecopy.h"
#include "testsupport.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <memory>

class TestControlWindow : public QObject, testsupport::FreshWindows {
    Q_OBJECT

    // Answers every box the program opens (the no-files notice, error reports) and keeps
    // their texts.
    QStringList boxTexts;
    testsupport::BoxCloser boxCloser{boxTexts};

    // The lines of the message log, each without its time, which it must begin with.
    QStringList logLines() {
        static const QRegularExpression timed(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d (.*)$"));
        QStringList lines;
        const QString text = child<QPlainTextEdit>("meMsgs")->toPlainText();
        for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
            const QRegularExpressionMatch m = timed.match(line);
            lines << (m.hasMatch() ? m.captured(1) : QStringLiteral("(no time) ") + line);
        }
        return lines;
    }
    // A line of standard error as the log shows it.
    static QString asLogged(const QString& line) {
        return line.front().toUpper() + line.mid(1) + u'.';
    }
    static QStringList asLogged(const QStringList& lines) {
        QStringList logged;
        for (const QString& line : lines)
            logged << asLogged(line);
        return logged;
    }

private slots:
    void init() {
        boxTexts.clear();
        // An empty working folder: no supply, so activations only show their notice.
        work = std::make_unique<QTemporaryDir>();
        cwd = std::make_unique<testsupport::CurrentDir>(work->path());
        makeWindows(testsupport::targetIn(work->path() + QStringLiteral("/missing/")));
    }
    void cleanup() { closeAll(); }

    // Positions are relative to the parent widget. RadioButton1 at (8, 18) sits in rgCycleSpeed at
    // (24, 72), which makes (32, 90) in the window.
    void layout_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        QTest::newRow("buQuit") << "buQuit"
                                << "QPushButton" << QRect(432, 8, 59, 25) << "buQuit";
        QTest::newRow("buDoCopyFile") << "buDoCopyFile"
                                      << "QPushButton" << QRect(336, 8, 88, 25) << "buDoCopyFile";
        // For the two label rows only the top left corner is compared; the 203 by 15 here is not.
        QTest::newRow("laTxtTimerActive")
            << "laTxtTimerActive"
            << "QLabel" << QRect(19, 12, 203, 15) << "There is a timer running which triggers";
        QTest::newRow("laTxtTimerActive1")
            << "laTxtTimerActive1"
            << "QLabel" << QRect(19, 32, 153, 15) << "a copy-file from time to time";
        QTest::newRow("cbDispOnTop")
            << "cbDispOnTop"
            << "QCheckBox" << QRect(271, 50, 144, 19) << "DisplayWindow On Top";
        QTest::newRow("rgCycleSpeed") << "rgCycleSpeed"
                                      << "QGroupBox" << QRect(24, 72, 240, 56) << "";
        QTest::newRow("RadioButton1")
            << "RadioButton1"
            << "QRadioButton" << QRect(8, 18, 224, 18) << "Change image every 2 seconds";
        QTest::newRow("RadioButton2")
            << "RadioButton2"
            << "QRadioButton" << QRect(8, 36, 224, 18) << "Change image every 3 minutes";
        QTest::newRow("meMsgs") << "meMsgs"
                                << "QPlainTextEdit" << QRect(16, 144, 267, 53) << "";
        QTest::newRow("meFilesAvail")
            << "meFilesAvail"
            << "QPlainTextEdit" << QRect(16, 232, 401, 104) << "meFilesAvail";
    }
    void layout() {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        // Looked up as a plain QWidget rather than through child(), so that a control of the wrong
        // kind fails only its own row, at the class name comparison, instead of ending the run.
        QWidget* w = control->findChild<QWidget*>(name);
        QVERIFY2(w, qPrintable(name));
        // Compares the exact class name, so even a subclass of the expected kind fails.
        QCOMPARE(QString::fromLatin1(w->metaObject()->className()), kind);
        if (qobject_cast<QLabel*>(w)) {
            // Static text sizes itself to its text in the font at hand.
            QCOMPARE(w->pos(), geometry.topLeft());
            QCOMPARE(w->size(), w->sizeHint());
        } else {
            QCOMPARE(w->geometry(), geometry);
        }
        // The push buttons, the options and the check box all come through the QAbstractButton
        // branch. A kind without a branch would leave this null, which compares equal to an empty
        // text.
        QString shown;
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            shown = b->text();
        else if (auto* l = qobject_cast<QLabel*>(w))
            shown = l->text();
        else if (auto* e = qobject_cast<QPlainTextEdit*>(w))
            shown = e->toPlainText();
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            shown = g->title();
        QCOMPARE(shown, text);
    }

    // The window is never shown here: all of this, including the running timer, must hold from
    // construction alone.
    void windowAndInitialState() {
        QCOMPARE(control->windowTitle(), QStringLiteral("OrvantaF1"));
        QCOMPARE(control->geometry(), QRect(96, 48, 509, 363));
        QVERIFY(child<QRadioButton>("RadioButton1")->isChecked());
        QVERIFY(!child<QRadioButton>("RadioButton2")->isChecked());
        QVERIFY(!child<QCheckBox>("cbDispOnTop")->isChecked());
        // Qt makes radio buttons exclusive among siblings, so the options need a common parent.
        QCOMPARE(child<QRadioButton>("RadioButton1")->parentWidget()->objectName(),
                 QStringLiteral("rgCycleSpeed"));
#ifdef Q_OS_WIN
        QCOMPARE(TOrvantaF1TestAccess::supplyPath(*control), QStringLiteral("QuotesSupply\\"));
#else
        QCOMPARE(TOrvantaF1TestAccess::supplyPath(*control), QStringLiteral("QuotesSupply/"));
#endif
        QCOMPARE(TOrvantaF1TestAccess::msBetweenImageChanges(*control), 2000);
        QVERIFY(control->Timer1->isActive());
        QCOMPARE(control->Timer1->interval(), 2000);
        // Despite its name the constant is 2000 ms, in line with the option's text "every 2
        // seconds". The other is 3 * 60 * 1000 = 180000 ms.
        QCOMPARE(kMsFor10Sec, 2000);
        QCOMPARE(kMsFor3Min, 180000);
        QVERIFY(display->isHidden());
        QVERIFY(!display->stayOnTop());
    }

    void textBoxesBehaveAlike_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("meMsgs") << "meMsgs";
        QTest::newRow("meFilesAvail") << "meFilesAvail";
    }
    // The keys are sent straight to the box, so the window need not be visible or active. The box
    // is emptied first because meFilesAvail starts with a text of its own.
    void textBoxesBehaveAlike() {
        QFETCH(QString, name);
        auto* box = control->findChild<QPlainTextEdit*>(name);
        QVERIFY(box);
        QVERIFY(!box->isReadOnly());
        QCOMPARE(box->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(box->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(box->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        // Enter breaks the line, Tab leaves the box.
        box->setPlainText(QString());
        box->setFocus();
        QTest::keyClicks(box, QStringLiteral("ab"));
        QTest::keyClick(box, Qt::Key_Return);
        QTest::keyClicks(box, QStringLiteral("cd"));
        QCOMPARE(box->toPlainText(), QStringLiteral("ab\ncd"));
        // Only the property is read here; tabOrderAndFirstFocus() presses the real Tab key.
        QVERIFY(box->tabChangesFocus());
    }

    void tabOrderAndFirstFocus() {
        control->show();
        // Until the window is active, QApplication::focusWidget() can be null, and the key presses
        // below would have no target.
        QVERIFY(QTest::qWaitForWindowActive(control.get()));
        QTRY_COMPARE(QApplication::focusWidget(), child<QWidget>("buQuit"));
        // The pair of options is entered at the selected one and left after it.
        const char* expected[] = {"meFilesAvail", "buDoCopyFile", "meMsgs",
                                  "RadioButton1", "cbDispOnTop",  "buQuit"};
        // Starts from buQuit, and the sixth Tab comes back to it, so the whole ring is walked.
        // RadioButton2 is absent because it is not the selected option.
        for (const char* name : expected) {
            QWidget* focus = QApplication::focusWidget();
            QTest::keyClick(focus, Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(), QLatin1String(name));
        }
        // Walks back from buQuit. Going backwards, the pair is again entered at the selected
        // option, not at RadioButton2, though that one lies last.
        for (const char* name : {"cbDispOnTop", "RadioButton1", "meMsgs"}) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
            QCOMPARE(QApplication::focusWidget()->objectName(), QLatin1String(name));
        }
    }

    void optionsSetTheInterval() {
        auto* rb1 = child<QRadioButton>("RadioButton1");
        auto* rb2 = child<QRadioButton>("RadioButton2");
        // By default QTest clicks the centre, x = 112 in a widget 224 wide, which can lie beyond
        // the indicator and text where a radio button reacts. x = 5 hits the indicator.
        QTest::mouseClick(rb2, Qt::LeftButton, {}, QPoint(5, rb2->height() / 2));
        QVERIFY(rb2->isChecked());
        QVERIFY(!rb1->isChecked());
        QCOMPARE(control->Timer1->interval(), kMsFor3Min);
        QCOMPARE(TOrvantaF1TestAccess::msBetweenImageChanges(*control), kMsFor3Min);
        QVERIFY(control->Timer1->isActive());
        QTest::mouseClick(rb1, Qt::LeftButton, {}, QPoint(5, rb1->height() / 2));
        QCOMPARE(control->Timer1->interval(), kMsFor10Sec);
        QCOMPARE(TOrvantaF1TestAccess::msBetweenImageChanges(*control), kMsFor10Sec);
    }

    void sameIntervalKeepsTheCount() {
        // Let the 2-second count run a while, then set the same interval again: the next tick
        // must not move away.
        QTest::qWait(400);
        const int before = control->Timer1->remainingTime();
        // After 400 of 2000 ms about 1600 should be left; 1700 allows for the timer's tolerance
        // and still proves that the count has moved on.
        QVERIFY(before <= 1700);
        // Called directly, since a click on the selected option would not reach the handler. Had
        // it restarted the timer, the remaining time would jump back to about 2000 ms.
        TOrvantaF1TestAccess::radioButton1Change(*control);
        QVERIFY(control->Timer1->remainingTime() <= before);
        // Clicking the option already selected runs nothing either.
        auto* rb1 = child<QRadioButton>("RadioButton1");
        QTest::mouseClick(rb1, Qt::LeftButton, {}, QPoint(5, rb1->height() / 2));
        QVERIFY(control->Timer1->remainingTime() <= before);
    }

    void newIntervalRestartsTheCount() {
        QTest::qWait(400);
        auto* rb2 = child<QRadioButton>("RadioButton2");
        QTest::mouseClick(rb2, Qt::LeftButton, {}, QPoint(5, rb2->height() / 2));
        // The old count could leave 2000 ms at most, so anything above 179000 shows that the new
        // interval is in force.
        QVERIFY(control->Timer1->remainingTime() > kMsFor3Min - 1000);
        QTest::qWait(300);
        auto* rb1 = child<QRadioButton>("RadioButton1");
        QTest::mouseClick(rb1, Qt::LeftButton, {}, QPoint(5, rb1->height() / 2));
        // A full new interval from the moment of selection.
        QVERIFY(control->Timer1->remainingTime() > kMsFor10Sec - 150);
    }

    // A stock Qt radio pair also checks the button that an arrow key moves to. Here the check, and
    // with it the interval, must stay until Space or a click.
    void arrowKeysMoveFocusOnly() {
        control->show();
        QVERIFY(QTest::qWaitForWindowActive(control.get()));
        auto* rb1 = child<QRadioButton>("RadioButton1");
        auto* rb2 = child<QRadioButton>("RadioButton2");
        rb1->setFocus();
        for (Qt::Key key : {Qt::Key_Down, Qt::Key_Right}) {
            QTest::keyClick(rb1, key);
            QCOMPARE(QApplication::focusWidget(), rb2);
            QVERIFY(rb1->isChecked());
            // The opposite key leads back, so each pass starts and ends on the first option.
            QTest::keyClick(rb2, key == Qt::Key_Down ? Qt::Key_Up : Qt::Key_Left);
            QCOMPARE(QApplication::focusWidget(), rb1);
            QVERIFY(rb1->isChecked());
        }
        QCOMPARE(control->Timer1->interval(), kMsFor10Sec);
        // Space selects the option that has the focus.
        QTest::keyClick(rb1, Qt::Key_Down);
        QTest::keyClick(rb2, Qt::Key_Space);
        QVERIFY(rb2->isChecked());
        QCOMPARE(control->Timer1->interval(), kMsFor3Min);
    }

    // The button's own line follows the reason, which is told once for as long as it lasts.
    void failedManualCopiesAreLogged() {
        // The file list holds only its design line, which names no file.
        control->Timer1->stop();
        testsupport::StderrCapture stderrLines;
        auto* button = child<QPushButton>("buDoCopyFile");
        QTest::mouseClick(button, Qt::LeftButton);
        const QString houston = QStringLiteral("(no time) There was a problem, Houston");
        QStringList lines = logLines();
        QCOMPARE(lines.size(), 2);
        const QString noSource =
            QStringLiteral("Cannot replace %1: cannot open the source %2: ")
                .arg(QDir::toNativeSeparators(work->path() + "/missing/JpgForTweak.jpg"),
                     QDir::toNativeSeparators(work->path() + "/meFilesAvail"));
        QVERIFY2(lines[0].startsWith(noSource), qPrintable(lines[0]));
        QCOMPARE(lines[0], asLogged(stderrLines.reportLines().value(0)));
        QCOMPARE(lines[1], houston);
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(logLines(), lines << houston);
        QCOMPARE(stderrLines.reportLines().size(), 1);
    }

    void timerTicksRotate() {
        // A tick runs one rotation; shorten the interval so the test does not wait 2 s.
        auto* list = child<QPlainTextEdit>("meFilesAvail");
        QVERIFY(testsupport::writeFile(work->path() + "/pic.txt", "not a picture, but copied"));
        QDir().mkpath(work->path() + "/web");
        remakeControl(testsupport::targetIn(work->path() + "/web/"));
        list = child<QPlainTextEdit>("meFilesAvail");
        list->setPlainText(QStringLiteral("pic.txt"));
        control->Timer1->setInterval(20);
        // The load of a .txt fails after the copy: the error report opens and is answered.
        QTRY_COMPARE(testsupport::readAll(work->path() + "/web/JpgForTweak.jpg"),
                     QByteArray("not a picture, but copied"));
        QTRY_VERIFY(!boxTexts.isEmpty());
        QVERIFY(boxTexts.first().startsWith(QStringLiteral("Unknown picture extension.")));
        // A failed step on a tick writes nothing to the log.
        QCOMPARE(child<QPlainTextEdit>("meMsgs")->toPlainText(), QString());
    }

    // Why rotations fail is told once per cause, with the absolute paths and the system's
    // words, however many ticks the cause lasts, and once when it ends: on standard error and
    // in the window's log, with the time.
    void failuresAreToldOncePerCause() {
        testsupport::StderrCapture stderrLines;
        int ticks = 0;
        connect(control->Timer1, &QTimer::timeout, this, [&ticks] { ++ticks; });
        const auto twentyTicks = [&ticks] {
            const int until = ticks + 20;
            return QTest::qWaitFor([&] { return ticks >= until; }, 20000);
        };
        QImage picture(4, 3, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        QVERIFY(picture.save(work->path() + QStringLiteral("/pic.png")));
        child<QPlainTextEdit>("meFilesAvail")->setPlainText(QStringLiteral("pic.png"));
        const QString missing = work->path() + QStringLiteral("/missing/");
        const QString target = missing + QStringLiteral("JpgForTweak.jpg");
        const QString noFolder =
            QStringLiteral("cannot replace %1: cannot create a file in %2: ")
                .arg(QDir::toNativeSeparators(target), QDir::toNativeSeparators(missing));
        control->Timer1->setInterval(5);

        const QString worksAgain =
            QStringLiteral("replacing %1 works again").arg(QDir::toNativeSeparators(target));

        // The target folder is missing: twenty failed rotations, one line.
        QVERIFY(twentyTicks());
        QStringList lines = stderrLines.reportLines();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(noFolder), qPrintable(lines[0]));
#ifndef Q_OS_WIN
        QCOMPARE(lines[0], noFolder + QStringLiteral("No such file or directory"));
#endif
        QCOMPARE(logLines(), asLogged(lines));
        // The folder comes: rotations work, which is told once.
        QVERIFY(QDir().mkpath(missing));
        QTRY_VERIFY(QFileInfo::exists(target));
        QVERIFY(twentyTicks());
        lines << worksAgain;
        QCOMPARE(stderrLines.reportLines(), lines);
        QCOMPARE(logLines(), asLogged(lines));

        // It goes again: the same cause is told again, once.
        QVERIFY(QDir(missing).removeRecursively());
        QVERIFY(twentyTicks());
        lines << lines[0];
        QCOMPARE(stderrLines.reportLines(), lines);

        // Another cause follows without a working rotation between: the picked file is gone.
        QVERIFY(QDir().mkpath(missing));
        child<QPlainTextEdit>("meFilesAvail")->setPlainText(QStringLiteral("gone.png"));
        QVERIFY(twentyTicks());
        const QStringList now = stderrLines.reportLines();
        QCOMPARE(now.size(), 4);
        QCOMPARE(now.mid(0, 3), lines);
        const QString noSource =
            QStringLiteral("cannot replace %1: cannot open the source %2: ")
                .arg(QDir::toNativeSeparators(target),
                     QDir::toNativeSeparators(work->path() + QStringLiteral("/gone.png")));
        QVERIFY2(now[3].startsWith(noSource), qPrintable(now[3]));
        QCOMPARE(logLines(), asLogged(now));
    }

    // A supply folder without files is told at the first activation that finds none, not at
    // the next ones, and once when an activation finds files again.
    void emptySupplyIsToldOnce() {
        control->Timer1->stop();
        testsupport::StderrCapture stderrLines;
        const auto scanLines = [&stderrLines] {
            QStringList lines;
            for (const QString& line : stderrLines.reportLines()) {
                if (line.contains(QLatin1String("files found")))
                    lines << line;
            }
            return lines;
        };
        const QString folder = QDir::toNativeSeparators(work->path() + "/QuotesSupply/");
        const QString missing = QStringLiteral("no files found in %1: ").arg(folder);
        for (int i = 0; i < 3; ++i)
            TOrvantaF1TestAccess::formActivate(*control);
        QCOMPARE(boxTexts.size(), 3); // the notice itself comes at every activation
        QStringList lines = scanLines();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(missing), qPrintable(lines[0]));

        QVERIFY(testsupport::writeFile(work->path() + "/QuotesSupply/deep/a.png", "png"));
        TOrvantaF1TestAccess::formActivate(*control);
        TOrvantaF1TestAccess::formActivate(*control);
        lines << QStringLiteral("files found again in %1").arg(folder);
        QCOMPARE(scanLines(), lines);

        QVERIFY(QFile::remove(work->path() + "/QuotesSupply/deep/a.png"));
        TOrvantaF1TestAccess::formActivate(*control);
        TOrvantaF1TestAccess::formActivate(*control);
        lines << QStringLiteral("no files found in %1 or below it").arg(folder);
        QCOMPARE(scanLines(), lines);
        for (const QString& line : lines)
            QVERIFY2(logLines().contains(asLogged(line)), qPrintable(line));
    }

    // A night of a target that fails and works by turns keeps only the log's last lines.
    void logIsBounded() {
        control->Timer1->stop();
        testsupport::StderrCapture stderrLines;
        QVERIFY(testsupport::writeFile(work->path() + QStringLiteral("/pic.txt"), "copied"));
        child<QPlainTextEdit>("meFilesAvail")->setPlainText(QStringLiteral("pic.txt"));
        const QString missing = work->path() + QStringLiteral("/missing");
        const int rounds = TReporter::kLogLines / 2 + 10;
        for (int i = 0; i < rounds; ++i) {
            QVERIFY(!control->DoCopyAFile());
            QVERIFY(QDir().mkpath(missing));
            QVERIFY(control->DoCopyAFile());
            QVERIFY(QDir(missing).removeRecursively());
        }
        QCOMPARE(stderrLines.reportLines().size(), 2 * rounds);
        const QStringList lines = logLines();
        QCOMPARE(lines.size(), TReporter::kLogLines);
        QCOMPARE(lines.last(), asLogged(stderrLines.reportLines().last()));
        QVERIFY(lines.last().endsWith(QLatin1String(" works again.")));
    }

    // One line names one file one way: the control window's part and the copy's reason spell
    // the target's folder alike, made absolute, with a ".." kept where the system resolves it
    // after the links before it (POSIX) and folded where the system folds it (Windows).
    void aLineSpellsAPathOneWay() {
        remakeControl(testsupport::targetIn(QStringLiteral("web/../missing/")));
        testsupport::StderrCapture stderrLines;
        QVERIFY(testsupport::writeFile(work->path() + QStringLiteral("/pic.txt"), "copied"));
        QVERIFY(QDir().mkpath(work->path() + QStringLiteral("/web")));
        child<QPlainTextEdit>("meFilesAvail")->setPlainText(QStringLiteral("pic.txt"));
        control->Timer1->setInterval(5);
        QTRY_VERIFY(!stderrLines.reportLines().isEmpty());
#ifdef Q_OS_WIN
        const QString folder = QDir::toNativeSeparators(work->path() + QStringLiteral("/missing/"));
#else
        const QString folder = work->path() + QStringLiteral("/web/../missing/");
#endif
        const QString line = stderrLines.reportLines().first();
        QVERIFY2(
            line.startsWith(
                QStringLiteral("cannot replace %1JpgForTweak.jpg: cannot create a file in %1: ")
                    .arg(folder)),
            qPrintable(line));
    }

#ifndef Q_OS_WIN
    // What the scan leaves out is told once, at the activation that first finds it, not at
    // every activation while it stays; the file list holds only what can be picked.
    void leftOutEntriesAreToldOnce() {
        testsupport::StderrCapture stderrLines;
        const QString supply = work->path() + QStringLiteral("/QuotesSupply");
        QVERIFY(testsupport::writeFile(supply + QStringLiteral("/ok.png"), "a picture"));
        QVERIFY(testsupport::writeFile(supply + QStringLiteral("/x\nsecret.txt"), "planted"));
        QVERIFY(QFile::link(QStringLiteral("/"), supply + QStringLiteral("/root")));
        TRunOptions options = testsupport::targetIn(work->path() + QStringLiteral("/missing/"));
        options.supplyFolder = supply;
        remakeControl(options);
        QStringList told = {
            QStringLiteral("the entry %1/x\\nsecret.txt is left out: the name is not one line "
                           "of UTF-8 text")
                .arg(supply),
            QStringLiteral("the entry %1/root is not followed: it leads to a folder that holds "
                           "the supply folder")
                .arg(supply)};
        for (int activation = 0; activation < 3; ++activation)
            TOrvantaF1TestAccess::formActivate(*control);
        QStringList leftOut;
        for (const QString& line : stderrLines.reportLines())
            if (line.startsWith(QStringLiteral("the entry ")))
                leftOut << line;
        leftOut.sort();
        told.sort();
        QCOMPARE(leftOut, told);
        QCOMPARE(child<QPlainTextEdit>("meFilesAvail")->toPlainText(),
                 supply + QStringLiteral("/ok.png\n"));
    }
#endif

#ifndef Q_OS_WIN
    // A file refused for what it is is told once, however often it is picked between picks
    // of files that are served.
    void aRefusedFileIsToldOnceAmongServedOnes() {
        testsupport::StderrCapture stderrLines;
        QVERIFY(QDir().mkpath(work->path() + QStringLiteral("/missing")));
        QVERIFY(testsupport::writeFile(work->path() + QStringLiteral("/ok.png"), "served"));
        QFile movie(work->path() + QStringLiteral("/movie.mp4"));
        QVERIFY(movie.open(QIODevice::WriteOnly));
        QVERIFY(movie.resize(qint64(orv::kMaxSourceBytes) + 1)); // sparse: nothing written
        movie.close();
        child<QPlainTextEdit>("meFilesAvail")->setPlainText(QStringLiteral("ok.png\nmovie.mp4"));
        int served = 0, refused = 0;
        for (int pick = 0; pick < 40; ++pick)
            (control->DoCopyAFile() ? served : refused) += 1;
        QVERIFY2(served > 1 && refused > 1,
                 qPrintable(QStringLiteral("%1 served, %2 refused").arg(served).arg(refused)));
        QStringList lines;
        for (const QString& line : stderrLines.reportLines())
            if (line.startsWith(QStringLiteral("cannot replace ")))
                lines << line;
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].endsWith(QStringLiteral("movie.mp4 is too large to be a picture (more "
                                                  "than 1040 MiB)")),
                 qPrintable(lines[0]));
    }
#endif

    void ticksDoNotPileUp() {
        int ticks = 0;
        connect(control->Timer1, &QTimer::timeout, this, [&ticks] { ++ticks; });
        control->Timer1->setInterval(10);
        // The loop is kept busy for thirty intervals, as a long rotation would keep it.
        QThread::msleep(300);
        QCoreApplication::processEvents();
        QVERIFY2(ticks <= 1, qPrintable(QString::number(ticks)));
        QTRY_VERIFY(ticks >= 2); // and the timer goes on afterwards
    }

    void checkBoxSetsDisplayStacking() {
        auto* box = child<QCheckBox>("cbDispOnTop");
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
        QVERIFY(display->stayOnTop());
        QVERIFY(display->isHidden()); // not shown by it
        // The click has switched the box on and Space switches it off again, so both input ways
        // and both directions are covered.
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Space);
        QVERIFY(!display->stayOnTop());
    }

    // Where the window system cannot keep a window on top (native Wayland), the check box is
    // not offered, its tooltip says why, and the message log and standard error say it once.
    void onTopNotOfferedWhereUnavailable() {
        auto* box = child<QCheckBox>("cbDispOnTop");
        auto* log = child<QPlainTextEdit>("meMsgs");
        QVERIFY(box->isEnabled()); // offscreen keeps the flag: it is offered
        QVERIFY(log->toPlainText().isEmpty());

        testsupport::StderrCapture err;
        TOrvantaF1TestAccess::offerStayOnTop(*control, false);
        QVERIFY(!box->isEnabled());
        QVERIFY(box->toolTip().contains(QLatin1String("not available on native Wayland")));
        QCOMPARE(logLines(), QStringList{box->toolTip()});
        QCOMPARE(err.reportLines(),
                 QStringList{QStringLiteral("keeping the display window on top is not available "
                                            "on native Wayland; run on X11 or XWayland "
                                            "(QT_QPA_PLATFORM=xcb) for it")});
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
        QVERIFY(!display->stayOnTop());
    }

    void quitClosesTheWindow() {
        control->show();
        // Being exposed is enough here, as the click is sent straight to the button and needs no
        // keyboard focus.
        QVERIFY(QTest::qWaitForWindowExposed(control.get()));
        QTest::mouseClick(child<QPushButton>("buQuit"), Qt::LeftButton);
        QVERIFY(!control->isVisible());
        // Hiding a window does not stop its timer by itself, so rotations would go on after
        // quitting unless the timer were stopped as well.
        QVERIFY(!control->Timer1->isActive());
    }
};

ORVANTA_TEST_MAIN(TestControlWindow)
#include "test_controlwindow.moc"
