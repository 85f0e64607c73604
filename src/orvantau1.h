#pragma once

#include "pathlist.h"
#include "rotationpaths.h"

#include <QString>
#include <QWidget>

#include <memory>

namespace Ui {
class TOrvantaF1;
}
class QTimer;
class QWindow;

inline constexpr int kMsFor10Sec = 2000; // 2 seconds, whatever the name says
inline constexpr char kTxt10Sec[] = "2 seconds";
inline constexpr int kMsFor3Min = 180000;
inline constexpr char kTxt3Min[] = "3 minutes";

// The control window: the program's main window. It holds the file list from which pictures
// are picked, the message log, the rotation timer and the rotation itself.
class TOrvantaF1 : public QWidget {
    Q_OBJECT

public:
    explicit TOrvantaF1(const TRotationPaths& paths = {}, QWidget* parent = nullptr);
    ~TOrvantaF1() override;

    // One rotation: picks an entry of the file list at random, copies that file over the
    // target file and, when the copy worked, has the display window load and show the picture.
    // Returns whether the copy worked. The picture is decoded off this thread: one that cannot
    // be loaded is reported by the display window when its decode has failed.
    bool DoCopyAFile();

    QTimer* Timer1 = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class TOrvantaF1TestAccess;

    void FormCreate(const TRotationPaths& paths);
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
    void runQueuedActivation();
    // Offers "DisplayWindow On Top" where the window system can keep a window on top; where
    // it cannot, the check box is disabled and the reason is told once.
    void offerStayOnTop(bool available);
    void setTimerInterval(int ms);
    void showFileList(const orv::PathList& entries);
    // The pick of a rotation: counts the entries of the file list as it is now, draws one index
    // and returns that entry exactly as written; an empty path when the list has no entries.
    QString pickSource();

    std::unique_ptr<Ui::TOrvantaF1> ui;

    QString sPathToQuoteSupply;
    QString sPathToDest; // the target's folder, ending in a delimiter (or empty: the current one)
    QString sDestName;   // the target's file name
    qint32 iMsBetweenImageChanges = 0;

    // What the last line on standard error said about the scan and about the copy; empty once
    // the last one worked.
    QString scanWhyNot_;
    QString copyWhyNot_;

    // Which of the two windows last had the focus, to tell a return from the display window
    // from a return from another program or from a closed message box.
    enum class LastFocus { None, Control, Display };
    LastFocus lastFocus_ = LastFocus::None;
    bool activating_ = false;
    bool activationQueued_ = false;
    // The display window was closed since the last activation: the next time the control
    // window has the focus is an activation, wherever the focus comes from.
    bool displayClosed_ = false;
};

extern TOrvantaF1* OrvantaF1;
