// The rotation step and the supply scan on activation, seen from the windows: which entry each
// step picks, what reaches the target and the display, the steps that fail and leave both alone,
// and which focus changes count as an activation of the control window.
#include "displayu1.h"
#include "errorreport.h"
#include "fixedpaths.h"
#include "pick.h"
#include "picture.h"
#include "pictureview.h"
#include "testsupport.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QWindow>

#include <memory>
#include <string_view>

// A path as the program writes it after a scan or in a notice: with the platform's separator
// (QuotesSupply\a.png on Windows).
static QString listed(const char* text) {
    return QDir::toNativeSeparators(QString::fromUtf8(text));
}

class TestRotation : public QObject, testsupport::FreshWindows {
    Q_OBJECT

    QString web; // the target folder, ending in '/'

    // Answers every box the program opens and keeps what the user would have seen.
    struct SeenBox {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        bool modal;
        bool displayShown;
    };
    QTimer boxCloser;
    QList<SeenBox> boxes;

    QPlainTextEdit* fileList() {
        auto* list = control->findChild<QPlainTextEdit*>(QStringLiteral("meFilesAvail"));
        if (!list)
            qFatal("no meFilesAvail");
        return list;
    }
    QString targetPath() const { return web + QLatin1String(orv::kTargetName); }
    QByteArray target() const { return testsupport::readAll(targetPath()); }
    QSize shownSize() const { return display->imgDisplay()->picture().size(); }
    // Waits until the display window has shown (or reported) the picture of the last rotation:
    // pictures are decoded off the GUI thread.
    bool loaded() const { return testsupport::pictureSettled(*display); }
    static QWindow* focusWindow() { return QGuiApplication::focusWindow(); }

    // A picture file of one colour below the working folder; its size tells it apart on the
    // display. Returns its bytes.
    QByteArray addPicture(const QString& relPath, int w, int h, const char* format = "PNG") {
        QImage image(w, h, QImage::Format_RGB32);
        image.fill(qRgb(30, 140, 200));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, format) || !testsupport::writeFile(relPath, bytes))
            qFatal("cannot write %s", qPrintable(relPath));
        return bytes;
    }

    // Which of `files` the target holds, -1 for none of them.
    int targetHolds(const QList<QByteArray>& files) const { return files.indexOf(target()); }

    // How many picks were drawn since the generator was `before`: each rotation draws once.
    static int drawsSince(orv::Picker before) {
        for (int n = 0; n < 8; ++n) {
            orv::Picker now = orv::programPicker(), then = before;
            bool same = true;
            for (int i = 0; i < 4; ++i)
                same = then.pick(0xFFFFFFFFu) == now.pick(0xFFFFFFFFu) && same;
            if (same)
                return n;
            before.pick(1);
        }
        return -1;
    }

    // Gives the focus to `window`, the way a click on it would.
    static bool focusOn(QWidget* window) {
        window->activateWindow();
        return QTest::qWaitFor([&] { return focusWindow() == window->windowHandle(); });
    }

private slots:
    void initTestCase() {
        testsupport::closeEveryBox(boxCloser, [this](QMessageBox* box) {
            boxes << SeenBox{box->windowTitle(), box->text(),
                             box->icon(),        box->standardButtons(),
                             box->isModal(),     display && display->isVisible()};
        });
    }

    void init() {
        boxes.clear();
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(work->isValid());
        cwd = std::make_unique<testsupport::CurrentDir>(work->path());
        web = work->path() + QStringLiteral("/www/images/");
        QVERIFY(QDir().mkpath(web));
        makeWindows(testsupport::targetIn(web));
        // Only the test rotates: no ticks in between.
        control->Timer1->stop();
        // As if the program had just started: nothing has drawn from the generator yet.
        orv::programPicker() = orv::Picker{};
    }
    void cleanup() { closeAll(); }

    void pickSequence_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("tail");
        QTest::addColumn<QList<int>>("picks"); // -1: the step fails
        QTest::newRow("3 entries") << 3 << "\n" << QList<int>{1, 1, 2, 2, 1};
        QTest::newRow("3 entries, no final line break") << 3 << "" << QList<int>{1, 1, 2, 2, 1};
        // Only the one final line break starts no entry: a second one is an empty entry.
        QTest::newRow("3 entries and an empty line") << 3 << "\n\n" << QList<int>{2, 2, 2, -1, 2};
        QTest::newRow("10 entries") << 10 << "\n" << QList<int>{5};
    }
    void pickSequence() {
        QFETCH(int, count);
        QFETCH(QString, tail);
        QFETCH(QList<int>, picks);
        QStringList lines;
        QList<QByteArray> files;
        for (int i = 0; i < count; ++i) {
            lines << QStringLiteral("QuotesSupply/p%1.png").arg(i);
            files << addPicture(lines.last(), 10 + i, 20);
        }
        fileList()->setPlainText(lines.join(u'\n') + tail);
        // A second listener beside the display window: each rotation is told once, with what
        // it put where, and a failed step tells nothing.
        QSignalSpy rotations(control.get(), &TOrvantaF1::rotated);
        qsizetype told = 0;
        for (int step = 0; step < picks.size(); ++step) {
            const int expected = picks[step];
            QVERIFY(testsupport::writeFile(targetPath(), "stale"));
            const QDateTime before = QDateTime::currentDateTimeUtc();
            QCOMPARE(control->DoCopyAFile(), expected >= 0);
            const QDateTime after = QDateTime::currentDateTimeUtc();
            QCOMPARE(targetHolds(files), expected);
            told += expected >= 0 ? 1 : 0;
            QCOMPARE(rotations.size(), told);
            QVERIFY(loaded());
            if (expected >= 0) {
                QCOMPARE(shownSize(), QSize(10 + expected, 20));
                const auto rotation = rotations.last().at(0).value<TRotation>();
                QCOMPARE(rotation.source, lines[expected]);
                QCOMPARE(rotation.target, targetPath());
                QCOMPARE(rotation.when.timeSpec(), Qt::UTC);
                QVERIFY(before <= rotation.when && rotation.when <= after);
            } else {
                QCOMPARE(target(), QByteArray("stale"));
            }
        }
    }

    void emptyListStillDraws() {
        fileList()->setPlainText(QString());
        QVERIFY(testsupport::writeFile(targetPath(), "old"));
        QVERIFY(!control->DoCopyAFile());
        QCOMPARE(target(), QByteArray("old"));
        QVERIFY(display->imgDisplay()->picture().isNull());

        // With seven entries the generator's first output picks 3, its second 4, its third 5.
        QStringList lines;
        QList<QByteArray> files;
        for (int i = 0; i < 7; ++i) {
            lines << QStringLiteral("QuotesSupply/p%1.png").arg(i);
            files << addPicture(lines.last(), 10 + i, 20);
        }
        fileList()->setPlainText(lines.join(u'\n'));
        QVERIFY(control->DoCopyAFile());
        QCOMPARE(targetHolds(files), 4);
    }

    // A scanned list is picked from as the box shows it: a name that holds a character ending a
    // line there is as many entries as it shows lines, and a name that is not UTF-8 is the line
    // the box shows, U+FFFD and all (it names no file, so its copy fails like a missing one).
    void scannedListPicksTheBoxLines_data() {
        QTest::addColumn<QByteArrayList>("entries"); // as the scan found them
        QTest::addColumn<QStringList>("lines");      // as the box shows them
        const QByteArray b = "QuotesSupply/sub/b.png";
        const QString bb = QString::fromUtf8(b);
        QTest::newRow("plain") << QByteArrayList{"QuotesSupply/a.png", b, "QuotesSupply/c.jpg"}
                               << QStringList{"QuotesSupply/a.png", bb, "QuotesSupply/c.jpg"};
        QTest::newRow("non-ASCII") << QByteArrayList{"QuotesSupply/Ünïcødé 写真.png", b}
                                   << QStringList{u"QuotesSupply/Ünïcødé 写真.png"_qs, bb};
        QTest::newRow("line break in a name") << QByteArrayList{"QuotesSupply/two\nlines.png", b}
                                              << QStringList{"QuotesSupply/two", "lines.png", bb};
        QTest::newRow("carriage return in a name")
            << QByteArrayList{"QuotesSupply/a\r.png", b, "QuotesSupply/c.jpg"}
            << QStringList{"QuotesSupply/a", ".png", bb, "QuotesSupply/c.jpg"};
        QTest::newRow("paragraph separator in a name")
            << QByteArrayList{"QuotesSupply/a\u2029.png", b}
            << QStringList{"QuotesSupply/a", ".png", bb};
        QTest::newRow("not UTF-8")
            << QByteArrayList{"QuotesSupply/bad\xff\xfe.png", b, "QuotesSupply/\xe2\x80.png"}
            << QStringList{u"QuotesSupply/bad\ufffd\ufffd.png"_qs, bb,
                           u"QuotesSupply/\ufffd\ufffd.png"_qs};
    }
    void scannedListPicksTheBoxLines() {
        QFETCH(QByteArrayList, entries);
        QFETCH(QStringList, lines);
        orv::PathList list;
        for (const QByteArray& entry : entries)
            list.append(std::string_view(entry.constData(), std::size_t(entry.size())));
        TOrvantaF1TestAccess::showFileList(*control, list);
        // The box's lines, as it lays them out: a final empty line is no entry.
        QStringList shown;
        for (QTextBlock block = fileList()->document()->begin(); block.isValid();
             block = block.next())
            shown << block.text();
        if (shown.last().isEmpty())
            shown.removeLast();
        QCOMPARE(shown, lines);

        orv::Picker replay;
        for (int step = 0; step < 12; ++step) {
            const std::size_t r = replay.pick(std::size_t(lines.size()));
            QCOMPARE(TOrvantaF1TestAccess::pickSource(*control), lines[qsizetype(r)]);
        }
    }

    void pngKeepsTheTargetName() {
        const QByteArray png = addPicture(QStringLiteral("QuotesSupply/pic.png"), 40, 30);
        fileList()->setPlainText(QStringLiteral("QuotesSupply/pic.png\n"));
        QVERIFY(control->DoCopyAFile());
        QCOMPARE(target(), png);
        QVERIFY(loaded());
        QCOMPARE(QDir(web).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("JpgForTweak.jpg")});
        // Shown as the PNG it is (read from the supply file: the target's name says JPEG).
        QCOMPARE(shownSize(), QSize(40, 30));
        QCOMPARE(display->imgDisplay()->picture().pixel(5, 5), qRgb(30, 140, 200));
    }

    void undecodableFileIsCopiedThenReported() {
        addPicture(QStringLiteral("QuotesSupply/pic.png"), 40, 30);
        fileList()->setPlainText(QStringLiteral("QuotesSupply/pic.png"));
        QVERIFY(control->DoCopyAFile());
        QVERIFY(loaded());
        const QImage before = display->imgDisplay()->picture();
        QCOMPARE(before.size(), QSize(40, 30));

        const QByteArray words("plain words, no picture");
        QVERIFY(testsupport::writeFile(QStringLiteral("QuotesSupply/note.txt"), words));
        fileList()->setPlainText(QStringLiteral("QuotesSupply/note.txt"));
        // The copy worked, so the rotation did; the load fails later, on the decoder's thread,
        // and comes back as the error report.
        QVERIFY(control->DoCopyAFile());
        QCOMPARE(target(), words);
        QTRY_COMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first().text, errorReportText(QStringLiteral("Unknown picture extension")));
        QCOMPARE(boxes.first().icon, QMessageBox::Critical);
        QVERIFY(display->pictureSettled());
        QCOMPARE(display->imgDisplay()->picture(), before);
    }

    void failedStepsChangeNothing_data() {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("dest");
        QTest::addColumn<bool>("sourceFails"); // after three attempts and their waits
        QTest::newRow("design line") << "meFilesAvail"
                                     << "www/images/" << true;
        QTest::newRow("empty line") << "\n"
                                    << "www/images/" << true;
        QTest::newRow("folder") << "QuotesSupply/sub"
                                << "www/images/" << true;
        QTest::newRow("folder with delimiter") << "QuotesSupply/sub/"
                                               << "www/images/" << true;
        QTest::newRow("missing file") << "QuotesSupply/gone.png"
                                      << "www/images/" << true;
#ifndef Q_OS_WIN
        // Windows drops trailing spaces from a file name: there this line names a.png itself.
        QTest::newRow("trailing space") << "QuotesSupply/a.png "
                                        << "www/images/" << true;
#endif
        QTest::newRow("leading space") << " QuotesSupply/a.png"
                                       << "www/images/" << true;
        QTest::newRow("missing target folder") << "QuotesSupply/a.png"
                                               << "www/gone/" << false;
    }
    void failedStepsChangeNothing() {
        QFETCH(QString, list);
        QFETCH(QString, dest);
        QFETCH(bool, sourceFails);
        const QString supply = QStringLiteral("QuotesSupply/a.png");
        const QByteArray supplyBytes = addPicture(supply, 10, 20);
        addPicture(QStringLiteral("QuotesSupply/sub/b.png"), 11, 20);
        const QDateTime supplyTime = QFileInfo(supply).lastModified();
        QVERIFY(testsupport::writeFile(targetPath(), "old"));
        addPicture(QStringLiteral("shown.png"), 7, 9);
        display->loadPicture(QStringLiteral("shown.png"));
        QVERIFY(loaded());
        remakeControl(testsupport::targetIn(work->path() + u'/' + dest));
        fileList()->setPlainText(list);

        QElapsedTimer clock;
        clock.start();
        QVERIFY(!control->DoCopyAFile());
        if (sourceFails)
            QVERIFY(clock.nsecsElapsed() >= 30'000'000);

        QCOMPARE(target(), QByteArray("old"));
        QCOMPARE(QDir(web).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("JpgForTweak.jpg")});
        QVERIFY(!QFileInfo::exists(QStringLiteral("www/gone")));
        QCOMPARE(shownSize(), QSize(7, 9));
        QCOMPARE(testsupport::readAll(supply), supplyBytes);
        QCOMPARE(QFileInfo(supply).lastModified(), supplyTime);
        QCOMPARE(fileList()->toPlainText(), list);
    }

    void typedAndWrappedLinesAreEntries() {
        const QString longName = QStringLiteral("QuotesSupply/") + QString(120, u'w') + ".png";
        QList<QByteArray> files{addPicture(QStringLiteral("QuotesSupply/a.png"), 10, 20),
                                addPicture(longName, 11, 20),
                                addPicture(QStringLiteral("QuotesSupply/b.png"), 12, 20)};
        control->show();
        QVERIFY(QTest::qWaitForWindowExposed(control.get()));
        // Let the activation of the first showing run before the user starts typing.
        QTRY_VERIFY(display->isVisible());
        orv::programPicker() = orv::Picker{};

        auto* list = fileList();
        list->clear();
        list->setFocus();
        QTest::keyClicks(list, QStringLiteral("QuotesSupply/a.png"));
        QTest::keyClick(list, Qt::Key_Return);
        QTest::keyClicks(list, longName);
        QTest::keyClick(list, Qt::Key_Return);
        QTest::keyClicks(list, QStringLiteral("QuotesSupply/b.png"));
        QCOMPARE(list->toPlainText(), "QuotesSupply/a.png\n" + longName + "\nQuotesSupply/b.png");
        // The long entry really takes more than one line on screen.
        const QTextBlock wrapped = list->document()->findBlockByNumber(1);
        list->document()->documentLayout()->blockBoundingRect(wrapped);
        QVERIFY(wrapped.layout()->lineCount() > 1);

        // Three entries: the picks go 1, 1, 2, then (a final line break added) 2, 1.
        for (int expected : {1, 1, 2}) {
            QVERIFY(control->DoCopyAFile());
            QCOMPARE(targetHolds(files), expected);
        }
        QTest::keyClick(list, Qt::Key_Return);
        for (int expected : {2, 1}) {
            QVERIFY(control->DoCopyAFile());
            QCOMPARE(targetHolds(files), expected);
        }
    }

    void editsAfterAScanAreCandidates() {
        addPicture(QStringLiteral("QuotesSupply/a.png"), 10, 20);
        const QByteArray b = addPicture(QStringLiteral("QuotesSupply/sub/b.png"), 30, 40);
        const QByteArray c = addPicture(QStringLiteral("elsewhere/c.png"), 50, 60);
        TOrvantaF1TestAccess::formActivate(*control);
        QCOMPARE(target(), b); // two entries: entry 1
        QVERIFY(QFile::remove(targetPath()));

        // The user overwrites the scanned list with as many lines of his own.
        auto* list = fileList();
        list->setFocus();
        QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(list, QStringLiteral("QuotesSupply/a.png"));
        QTest::keyClick(list, Qt::Key_Return);
        QTest::keyClicks(list, QStringLiteral("elsewhere/c.png"));
        QTest::keyClick(list, Qt::Key_Return);
        QCOMPARE(list->toPlainText(), QStringLiteral("QuotesSupply/a.png\nelsewhere/c.png\n"));
        QVERIFY(control->DoCopyAFile());
        QCOMPARE(targetHolds({b, c}), 1); // entry 1 again, as the list stands now
        QVERIFY(loaded());
        QCOMPARE(shownSize(), QSize(50, 60));
    }

    void activationFillsTheListShowsAndRotates() {
        addPicture(QStringLiteral("QuotesSupply/a.png"), 10, 20);
        const QByteArray b = addPicture(QStringLiteral("QuotesSupply/sub/b.jpg"), 30, 40, "JPEG");
        QVERIFY(display->isHidden());
        TOrvantaF1TestAccess::formActivate(*control);
        QCOMPARE(fileList()->toPlainText(), listed("QuotesSupply/a.png\nQuotesSupply/sub/b.jpg\n"));
        QVERIFY(display->isVisible());
        // Two entries: the first pick is entry 1.
        QCOMPARE(target(), b);
        QVERIFY(loaded());
        QCOMPARE(shownSize(), QSize(30, 40));
        QVERIFY(boxes.isEmpty());
    }

    // The folder and file of the command line: entries begin with the folder as given, its
    // trailing delimiters collapsed to one, relative or absolute as given; the notice of an
    // empty scan names the folder in that same form; the target is the file exactly as given.
    void givenPaths_data() {
        QTest::addColumn<QString>("supply"); // "@" stands for the working folder
        QTest::addColumn<QString>("target");
        // The folder, as the entries and the no-files notice begin before their one delimiter
        // (the platform's); the entries' is empty when there are none.
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("notice");
        QTest::newRow("relative") << "pics"
                                  << "www/images/served.jpg"
                                  << "pics"
                                  << "";
        QTest::newRow("extra delimiters") << "pics///"
                                          << "www/images/served.jpg"
                                          << "pics"
                                          << "";
#ifdef Q_OS_WIN
        // Both delimiters count there, in the folder and in the target.
        QTest::newRow("mixed delimiters") << "pics\\/\\"
                                          << "www\\images/served.jpg"
                                          << "pics"
                                          << "";
#endif
        QTest::newRow("dot") << "./pics/"
                             << "www/images/served.jpg"
                             << "./pics"
                             << "";
        QTest::newRow("absolute") << "@/pics"
                                  << "@/www/images/served.jpg"
                                  << "@/pics"
                                  << "";
        QTest::newRow("target without a folder") << "pics"
                                                 << "served.jpg"
                                                 << "pics"
                                                 << "";
        QTest::newRow("missing folder") << "gone//"
                                        << "www/images/served.jpg"
                                        << ""
                                        << "gone";
        QTest::newRow("missing absolute folder") << "@/gone"
                                                 << "www/images/served.jpg"
                                                 << ""
                                                 << "@/gone";
    }
    void givenPaths() {
        QFETCH(QString, supply);
        QFETCH(QString, target);
        QFETCH(QString, prefix);
        QFETCH(QString, notice);
        const auto at = [this](QString path) {
            return path.replace(QLatin1Char('@'), work->path());
        };
        const QByteArray a = addPicture(QStringLiteral("pics/a.png"), 10, 20);
        addPicture(QStringLiteral("QuotesSupply/other.png"), 30, 40);
        TRunOptions options;
        options.supplyFolder = at(supply);
        options.targetFile = TTargetFile(at(target));
        remakeControl(options);

        TOrvantaF1TestAccess::formActivate(*control);
        if (prefix.isEmpty()) {
            QCOMPARE(boxes.size(), 1);
            QCOMPARE(boxes.first().text,
                     QStringLiteral("No files found in ") + at(notice) + QDir::separator());
            QCOMPARE(fileList()->toPlainText(), QStringLiteral("meFilesAvail"));
            return;
        }
        QVERIFY(boxes.isEmpty());
        QCOMPARE(fileList()->toPlainText(),
                 at(prefix) + QDir::separator() + QStringLiteral("a.png\n"));
        QCOMPARE(testsupport::readAll(at(target)), a);
        QVERIFY(!QFileInfo::exists(targetPath())); // nothing under the fixed name
    }

    void activationWithoutFiles_data() {
        QTest::addColumn<QString>("folder"); // what stands at QuotesSupply, if anything
        QTest::addColumn<QString>("why");    // the system's words on standard error, if any
        QTest::newRow("no supply folder") << ""
                                          << "No such file or directory";
        QTest::newRow("only empty subfolders") << "QuotesSupply/a/b/"
                                               << "";
        QTest::newRow("a file in its place") << "QuotesSupply"
                                             << "Not a directory";
    }
    void activationWithoutFiles() {
        QFETCH(QString, folder);
        QFETCH(QString, why);
        testsupport::StderrCapture stderrLines;
        if (folder.endsWith(u'/'))
            QVERIFY(QDir().mkpath(folder));
        else if (!folder.isEmpty())
            QVERIFY(testsupport::writeFile(folder, "not a folder"));
        const QString typed = QStringLiteral("typed line\nQuotesSupply/gone.png\n");
        fileList()->setPlainText(typed);

        TOrvantaF1TestAccess::formActivate(*control);
        QCOMPARE(boxes.size(), 1);
        const SeenBox& box = boxes.first();
        QCOMPARE(box.text, listed("No files found in QuotesSupply/"));
        QCOMPARE(box.icon, QMessageBox::NoIcon);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(!box.title.isEmpty());
        QCOMPARE(box.title, QCoreApplication::applicationName());
        QVERIFY(box.modal);
        QVERIFY(!box.displayShown); // the box comes first, the display after it
        QVERIFY(display->isVisible());
        QCOMPARE(fileList()->toPlainText(), typed);
        QVERIFY(!QFileInfo::exists(targetPath()));
        QVERIFY(display->imgDisplay()->picture().isNull());

        // Standard error says why, with the absolute folder, once for as long as it lasts.
        const auto scanLines = [&] {
            return stderrLines.reportLines().filter(
                QRegularExpression(QStringLiteral("^no files")));
        };
        const QString start =
            QStringLiteral("no files found in ") +
            QDir::toNativeSeparators(work->path() + QStringLiteral("/QuotesSupply/"));
        QStringList lines = scanLines();
        QCOMPARE(lines.size(), 1);
        if (why.isEmpty()) {
            QCOMPARE(lines[0], start + QStringLiteral(" or below it"));
        } else {
            QVERIFY2(lines[0].startsWith(start + QStringLiteral(": ")), qPrintable(lines[0]));
            QVERIFY(lines[0].size() > start.size() + 2);
#ifndef Q_OS_WIN
            QCOMPARE(lines[0], start + QStringLiteral(": ") + why);
#endif
        }
        TOrvantaF1TestAccess::formActivate(*control);
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(scanLines(), lines);
    }

    void activationErrorIsReported() {
        QVERIFY(testsupport::writeFile(QStringLiteral("QuotesSupply/note.txt"), "words"));
        control->show();
        QTRY_COMPARE(boxes.size(), 1);
        QVERIFY(boxes.first().text.startsWith(QStringLiteral("Unknown picture extension.")));
        QCOMPARE(boxes.first().icon, QMessageBox::Critical);
        // Everything before the failed load took effect.
        QCOMPARE(fileList()->toPlainText(), listed("QuotesSupply/note.txt\n"));
        QVERIFY(display->isVisible());
        QCOMPARE(target(), QByteArray("words"));
    }

    void onlyReturnsFromTheDisplayActivate() {
        const QByteArray a = addPicture(QStringLiteral("QuotesSupply/a.png"), 10, 20);
        const QString scanned = listed("QuotesSupply/a.png\n");
        const QString typed = QStringLiteral("typed line\n");
        auto* list = fileList();

        // The first showing activates; the display window shown by it takes the focus.
        control->show();
        QTRY_COMPARE(list->toPlainText(), scanned);
        QTRY_VERIFY(display->isVisible());
        QCOMPARE(target(), a);
        QTRY_COMPARE(focusWindow(), display->windowHandle());

        // From the display window back to the control window: the list is scanned again.
        QVERIFY(QFile::remove(targetPath()));
        list->setPlainText(typed);
        QVERIFY(focusOn(control.get()));
        QTRY_COMPARE(list->toPlainText(), scanned);
        QCOMPARE(target(), a); // and one rotation made

        QVERIFY(focusOn(display.get()));
        list->setPlainText(typed);
        QVERIFY(focusOn(control.get()));
        QTRY_COMPARE(list->toPlainText(), scanned);

        // From a window that is not one of the program's (as another program would be): no.
        QWidget other;
        other.setWindowTitle(QStringLiteral("another program"));
        other.show();
        QTRY_COMPARE(focusWindow(), other.windowHandle());
        list->setPlainText(typed);
        QVERIFY(focusOn(control.get()));
        QTest::qWait(100);
        QCOMPARE(list->toPlainText(), typed);
        other.close();

        // A message box closing hands the focus back without an activation.
        boxCloser.stop();
        {
            QMessageBox box(QMessageBox::NoIcon, QStringLiteral("a box"), QStringLiteral("text"),
                            QMessageBox::Ok, control.get());
            box.setWindowModality(Qt::ApplicationModal);
            box.show();
            QTRY_COMPARE(focusWindow(), box.windowHandle());
            box.accept();
            QVERIFY(box.isHidden());
        }
        boxCloser.start(10);
        if (focusWindow() != control->windowHandle())
            QVERIFY(focusOn(control.get()));
        QTest::qWait(100);
        QCOMPARE(list->toPlainText(), typed);

        // A closed display window comes back at the next return to the control window.
        QVERIFY(focusOn(display.get()));
        display->close();
        QVERIFY(display->isHidden());
        if (focusWindow() != control->windowHandle())
            QVERIFY(focusOn(control.get()));
        QTRY_VERIFY(display->isVisible());
        QTRY_COMPARE(list->toPlainText(), scanned);
        QVERIFY(boxes.isEmpty());
    }

    // A closed display window is a return to the control window when the control window has
    // the focus as it closes (mutter and kwin leave it there when the close button is clicked;
    // a task bar's close moves no focus) or gets it at once (openbox and xfwm4 focus the
    // display window on the click, and give the focus back once it is gone). Closed while
    // another program has the focus, it waits for the control window's next focus. Either
    // way: one scan, one rotation.
    void closedDisplayComesBackOnce_data() {
        QTest::addColumn<QString>("focusAtClose");
        QTest::newRow("control window keeps the focus") << QStringLiteral("control");
        QTest::newRow("display window focused, then control") << QStringLiteral("display");
        QTest::newRow("another program has the focus") << QStringLiteral("other");
    }
    void closedDisplayComesBackOnce() {
        QFETCH(QString, focusAtClose);
        if (focusAtClose == QLatin1String("control") &&
            QGuiApplication::platformName() == QLatin1String("windows"))
            // Seen in the program's focus changes: the display window, shown and activated
            // from the focused control window, gets the focus, then within 20 ms the focus goes
            // to the control window and back to the display window in the same millisecond.
            // That return from the display window is, by the rule, an activation: a second
            // rotation. Likely Wine's X11 driver following the X server's focus events, which
            // come after Wine's own; Windows has no X server behind it.
            QSKIP("Under Wine the focus goes display, control, display within a millisecond "
                  "once the display window is shown from the focused control window: a second "
                  "activation, 2 rotations");
        addPicture(QStringLiteral("QuotesSupply/a.png"), 10, 20);
        const QString scanned = listed("QuotesSupply/a.png\n");
        const QString typed = QStringLiteral("typed line\n");
        auto* list = fileList();
        control->show();
        QTRY_VERIFY(display->isVisible());
        QVERIFY(focusOn(control.get()));
        QTRY_COMPARE(list->toPlainText(), scanned);
        QTest::qWait(100); // the activations of the first showing and of the return are done

        QWidget other;
        other.setWindowTitle(QStringLiteral("another program"));
        QWidget* focused = focusAtClose == QLatin1String("control") ? control.get()
                           : focusAtClose == QLatin1String("display")
                               ? static_cast<QWidget*>(display.get())
                               : &other;
        if (focused == &other)
            other.show();
        QVERIFY(focusOn(focused));
        list->setPlainText(typed);
        const orv::Picker before = orv::programPicker();
        display->close();
        QVERIFY(display->isHidden());
        if (focused == display.get() && focusWindow() != control->windowHandle())
            QVERIFY(focusOn(control.get())); // as the window manager hands it back
        if (focused == &other) {
            QTest::qWait(100);
            QVERIFY(display->isHidden());
            QCOMPARE(list->toPlainText(), typed);
            QCOMPARE(drawsSince(before), 0);
            QVERIFY(focusOn(control.get()));
        }
        QTRY_VERIFY(display->isVisible());
        QTRY_COMPARE(list->toPlainText(), scanned);
        QTest::qWait(100);
        QCOMPARE(drawsSince(before), 1);
        QVERIFY(boxes.isEmpty());
    }

    void ownBoxClosingIsNoActivation() {
        // No supply folder: every activation opens the no-files box.
        control->show();
        QTRY_VERIFY(!boxes.isEmpty());
        QTRY_VERIFY(display->isVisible());
        QTest::qWait(200);
        // The first showing may count as two activations (the display window, shown from it,
        // takes the focus while the control window is still being activated); never more.
        const qsizetype atStart = boxes.size();
        QVERIFY(atStart <= 2);

        QVERIFY(focusOn(display.get()));
        QVERIFY(focusOn(control.get()));
        QTRY_COMPARE(boxes.size(), atStart + 1);
        // The box has closed; the focus goes back to the control window, as a window manager
        // gives it back to a box's owner. That is no activation.
        QTRY_VERIFY(!QApplication::activeModalWidget());
        if (focusWindow() != control->windowHandle())
            QVERIFY(focusOn(control.get()));
        QTest::qWait(200);
        QCOMPARE(boxes.size(), atStart + 1);
        for (const SeenBox& box : boxes)
            QCOMPARE(box.text, listed("No files found in QuotesSupply/"));
    }

    void newFilesWaitForTheNextActivation() {
        const QByteArray a = addPicture(QStringLiteral("QuotesSupply/a.png"), 10, 20);
        TOrvantaF1TestAccess::formActivate(*control);
        QCOMPARE(fileList()->toPlainText(), listed("QuotesSupply/a.png\n"));

        const QByteArray b = addPicture(QStringLiteral("QuotesSupply/new/b.png"), 30, 40);
        for (int i = 0; i < 10; ++i) {
            QVERIFY(control->DoCopyAFile());
            QCOMPARE(target(), a);
        }
        QCOMPARE(fileList()->toPlainText(), listed("QuotesSupply/a.png\n"));

        TOrvantaF1TestAccess::formActivate(*control);
        QCOMPARE(fileList()->toPlainText(), listed("QuotesSupply/a.png\nQuotesSupply/new/b.png\n"));
        for (int i = 0; i < 20 && target() != b; ++i)
            QVERIFY(control->DoCopyAFile());
        QCOMPARE(target(), b);
        QVERIFY(loaded());
        QCOMPARE(shownSize(), QSize(30, 40));
    }
};

ORVANTA_TEST_MAIN(TestRotation)
#include "test_rotation.moc"
