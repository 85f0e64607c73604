#pragma once

// Shared by the widget tests and the long runs: access to the control window's private state,
// the two windows for a run that rotates by hand, a temporary working folder, and a main that
// starts the application the way the program does.
#include "displayu1.h"
#include "fixedpaths.h"
#include "orvantau1.h"
#include "pathlist.h"
#include "runoptions.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

class TOrvantaF1TestAccess {
public:
    static const QString& supplyPath(const TOrvantaF1& w) { return w.sPathToQuoteSupply; }
    static qint32 msBetweenImageChanges(const TOrvantaF1& w) { return w.iMsBetweenImageChanges; }
    static void radioButton1Change(TOrvantaF1& w) { w.RadioButton1Change(); }
    static void formActivate(TOrvantaF1& w) { w.FormActivate(); }
    static void showFileList(TOrvantaF1& w, orv::PathList entries) {
        w.showFileList(std::move(entries));
    }
    static QString pickSource(TOrvantaF1& w) { return w.pickSource(); }
    static void offerStayOnTop(TOrvantaF1& w, bool available) { w.offerStayOnTop(available); }
};

namespace testsupport {

// A run's options with the fixed supply folder and the target of the fixed name in
// `targetFolder` (which ends in a delimiter).
inline TRunOptions targetIn(const QString& targetFolder) {
    TRunOptions options;
    options.targetFile = TTargetFile(targetFolder + QLatin1String(orv::kTargetName));
    return options;
}

// Has `display` load the picture of every rotation of `control`, as the entry point does.
inline void showRotations(TOrvantaF1& control, TDisplayF1& display) {
    QObject::connect(&control, &TOrvantaF1::rotated, &display,
                     [&display](const TRotation& r) { display.loadPicture(r.source); });
}

// The program's two windows as the entry point makes them, for a run that rotates by hand
// (DoCopyAFile, as the timer would): the timer stopped, and the target in `targetFolder`.
struct HandRotatedWindows {
    explicit HandRotatedWindows(const QString& targetFolder) : control(targetIn(targetFolder)) {
        OrvantaF1 = &control;
        DisplayF1 = &display;
        showRotations(control, display);
        control.Timer1->stop();
    }
    TOrvantaF1 control;
    TDisplayF1 display;
};

inline QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Makes `dir` the current directory for the lifetime of the object.
class CurrentDir {
public:
    explicit CurrentDir(const QString& dir) : old_(QDir::currentPath()) { QDir::setCurrent(dir); }
    ~CurrentDir() { QDir::setCurrent(old_); }
    CurrentDir(const CurrentDir&) = delete;
    CurrentDir& operator=(const CurrentDir&) = delete;

private:
    QString old_;
};

// Takes over standard error (file descriptor 2, where the program writes its report lines) for
// the lifetime of the object, into a file of its own.
class StderrCapture {
public:
    StderrCapture() : file_(folder_.filePath(QStringLiteral("stderr"))) {
        std::fflush(stderr);
        const QByteArray name = QFile::encodeName(file_);
#ifdef Q_OS_WIN
        const int fd = ::_open(name.constData(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                               _S_IREAD | _S_IWRITE);
        saved_ = ::_dup(2);
        ::_dup2(fd, 2);
        ::_close(fd);
#else
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        saved_ = ::dup(2);
        ::dup2(fd, 2);
        ::close(fd);
#endif
    }
    ~StderrCapture() {
        std::fflush(stderr);
#ifdef Q_OS_WIN
        ::_dup2(saved_, 2);
        ::_close(saved_);
#else
        ::dup2(saved_, 2);
        ::close(saved_);
#endif
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // The program's report lines so far ("<program>: ..."), without the program's name.
    QStringList reportLines() const {
        std::fflush(stderr);
        const QString prefix = QCoreApplication::applicationName() + QStringLiteral(": ");
        QStringList lines;
        for (const QString& line : QString::fromUtf8(readAll(file_)).split(u'\n')) {
            if (line.startsWith(prefix))
                lines << line.mid(prefix.size());
        }
        return lines;
    }

private:
    QTemporaryDir folder_;
    QString file_;
    int saved_ = -1;
};

// The program's two windows made afresh for each test case, for a test class that derives from
// this beside QObject: init() makes its working folder and calls makeWindows(), cleanup()
// calls closeAll(), which closes the windows before it leaves and removes the folder.
class FreshWindows {
protected:
    std::unique_ptr<TOrvantaF1> control;
    std::unique_ptr<TDisplayF1> display;
    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<CurrentDir> cwd;

    void makeWindows(const TRunOptions& options = {}) {
        control = std::make_unique<TOrvantaF1>(options);
        OrvantaF1 = control.get();
        display = std::make_unique<TDisplayF1>();
        DisplayF1 = display.get();
        showRotations(*control, *display);
    }
    // A new control window with `options` beside the display window that is there, its timer
    // stopped as the test's was.
    void remakeControl(const TRunOptions& options) {
        const bool ticking = control->Timer1->isActive();
        control.reset();
        control = std::make_unique<TOrvantaF1>(options);
        OrvantaF1 = control.get();
        showRotations(*control, *display);
        if (!ticking)
            control->Timer1->stop();
    }
    void closeAll() {
        display.reset();
        control.reset();
        cwd.reset();
        work.reset();
    }
    // One of the control window's controls by its object name; a test cannot go on without it.
    template <class T> T* child(const char* name) {
        T* w = control->findChild<T*>(QLatin1String(name));
        if (!w)
            qFatal("no control %s", name);
        return w;
    }
};

// A message box runs its own event loop, so a test cannot answer it from the code that made it
// open: `poll` looks for the modal box every `ms` milliseconds and hands it to `answer`, which
// must close it (or click a button) before the next look.
inline void onModalBox(QTimer& poll, std::function<void(QMessageBox*)> answer, int ms = 10) {
    QObject::connect(&poll, &QTimer::timeout, &poll, [answer = std::move(answer)] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            answer(box);
    });
    poll.start(ms);
}

// Closes every message box the program opens, after `seen` has looked at it.
inline void closeEveryBox(QTimer& poll, std::function<void(QMessageBox*)> seen) {
    onModalBox(poll, [seen = std::move(seen)](QMessageBox* box) {
        seen(box);
        box->close();
    });
}

// From its construction on, closes every message box the program opens and adds its text to
// `texts`, which the test reads and clears.
class BoxCloser {
public:
    explicit BoxCloser(QStringList& texts) {
        closeEveryBox(poll_, [&texts](QMessageBox* box) { texts << box->text(); });
    }

private:
    QTimer poll_;
};

// Waits until `display` has shown (or reported) the picture it was last asked for: pictures
// are decoded off the GUI thread.
inline bool pictureSettled(const TDisplayF1& display) {
    return QTest::qWaitFor([&display] { return display.pictureSettled(); }, 60000);
}

// The display window alone, made afresh for each test case by makeDisplay(), for a test class
// that derives from this beside QObject; every box it opens is answered with OK and its text
// kept in `boxTexts`.
class FreshDisplay {
protected:
    QTemporaryDir dir;
    std::unique_ptr<TDisplayF1> display;
    QStringList boxTexts;
    BoxCloser boxCloser{boxTexts};

    void makeDisplay() {
        boxTexts.clear();
        display = std::make_unique<TDisplayF1>();
        DisplayF1 = display.get();
    }
};

} // namespace testsupport

// Starts the application like the program's entry point does (the windows scale themselves).
#define ORVANTA_TEST_MAIN(TestClass)                                                               \
    int main(int argc, char* argv[]) {                                                             \
        qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");                                                 \
        QApplication app(argc, argv);                                                              \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
