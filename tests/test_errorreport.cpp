// The report of an error that no handler dealt with: its text, its buttons, what each answer
// does, and a second error while the first box is still open.
#include "errorreport.h"
#include "testsupport.h"

#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <stdexcept>

namespace {

// Runs `answer` on the first modal box once it is open.
void whenBoxOpens(std::function<void(QMessageBox*)> answer) {
    auto* poll = new QTimer;
    testsupport::onModalBox(
        *poll,
        [poll, answer](QMessageBox* box) {
            poll->stop();
            poll->deleteLater();
            answer(box);
        },
        5);
}

} // namespace

class TestErrorReport : public QObject {
    Q_OBJECT

private slots:
    void text_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("first");
        QTest::newRow("no full stop") << "Wrong image format"
                                      << "Wrong image format.";
        QTest::newRow("full stop") << "Bad thing."
                                   << "Bad thing.";
        // The last character is the quote, not a full stop, so one is added after it.
        QTest::newRow("quoted path") << "Unable to open file \"x.png\""
                                     << "Unable to open file \"x.png\".";
        // An empty message has no full stop at its end either, so the first line is a lone ".".
        QTest::newRow("empty") << ""
                               << ".";
    }
    void text() {
        QFETCH(QString, message);
        QFETCH(QString, first);
        QCOMPARE(errorReportText(message), first +
                                               "\n\nPress OK to ignore and risk data corruption.\n"
                                               "Press Abort to kill the program.");
    }

    void boxLooksRightAndOkGoesOn() {
        QString title, text;
        QMessageBox::Icon icon{};
        QStringList buttons;
        QString defaultButton;
        // The lambda writes to this function's locals, which are read only once reportError has
        // returned, after the box was answered.
        whenBoxOpens([&](QMessageBox* box) {
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            for (QAbstractButton* b : box->buttons())
                buttons << b->text();
            defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
            QTest::keyClick(box, Qt::Key_Return);
        });
        reportError("Stream is not an Icon type");
        QCOMPARE(title, QStringLiteral("test_errorreport"));
        QCOMPARE(text, errorReportText("Stream is not an Icon type"));
        QCOMPARE(icon, QMessageBox::Critical);
        // Button order depends on the platform's style, so the names are compared sorted.
        buttons.sort();
        QCOMPARE(buttons, (QStringList{"Abort", "OK"}));
        QCOMPARE(defaultButton, QStringLiteral("OK"));
    }

    void escapeAndCloseActAsOk() {
        whenBoxOpens([](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); });
        reportError("first");
        whenBoxOpens([](QMessageBox* box) { box->close(); });
        reportError("second");
        // Reaching here is the point: neither answer ended the program.
        QVERIFY(!QApplication::activeModalWidget());
    }

    void handlerErrorsAreCaughtAtTheEdge() {
        QString text;
        whenBoxOpens([&](QMessageBox* box) {
            text = box->text();
            box->close();
        });
        bool after = false;
        // Were the exception to leave runHandler, the lines below would not be reached.
        runHandler([] { throw std::runtime_error("JPEG error"); });
        after = true;
        QVERIFY(after);
        QVERIFY(text.startsWith("JPEG error.\n\n"));
    }

    void secondErrorWhileOpenDoesNotStack() {
        int boxesSeen = 0;
        bool secondReturned = false;
        // The poll has already stopped by now, so a second box would find nobody to answer it and
        // this call would not return.
        whenBoxOpens([&](QMessageBox* first) {
            ++boxesSeen;
            // As a timer tick would, while the first box waits for its answer.
            reportError("another");
            secondReturned = true;
            QCOMPARE(QApplication::activeModalWidget(), first);
            first->close();
        });
        reportError("one");
        QVERIFY(secondReturned);
        QCOMPARE(boxesSeen, 1);
    }

    // Ticks go on behind the box: an error that comes again and again while it is open is
    // written once, and the box's own error not at all; after the box, the count starts anew.
    void errorsBehindTheBoxAreToldOnce() {
        for (int box = 0; box < 2; ++box) {
            testsupport::StderrCapture stderrLines;
            whenBoxOpens([](QMessageBox* first) {
                for (int tick = 0; tick < 6; ++tick) {
                    reportError("JPEG error");
                    reportError("Unknown picture extension");
                    reportError("Wrong image format");
                }
                first->close();
            });
            reportError("JPEG error");
            QCOMPARE(stderrLines.reportLines(),
                     (QStringList{"Unknown picture extension", "Wrong image format"}));
        }
    }

    void abortEndsTheProgramWithZero() {
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Abort ends the whole process, so the test runs its own executable again and judges that
        // child from outside.
        child.start(QCoreApplication::applicationFilePath(), {"--abort-child"});
        QVERIFY(child.waitForFinished(20000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        // Tells Abort's exit from a reportError that returned, after which the child's main()
        // gives 3.
        QCOMPARE(child.exitCode(), 0);
        const QByteArray out = child.readAll();
        QVERIFY2(out.contains("before"), out.constData());
        QVERIFY2(!out.contains("after"), out.constData());
    }
};

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "--abort-child") {
        // Answers its own error report with Abort: the process must end there, with 0.
        whenBoxOpens([](QMessageBox* box) { box->button(QMessageBox::Abort)->click(); });
        std::printf("before\n");
        // The child's stdout is a pipe and thus buffered; flushing gets "before" out however the
        // process ends.
        std::fflush(stdout);
        reportError("fatal");
        std::printf("after\n");
        return 3;
    }
    TestErrorReport test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_errorreport.moc"
