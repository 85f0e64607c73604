#pragma once

#include <QString>

#include <exception>
#include <utility>

class QMessageBox;

// The caption of every box: the executable's name without folder and extension.
QString appTitle();

// Runs a box modally, above every window of the program, the display window kept on top
// included, so the user can always see and answer it. Returns QMessageBox::exec's result.
int execAboveAll(QMessageBox& box);

// Writes `line` to standard error after the program's name: what the windows do not say (the
// paths in use, why rotations fail). A desktop session's journal keeps it.
void reportLine(const QString& line);

// The text of the error report for an error whose message is `message`.
QString errorReportText(const QString& message);

// Reports an error that an event handler did not handle: a modal box with "OK" (go on) and
// "Abort" (end the program at once, exit code 0). Timer ticks go on behind the box, so a
// second error can come while it is open: that one is written to standard error instead of
// stacking another box behind the first, once while the box stays open however often it comes
// (never when it is the box's own).
void reportError(const QString& message);

// The edge of every event handler: an exception never travels through Qt's frames; it ends
// the handler and is reported.
template <class Handler> void runHandler(Handler&& handler) noexcept {
    try {
        std::forward<Handler>(handler)();
    } catch (const std::exception& e) {
        reportError(QString::fromUtf8(e.what()));
    } catch (...) {
        reportError(QStringLiteral("Unknown error"));
    }
}
