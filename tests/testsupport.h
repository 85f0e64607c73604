#pragma once

// Shared by the widget tests: access to the control window's private state, a temporary
// working folder, and a main that starts the application the way the program does.
#include "orvantau1.h"
#include "pathlist.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <utility>

class TOrvantaF1TestAccess {
public:
    static QString& supplyPath(TOrvantaF1& w) { return w.sPathToQuoteSupply; }
    static QString& destPath(TOrvantaF1& w) { return w.sPathToDest; }
    static qint32 msBetweenImageChanges(const TOrvantaF1& w) { return w.iMsBetweenImageChanges; }
    static void radioButton1Change(TOrvantaF1& w) { w.RadioButton1Change(); }
    static void formActivate(TOrvantaF1& w) { w.FormActivate(); }
    static void showFileList(TOrvantaF1& w, orv::PathList entries) {
        w.showFileList(std::move(entries));
    }
    static QString pickSource(TOrvantaF1& w) { return w.pickSource(); }
};

namespace testsupport {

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

} // namespace testsupport

// Starts the application like the program's entry point does (the windows scale themselves).
#define ORVANTA_TEST_MAIN(TestClass)                                                               \
    int main(int argc, char* argv[]) {                                                             \
        qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");                                                 \
        QApplication app(argc, argv);                                                              \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
