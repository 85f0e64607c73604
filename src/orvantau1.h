#pragma once

#include "pathlist.h"
#include "reporter.h"
#include "runoptions.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>

namespace Ui {
class TOrvantaF1;
}
class QTimer;
class QWindow;

inline constexpr int kMsTimerDefault = 1000; // the timer's, until the first option is selected
inline constexpr int kMsFor10Sec = 2000;     // 2 seconds, whatever the name says
inline constexpr char kTxt10Sec[] = "2 seconds";
inline constexpr int kMsFor3Min = 180000;
inline constexpr char kTxt3Min[] = "3 minutes";

// What one rotation put in place, for whoever follows the rotations (the display window, ...).
struct TRotation {
    QString source; // the entry of the file list, as written there
    QString target; // the target file, as the run was given it
    QDateTime when; // when the target was replaced, in UTC
};

// The control window: the program's main window. It holds the file list from which pictures
// are picked, the message log, the rotation timer and the rotation itself.
class TOrvantaF1 : public QWidget {
    Q_OBJECT

public:
    explicit TOrvantaF1(const TRunOptions& options = {}, QWidget* parent = nullptr);
    ~TOrvantaF1() override;

    // One rotation: picks an entry of the file list at random, copies that file over the
    // target file and, when the copy worked, emits `rotated`. Returns whether the copy worked.
    // The copy runs off this thread; a rotation asked for while one is under way (a tick,
    // behind a large copy) returns false and runs once that copy is done.
    bool DoCopyAFile();

    // Where every part of the program tells the conditions that last.
    TReporter& reporter() { return *reporter_; }

    QTimer* Timer1 = nullptr;

signals:
    // A copy replaced the target. Emitted from inside DoCopyAFile, before it returns.
    void rotated(const TRotation& rotation);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class TOrvantaF1TestAccess;

    void FormCreate();
    void FormActivate();
    void Timer1Timer();
    void RadioButton1Change();
    void RadioButton2Change();
    void buDoCopyFileClick();
    void cbDispOnTopChange();
    void buQuitClick();

    void focusWindowChanged(QWindow* window);
    void displayClosed();
    void queueActivation();
    // Offers "DisplayWindow On Top" where the window system can keep a window on top; where
    // it cannot, the check box is disabled and the reason is told once.
    void offerStayOnTop(bool available);
    // The one place that sets the timer's interval.
    void setTimerInterval(int ms);
    void showFileList(const orv::PathList& entries);
    // The pick of a rotation: counts the entries of the file list as it is now, draws one index
    // and returns that entry exactly as written; an empty path when the list has no entries.
    QString pickSource();

    std::unique_ptr<Ui::TOrvantaF1> ui;
    std::unique_ptr<TReporter> reporter_;

    const TRunOptions options_;
    QString sPathToQuoteSupply;
    qint32 iMsBetweenImageChanges = 0;

    TReporter::Condition scanFails_;
    TReporter::Condition copyFails_;
    // What the last copy of each picked file that failed said; a copy that works drops it.
    QHash<QString, QString> copyWhyNotFor_;
    // The entries that the last scan left out, each told when it first was.
    QSet<QString> scanLeftOut_;

    // Which of the two windows last had the focus, to tell a return from the display window
    // from a return from another program or from a closed message box.
    enum class LastFocus { None, Control, Display };
    LastFocus lastFocus_ = LastFocus::None;
    bool activating_ = false;
    bool activationQueued_ = false;
    // The display window was closed since the last activation: the next time the control
    // window has the focus is an activation, wherever the focus comes from.
    bool displayClosed_ = false;
    // Runs `work` (a copy, a scan) off this thread while the windows go on answering the
    // window system (a window manager takes a window that misses its pings for a hung one).
    // Input waits until the work is done, as behind any busy window; a rotation, a focus change
    // or a close of the display window that comes meanwhile is handled once it is done.
    void whileAnswering(const std::function<void()>& work);
    // Keeps `handle` (a focus change, a close) for after the work aside, and says whether it
    // did; handleWaiting runs what was kept, in order.
    bool afterAside(std::function<void()> handle);
    void handleWaiting();
    void takeFocusChange(QWindow* window);
    void takeDisplayClose();
    std::deque<std::function<void()>> waitingAside_;
    bool busyAside_ = false;
    bool rotationWaiting_ = false;
};

extern TOrvantaF1* OrvantaF1;
