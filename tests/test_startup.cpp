// What the program's start costs beyond its own work: the first painted windows, with a JPEG
// in the supply, load the JPEG reader and no other image plugin. Every other plugin drags its
// libraries in (libtiff, libwebp, lcms2, libmng...), a third of the time to the first paint.
#include "displayu1.h"
#include "pictureview.h"
#include "testsupport.h"

#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The image plugins mapped into this process, by file name.
QStringList loadedImagePlugins() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        qFatal("cannot read /proc/self/maps");
    QStringList plugins;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const int at = line.indexOf("/imageformats/");
        if (at < 0)
            continue;
        const QString name = QString::fromLocal8Bit(line.mid(at + 14));
        if (!plugins.contains(name))
            plugins << name;
    }
    return plugins;
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void firstPaintLoadsOnlyThePicturesReader() {
        QVERIFY2(loadedImagePlugins().isEmpty(), qPrintable(loadedImagePlugins().join(' ')));
        QTemporaryDir work;
        testsupport::CurrentDir cwd(work.path());
        QVERIFY(QDir().mkpath(QStringLiteral("QuotesSupply")));
        QVERIFY(QDir().mkpath(QStringLiteral("www")));
        // Copied, not written here: QImage::save would wake the plugins itself.
        QVERIFY(QFile::copy(QStringLiteral(ORVANTA_SAMPLES_DIR "/sunset.jpg"),
                            QStringLiteral("QuotesSupply/sunset.jpg")));

        auto control = std::make_unique<TOrvantaF1>(
            testsupport::targetIn(work.path() + QStringLiteral("/www/")));
        OrvantaF1 = control.get();
        auto display = std::make_unique<TDisplayF1>();
        DisplayF1 = display.get();
        testsupport::showRotations(*control, *display);
        control->show();
        QVERIFY(QTest::qWaitForWindowExposed(control.get()));
        QTRY_VERIFY(!display->imgDisplay()->picture().isNull());
        QVERIFY(QTest::qWaitForWindowExposed(display.get()));
        // Both windows painted whole, the control window's group box frame included.
        control->grab();
        display->grab();

        QCOMPARE(loadedImagePlugins(), QStringList{QStringLiteral("libqjpeg.so")});
        DisplayF1 = nullptr;
        OrvantaF1 = nullptr;
    }
};

QTEST_MAIN(TestStartup)
#include "test_startup.moc"
