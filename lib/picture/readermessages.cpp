#include "readermessages.h"

#include <QCoreApplication>
#include <QtGlobal>

#include <cstdio>
#include <mutex>

namespace orv {
namespace {

thread_local ReaderMessages* current = nullptr;

QtMessageHandler previousHandler = nullptr;

void qtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg && ReaderMessages::collect(message, type == QtCriticalMsg))
        return;
    if (previousHandler)
        previousHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

void installHandlersOnce() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        previousHandler = qInstallMessageHandler(qtMessage);
        installLibraryMessageHandlers();
    });
}

} // namespace

ReaderMessages::ReaderMessages() : outer_(current) {
    installHandlersOnce();
    current = this;
}

ReaderMessages::~ReaderMessages() {
    current = outer_;
}

bool ReaderMessages::collect(const QString& message, bool error) {
    ReaderMessages* messages = current;
    if (!messages)
        return false;
    ++messages->count_;
    QString& first = error ? messages->firstError_ : messages->firstWarning_;
    if (first.isEmpty())
        first = message.trimmed();
    return true;
}

void ReaderMessages::reportFailure(const QString& path) const {
    if (count_ == 0)
        return;
    QString line = QStringLiteral("%1: %2: the decoder said: %3")
                       .arg(QCoreApplication::applicationName(), path,
                            firstError_.isEmpty() ? firstWarning_ : firstError_);
    if (count_ > 1)
        line += QStringLiteral(" (and %1 more)").arg(count_ - 1);
    static std::mutex mutex;
    static QString lastLine;
    std::lock_guard hold(mutex);
    if (line == lastLine)
        return;
    lastLine = line;
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

} // namespace orv
