// Faults of the world around the program, seen from the control window: the target's file
// system full, the target folder or the supply folder gone and back, a supply file deleted
// between the scan and the pick. Each time the program stays up, the served file stays the
// last whole picture, nothing is left beside it, and rotation resumes by itself.
//
// The full file system is a small tmpfs mounted over the target folder in a mount namespace
// of this process's own (main() asks for one before the application starts); where that is not
// allowed (not root, no CAP_SYS_ADMIN) that case is skipped with the reason.
#include "displayu1.h"
#include "fixedpaths.h"
#include "noisepicture.h"
#include "pick.h"
#include "testsupport.h"

#include <QImage>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {
QString namespaceProblem; // empty when this process has a mount namespace of its own
} // namespace

class TestFaults : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<testsupport::CurrentDir> cwd;
    std::unique_ptr<TOrvantaF1> control;
    QString web; // the target folder, ending in '/'
    QList<QByteArray> supply;

    QString targetPath() const { return web + QLatin1String(orv::kTargetName); }
    QByteArray target() const { return testsupport::readAll(targetPath()); }
    QString log() const {
        return control->findChild<QPlainTextEdit*>(QStringLiteral("meMsgs"))->toPlainText();
    }
    void click() { control->findChild<QPushButton*>(QStringLiteral("buDoCopyFile"))->click(); }
    // What the target folder holds besides the target: temporary files left behind.
    QStringList strays(const QStringList& allowed = {}) const {
        QStringList names = QDir(web).entryList(QDir::Files | QDir::Hidden | QDir::System);
        names.removeAll(QLatin1String(orv::kTargetName));
        for (const QString& name : allowed)
            names.removeAll(name);
        return names;
    }

    void scan() { TOrvantaF1TestAccess::formActivate(*control); }

private slots:
    void init() {
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(work->isValid());
        cwd = std::make_unique<testsupport::CurrentDir>(work->path());
        supply.clear();
        for (int i = 0; i < 3; ++i) {
            supply << testsupport::noisePicture(40 + i, quint32(i + 1), "PNG");
            QVERIFY(testsupport::writeFile(QStringLiteral("QuotesSupply/p%1.png").arg(i),
                                           supply.last()));
        }
        web = work->path() + QStringLiteral("/www/images/");
        QVERIFY(QDir().mkpath(web));
        control = std::make_unique<TOrvantaF1>(testsupport::targetIn(web));
        OrvantaF1 = control.get();
        DisplayF1 = nullptr; // the copy is under test here, not the display
        control->Timer1->stop();
        orv::programPicker() = orv::Picker{};
        scan();
        QVERIFY(supply.contains(target()));
    }
    void cleanup() {
        control.reset();
        cwd.reset();
        ::umount2(qPrintable(web), MNT_DETACH); // the full-disk case's tmpfs, if still there
        work.reset();
    }

    void targetFileSystemFull() {
        if (!namespaceProblem.isEmpty())
            QSKIP(qPrintable(namespaceProblem));
        // 64 KB of room; the pictures are 5-6 KB each.
        if (::mount("orvanta-full", qPrintable(web), "tmpfs", MS_NOSUID | MS_NODEV,
                    "size=64k,mode=0755") != 0)
            QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs: ") + strerror(errno)));
        QVERIFY(control->DoCopyAFile());
        const QByteArray last = target();
        QVERIFY(supply.contains(last));
        // Fill what is left.
        const QString filler = web + QStringLiteral("filler");
        {
            const int fd = ::open(qPrintable(filler), O_CREAT | O_WRONLY, 0644);
            QVERIFY(fd >= 0);
            char block[1024] = {};
            while (::write(fd, block, sizeof block) > 0) {
            }
            QCOMPARE(errno, ENOSPC);
            ::close(fd);
        }
        const QString before = log();
        for (int tick = 0; tick < 10; ++tick)
            QVERIFY(!control->DoCopyAFile());
        // Ten failed ticks add one line, the reason.
        const QStringList added = log().mid(before.size()).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(added.size(), 1);
        QVERIFY2(added[0].endsWith(QLatin1String(": No space left on device.")),
                 qPrintable(added[0]));
        click();
        QVERIFY(log().endsWith(added[0] + QStringLiteral("\nThere was a problem, Houston")));
        QCOMPARE(target(), last);
        QCOMPARE(strays({"filler"}), QStringList());
        // Room again: rotation resumes, which is told once.
        QVERIFY(QFile::remove(filler));
        for (int tick = 0; tick < 5; ++tick) {
            QVERIFY(control->DoCopyAFile());
            QVERIFY(supply.contains(target()));
        }
        QVERIFY(log().endsWith(QLatin1String(" works again.")));
        QCOMPARE(log().count(QLatin1String(" works again.")), 1);
        QCOMPARE(strays(), QStringList());
        QCOMPARE(::umount2(qPrintable(web), 0), 0);
    }

    void targetFolderDisappearsAndComesBack() {
        const QByteArray last = target();
        QVERIFY(QDir(web).removeRecursively());
        for (int tick = 0; tick < 5; ++tick)
            QVERIFY(!control->DoCopyAFile());
        QVERIFY(!QFileInfo::exists(web)); // never created by the program
        click();
        QVERIFY(log().endsWith(QStringLiteral("There was a problem, Houston")));
        QVERIFY(QDir().mkpath(web));
        QVERIFY(control->DoCopyAFile());
        QVERIFY(supply.contains(target()));
        QCOMPARE(strays(), QStringList());
        Q_UNUSED(last);
    }

    void supplyFolderRenamedAndBack() {
        const QByteArray last = target();
        QVERIFY(QDir().rename("QuotesSupply", "QuotesSupply.moved"));
        for (int tick = 0; tick < 5; ++tick)
            QVERIFY(!control->DoCopyAFile());
        QCOMPARE(target(), last);
        QVERIFY(QDir().rename("QuotesSupply.moved", "QuotesSupply"));
        QVERIFY(control->DoCopyAFile());
        QVERIFY(supply.contains(target()));
        // Removed altogether, then filled anew with other pictures: a rescan finds them.
        QVERIFY(QDir("QuotesSupply").removeRecursively());
        QVERIFY(!control->DoCopyAFile());
        const QByteArray fresh = testsupport::noisePicture(50, 99, "PNG");
        QVERIFY(testsupport::writeFile("QuotesSupply/new.png", fresh));
        scan();
        QCOMPARE(target(), fresh);
        QCOMPARE(strays(), QStringList());
    }

    void supplyFileDeletedBetweenScanAndPick() {
        QVERIFY(QFile::remove("QuotesSupply/p1.png"));
        int failed = 0;
        for (int tick = 0; tick < 30; ++tick) {
            const QByteArray before = target();
            if (control->DoCopyAFile()) {
                QVERIFY(supply.contains(target()));
                QVERIFY(target() != supply[1]);
            } else {
                ++failed;
                QCOMPARE(target(), before);
            }
        }
        QVERIFY(failed > 0); // the pick did land on the deleted file
        QCOMPARE(strays(), QStringList());
    }
};

int main(int argc, char* argv[]) {
    // A mount namespace of our own, asked for while the process has one thread, so that the
    // full-disk case can mount a tmpfs that nobody else sees and that goes away with us.
    if (::unshare(CLONE_NEWNS) != 0)
        namespaceProblem = QStringLiteral("no private mount namespace (unshare: %1); needs root")
                               .arg(QString::fromLocal8Bit(strerror(errno)));
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        namespaceProblem = QStringLiteral("cannot make mounts private: %1")
                               .arg(QString::fromLocal8Bit(strerror(errno)));
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication app(argc, argv);
    TestFaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_faults.moc"
