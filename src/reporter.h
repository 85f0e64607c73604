#pragma once

#include <QString>

#include <utility>

class QPlainTextEdit;

// The one voice of the conditions that last (a supply folder without files, a target that
// cannot be replaced, ...): each is told once when it starts and once when it ends, on standard
// error and as one line with the time in the control window's message log, where a user
// without a console sees it. Used on the GUI thread only.
class TReporter {
public:
    // The log keeps at most kLogLines lines, the oldest going first, so that a night of
    // failures cannot grow it without end.
    static constexpr int kLogLines = 500;

    explicit TReporter(QPlainTextEdit& log);

    // One cause that lasts, as one part of the program sees it; `endLine` is what is told when
    // it ends, such as "replacing /var/www/html/images/JpgForTweak.jpg works again".
    class Condition {
    public:
        Condition() = default;
        explicit Condition(QString endLine) : endLine_(std::move(endLine)) {}

    private:
        friend class TReporter;
        QString endLine_;
        QString told_; // what it last told; empty while it works
    };

    // `condition` does not work, for the reason `why`: told unless it is what was told last.
    void failing(Condition& condition, const QString& why);
    // `condition` works: its end line is told once after a failure, nothing otherwise.
    void working(Condition& condition);

    // A line told once: standard error and the log.
    void tell(const QString& line);

    // `line` as a sentence: its first letter upper case, a full stop at its end.
    static QString sentence(const QString& line);

private:
    QPlainTextEdit& log_;
};
