#include "errorreport.h"

#include <QCoreApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>

QString appTitle() {
    return QCoreApplication::applicationName();
}

int execAboveAll(QMessageBox& box) {
    // An always-on-top display window would otherwise cover the box and the user could
    // neither see nor answer it.
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    return box.exec();
}

void reportLine(const QString& line) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(appTitle()), line.toUtf8().constData());
    std::fflush(stderr);
}

QString errorReportText(const QString& message) {
    QString text = message;
    if (!text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    text += QStringLiteral("\n\nPress OK to ignore and risk data corruption.\n"
                           "Press Abort to kill the program.");
    return text;
}

void reportError(const QString& message) {
    static bool boxOpen = false;
    if (boxOpen) {
        reportLine(message);
        return;
    }
    boxOpen = true;
    QMessageBox box(QMessageBox::Critical, appTitle(), errorReportText(message),
                    QMessageBox::Ok | QMessageBox::Abort);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    const int answer = execAboveAll(box);
    boxOpen = false;
    if (answer == QMessageBox::Abort) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
}
