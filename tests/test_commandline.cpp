// The program's command line, run as the user runs it: --help and --version answer without a
// display and start nothing, a bad command line ends with 2 before anything is written, and
// --supply and --target decide where the rotations come from and where they land.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

// The environment of a desktop session without any display: what a terminal over ssh or a
// service has.
QProcessEnvironment withoutDisplay() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    return env;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A small PNG of one colour; `shade` tells the files apart.
QByteArray png(int shade) {
    QImage image(8, 6, QImage::Format_RGB32);
    image.fill(qRgb(shade, 100, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

class TestCommandLine : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    QString work; // the program's current folder

    // Runs the program in the working folder and waits for it to end by itself.
    Run run(const QStringList& args, const QProcessEnvironment& env) {
        QProcess p;
        p.setWorkingDirectory(work);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(ORVANTA_PROGRAM), args);
        Run result;
        if (!p.waitForFinished(20000)) {
            p.kill();
            p.waitForFinished();
            result.err = QStringLiteral("(did not end by itself)");
            return result;
        }
        result.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        result.out = QString::fromLocal8Bit(p.readAllStandardOutput());
        result.err = QString::fromLocal8Bit(p.readAllStandardError());
        return result;
    }

    // Everything below the working folder's "www", where the runs are pointed at.
    QStringList written() const {
        return QDir(work + QStringLiteral("/www"))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

private slots:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        work = dir->path();
        // A supply to rotate from and an empty target folder: a program that went on running
        // would copy into it within its first activation.
        QVERIFY(writeFile(work + QStringLiteral("/QuotesSupply/a.png"), png(1)));
        QVERIFY(writeFile(work + QStringLiteral("/pics/b.png"), png(2)));
        QVERIFY(QDir(work).mkpath(QStringLiteral("www")));
        QVERIFY(written().isEmpty());
    }

    void helpAndVersion_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("display"); // the offscreen platform, where windows could open
        QTest::addColumn<QString>("out");  // what standard output starts with
        const QStringList paths{"--supply", "pics", "--target", "www/served.jpg"};
        for (bool display : {false, true}) {
            const char* where = display ? ", offscreen" : ", no display";
            QTest::addRow("--help%s", where) << QStringList{"--help"} << display << "Usage: ";
            QTest::addRow("-h%s", where) << QStringList{"-h"} << display << "Usage: ";
            QTest::addRow("--version%s", where)
                << QStringList{"--version"} << display << "orvanta " ORVANTA_VERSION "\n";
            QTest::addRow("-v%s", where)
                << QStringList{"-v"} << display << "orvanta " ORVANTA_VERSION "\n";
            QTest::addRow("--help after paths%s", where)
                << paths + QStringList{"--help"} << display << "Usage: ";
            QTest::addRow("--version before paths%s", where)
                << QStringList{"--version"} + paths << display << "orvanta " ORVANTA_VERSION "\n";
        }
    }
    void helpAndVersion() {
        QFETCH(QStringList, args);
        QFETCH(bool, display);
        QFETCH(QString, out);
        QProcessEnvironment env = withoutDisplay();
        if (display)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        const Run r = run(args, env);
        QCOMPARE(r.err, QString());
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.out.startsWith(out), qPrintable(r.out));
        if (out.startsWith(QLatin1String("Usage: "))) {
            // The usage names the program's two paths and their defaults.
            for (const char* text :
                 {"--supply <folder>", "--target <file>", "QuotesSupply", "JpgForTweak.jpg",
                  "--publish <url>", "--s3-endpoint <url>", "--help", "--version"})
                QVERIFY2(r.out.contains(QLatin1String(text)), text);
        } else {
            QCOMPARE(r.out, out);
        }
        QCOMPARE(written(), QStringList());
    }

    void badCommandLines_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        // The paths come first, so that a program that ignored the fault would write to "www".
        const QStringList paths{"--supply", "pics", "--target", "www/served.jpg"};
        QTest::newRow("unknown option")
            << paths + QStringList{"--frob"} << "Unknown option 'frob'.";
        QTest::newRow("unknown short option") << paths + QStringList{"-x"} << "Unknown option 'x'.";
        QTest::newRow("no value for --supply")
            << paths + QStringList{"--supply"} << "Missing value after '--supply'.";
        QTest::newRow("no value for --target")
            << paths + QStringList{"--target"} << "Missing value after '--target'.";
        QTest::newRow("empty --supply")
            << paths + QStringList{"--supply="} << "The folder of --supply is empty.";
        QTest::newRow("empty --target")
            << paths + QStringList{"--target", ""} << "--target '' names no file.";
        QTest::newRow("--target of a folder")
            << QStringList{"--target", "www/"} << "--target 'www/' names no file.";
        QTest::newRow("--target of ..")
            << QStringList{"--target", "www/.."} << "--target 'www/..' names no file.";
        QTest::newRow("an argument")
            << paths + QStringList{"pics"} << "Unexpected argument 'pics'.";
        // A password on the command line is refused, and not echoed.
        QTest::newRow("--publish with a password")
            << paths + QStringList{"--publish", "sftp://pi:hunter2@cam/x.jpg"}
            << "--publish sftp://pi:***@cam/x.jpg: a password does not belong in the URL; keep "
               "it in ~/.netrc (ftp, http), ssh-agent or ~/.ssh (sftp) or the AWS variables (s3)";
        QTest::newRow("--publish of an unknown scheme")
            << paths + QStringList{"--publish", "smb://host/x.jpg"}
            << "--publish smb://host/x.jpg: unknown scheme 'smb' (sftp, ftp, ftps, http, https or "
               "s3)";
        QTest::newRow("--publish of a folder")
            << paths + QStringList{"--publish", "ftp://host/pub/"}
            << "--publish ftp://host/pub/: no file name at the end";
        QTest::newRow("no value for --publish")
            << paths + QStringList{"--publish"} << "Missing value after '--publish'.";
    }
    void badCommandLines() {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        QProcessEnvironment env = withoutDisplay();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        const Run r = run(args, env);
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.out, QString());
        const QStringList lines = r.err.split(u'\n');
        QVERIFY2(lines.size() > 3, qPrintable(r.err));
        QCOMPARE(lines[0], QStringLiteral("orvanta: ") + error);
        QVERIFY2(lines[1].startsWith(QLatin1String("Usage: ")), qPrintable(r.err));
        QVERIFY(r.err.contains(QLatin1String("--supply <folder>")));
        QCOMPARE(written(), QStringList());
    }

    void qtOptionsStillReachQt() {
        // -platform is Qt's: accepted, and taken by Qt (no display needed with it). The
        // program then runs; --version ends it first, so this only shows it is no error.
        const Run r = run({"-platform", "offscreen", "-reverse", "--version"}, withoutDisplay());
        QCOMPARE(r.err, QString());
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QStringLiteral("orvanta " ORVANTA_VERSION "\n"));
    }

    void rotationsLandInTheGivenFile() {
        // Two pictures in "pics", another in QuotesSupply/ (the default supply, which must not
        // be used), the target in a folder of its own under a name of its own.
        QVERIFY(writeFile(work + QStringLiteral("/pics/sub/c.png"), png(3)));
        const QString target = work + QStringLiteral("/www/served.jpg");
        QProcess p;
        p.setWorkingDirectory(work);
        QProcessEnvironment env = withoutDisplay();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        // A relative supply with extra delimiters, an absolute target.
        p.start(QStringLiteral(ORVANTA_PROGRAM), {"--supply", "pics//", "--target", target});
        QVERIFY(p.waitForStarted());
        // The first activation rotates at once; the 2-second timer brings the other picture.
        QSet<QByteArray> seen;
        const bool both = QTest::qWaitFor(
            [&] {
                seen.insert(readAll(target));
                return seen.contains(png(2)) && seen.contains(png(3));
            },
            30000);
        p.kill();
        p.waitForFinished();
        const QString err = QString::fromLocal8Bit(p.readAllStandardError());
        QVERIFY2(both, qPrintable(err));
        seen.remove(QByteArray()); // before the first copy
        QCOMPARE(seen, (QSet<QByteArray>{png(2), png(3)}));
        QCOMPARE(written(), QStringList{QStringLiteral("served.jpg")});
        // The program's first lines name the two paths in use, made absolute.
        const QStringList lines = err.split(u'\n').filter(QRegularExpression("^orvanta: "));
        QVERIFY2(lines.size() >= 2, qPrintable(err));
        QCOMPARE(lines.mid(0, 2), (QStringList{"orvanta: supply folder " + work + "/pics/",
                                               "orvanta: target " + target}));
        QCOMPARE(readAll(work + QStringLiteral("/QuotesSupply/a.png")), png(1));
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_commandline.moc"
