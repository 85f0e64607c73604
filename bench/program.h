#pragma once

// The program's two windows as the cases drive them: made and shown as the entry point does,
// rotated by the control window's own DoCopyAFile.
#include "displayu1.h"
#include "orvantau1.h"
#include "pathlist.h"
#include "testsupport.h"

#include <QObject>
#include <QString>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

class QPlainTextEdit;
class QWidget;

namespace bench {

using Access = TOrvantaF1TestAccess;

// Lets the widgets handle everything that a change queued: layout, update requests, paints.
void settle();

// Counts the paint events of a widget, to make sure a measurement included the paint it is
// meant to include, on both sides.
class PaintCount : public QObject {
public:
    explicit PaintCount(QWidget* widget);
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Ends the benchmark when `paints` counted nothing since `before`.
void expectPaint(const PaintCount& paints, int before, const char* what);

// The control window rotating into `targetFolder`, made without the lines its creation
// writes to standard error (which supply folder, which target), which would break up the
// benchmark's table.
std::unique_ptr<TOrvantaF1> quietControl(const QString& targetFolder);

// A file list of the given entries, as a scan that found them would give it.
orv::PathList pathList(std::initializer_list<std::string_view> entries);

class Program {
public:
    // The windows, in the working folder `folder`, with the target in `targetFolder`. Unless
    // `show` is false, returns once the control window is shown and the first activation has
    // shown a picture; the case then rotates by itself unless `keepTimer`.
    Program(const QString& folder, const QString& targetFolder, bool keepTimer = false,
            bool show = true);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    QPlainTextEdit* filesAvail() const;

    // Puts `entries` in the file list, as a scan that found them does.
    void offer(orv::PathList entries);
    void offer(std::initializer_list<std::string_view> entries) { offer(pathList(entries)); }

    // One rotation, until its picture is shown: the copy here, the decode on the decoder's
    // thread, the fit and the paint here again. The wait sleeps in the event loop, so it costs
    // this thread nothing.
    void rotate();
    void awaitPicture();

    std::unique_ptr<TOrvantaF1> control;
    std::unique_ptr<TDisplayF1> display;
};

} // namespace bench
