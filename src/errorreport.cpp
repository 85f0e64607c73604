#include "errorreport.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QSet>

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
    // What the open box and standard error have said meanwhile: a file that fails at every
    // tick behind the box is told once, not once a tick.
    static QSet<QString> saidWhileOpen;
    if (boxOpen) {
        if (!saidWhileOpen.contains(message)) {
            saidWhileOpen.insert(message);
            reportLine(message);
        }
        return;
    }
    boxOpen = true;
    saidWhileOpen = {message};
    QMessageBox box(QMessageBox::Critical, appTitle(), errorReportText(message),
                    QMessageBox::Ok | QMessageBox::Abort);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    const int answer = execAboveAll(box);
    boxOpen = false;
    saidWhileOpen.clear();
    if (answer == QMessageBox::Abort) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
}
