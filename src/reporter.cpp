#include "reporter.h"

#include "errorreport.h"

#include <QPlainTextEdit>
#include <QTime>

TReporter::TReporter(QPlainTextEdit& log) : log_(log) {
    log_.setMaximumBlockCount(kLogLines);
}

void TReporter::failing(Condition& condition, const QString& why) {
    if (why == condition.told_)
        return;
    condition.told_ = why;
    tell(why);
}

void TReporter::working(Condition& condition) {
    if (condition.told_.isEmpty())
        return;
    condition.told_.clear();
    tell(condition.endLine_);
}

void TReporter::tell(const QString& line) {
    reportLine(line);
    log_.appendPlainText(QTime::currentTime().toString(QStringLiteral("HH:mm:ss ")) +
                         sentence(line));
}

QString TReporter::sentence(const QString& line) {
    if (line.isEmpty())
        return line;
    QString text = line.front().toUpper() + line.mid(1);
    if (!text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    return text;
}
