#include "orvantau1.h"

#include "aside.h"
#include "displayu1.h"
#include "errorreport.h"
#include "filecopy.h"
#include "formscale.h"
#include "paths.h"
#include "pick.h"
#include "stylepixmaps.h"
#include "supplyscan.h"
#include "ui_orvantau1.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QWindow>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

TOrvantaF1* OrvantaF1 = nullptr;

namespace {

// Where the window opens; the .ui form holds its client size and the controls.
constexpr int kFormLeft = 96;
constexpr int kFormTop = 48;

// The entries of the file list: its lines, where a line break at the very end starts no
// further entry and an empty text has none. Counted on the document's blocks, so a pick never
// copies or splits the whole text.
int entryCount(const QTextDocument* doc) {
    const int blocks = doc->blockCount();
    return doc->lastBlock().length() <= 1 ? blocks - 1 : blocks;
}

// `path` made absolute for a line on standard error, spelt as the copy's own messages spell
// it, so that one line never names one file two ways.
QString absolute(const QString& path) {
    return QString::fromStdString(orv::shownAbsolute(path.toStdString()));
}

// Why a scan of `folder` found no files: the system's words when the folder cannot be listed
// (missing, not a folder, not readable), else that nothing at any depth is a file.
QString whyNoFiles(const QString& folder) {
    const QByteArray utf8 = folder.toUtf8();
    std::error_code error;
    const std::filesystem::directory_iterator listing(std::u8string(utf8.begin(), utf8.end()),
                                                      error);
    if (error) {
        return QStringLiteral("no files found in %1: %2")
            .arg(absolute(folder), QString::fromLocal8Bit(error.message()));
    }
    return QStringLiteral("no files found in %1 or below it").arg(absolute(folder));
}

// Why a copy over `target` failed, the copy's own reason `whyNot` after it.
QString whyNoCopy(const QString& target, const std::string& whyNot) {
    return QStringLiteral("cannot replace %1: %2")
        .arg(absolute(target), QString::fromStdString(whyNot));
}

// What is told when a scan of `folder` finds files again, and a copy over `target` works again.
QString scanWorksAgain(const QString& folder) {
    return QStringLiteral("files found again in %1").arg(absolute(folder));
}
QString copyWorksAgain(const QString& target) {
    return QStringLiteral("replacing %1 works again").arg(absolute(target));
}

} // namespace

TOrvantaF1::TOrvantaF1(const TRunOptions& options, QWidget* parent)
    : QWidget(parent), ui(new Ui::TOrvantaF1), options_(options) {
    preloadStylePixmaps();
    ui->setupUi(this);
    reporter_ = std::make_unique<TReporter>(*ui->meMsgs);

    Timer1 = new QTimer(this);
    // Precise: a coarse timer may drift by 5 %, nine seconds of a three-minute interval.
    Timer1->setTimerType(Qt::PreciseTimer);
    setTimerInterval(kMsTimerDefault);
    Timer1->start();

    connect(Timer1, &QTimer::timeout, this, [this] { runHandler([this] { Timer1Timer(); }); });
    connect(ui->RadioButton1, &QRadioButton::toggled, this,
            [this] { runHandler([this] { RadioButton1Change(); }); });
    connect(ui->RadioButton2, &QRadioButton::toggled, this,
            [this] { runHandler([this] { RadioButton2Change(); }); });
    connect(ui->buDoCopyFile, &QPushButton::clicked, this,
            [this] { runHandler([this] { buDoCopyFileClick(); }); });
    connect(ui->cbDispOnTop, &QCheckBox::toggled, this,
            [this] { runHandler([this] { cbDispOnTopChange(); }); });
    connect(ui->buQuit, &QPushButton::clicked, this,
            [this] { runHandler([this] { buQuitClick(); }); });
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &TOrvantaF1::focusWindowChanged);

    ui->RadioButton1->installEventFilter(this);
    ui->RadioButton2->installEventFilter(this);

    FormCreate();
    ui->buQuit->setFocus();
    scaleForm(this, kFormLeft, kFormTop, formScaleFactor());
    // The two lines of static text size themselves to their text in this run's font.
    ui->laTxtTimerActive->adjustSize();
    ui->laTxtTimerActive1->adjustSize();
}

TOrvantaF1::~TOrvantaF1() {
    if (OrvantaF1 == this)
        OrvantaF1 = nullptr;
}

void TOrvantaF1::FormCreate() {
    // The folder as its scanned entries begin, so that the notice of an empty scan names it so.
    sPathToQuoteSupply =
        QString::fromStdString(orv::withOneTrailingDelimiter(options_.supplyFolder.toStdString()));
    const QString& target = options_.targetFile.path();
    reportLine(QStringLiteral("supply folder ") + absolute(sPathToQuoteSupply));
    reportLine(QStringLiteral("target ") + absolute(target));
    scanFails_ = TReporter::Condition(scanWorksAgain(sPathToQuoteSupply));
    copyFails_ = TReporter::Condition(copyWorksAgain(target));
    ui->meMsgs->clear();
    // Wayland lets no client keep its window on top, and Qt's Wayland platform drops the
    // request without a word.
    offerStayOnTop(!QGuiApplication::platformName().startsWith(QLatin1String("wayland")));
    // Both options start cleared: this selection runs RadioButton1Change, which sets the
    // interval of the first option.
    ui->RadioButton1->setChecked(true);
    ui->RadioButton1->setText(QStringLiteral("Change image every ") + QLatin1String(kTxt10Sec));
    ui->RadioButton2->setText(QStringLiteral("Change image every ") + QLatin1String(kTxt3Min));
    orv::removeStaleTemporaries(options_.targetFile.utf8());
}

void TOrvantaF1::offerStayOnTop(bool available) {
    ui->cbDispOnTop->setEnabled(available);
    if (available) {
        ui->cbDispOnTop->setToolTip(QString());
        return;
    }
    const QString why = QStringLiteral(
        "keeping the display window on top is not available on native Wayland; run on X11 or "
        "XWayland (QT_QPA_PLATFORM=xcb) for it");
    ui->cbDispOnTop->setToolTip(TReporter::sentence(why));
    reporter_->tell(why);
}

void TOrvantaF1::whileAnswering(const std::function<void()>& work) {
    {
        busyAside_ = true;
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{busyAside_};
        orv::runAside(work,
                      [] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); });
    }
    if (rotationWaiting_) {
        rotationWaiting_ = false;
        QMetaObject::invokeMethod(
            this, [this] { runHandler([this] { DoCopyAFile(); }); }, Qt::QueuedConnection);
    }
    if (!waitingAside_.empty())
        QMetaObject::invokeMethod(
            this, [this] { handleWaiting(); }, Qt::QueuedConnection);
}

bool TOrvantaF1::afterAside(std::function<void()> handle) {
    // Behind those already waiting, also once the work is done: a focus change that came
    // during the work and one that came after it must be handled in the order they came, or
    // the last focus would be taken for the earlier one's.
    if (!busyAside_ && waitingAside_.empty())
        return false;
    waitingAside_.push_back(std::move(handle));
    return true;
}

void TOrvantaF1::handleWaiting() {
    // Handled after the work, as they would have been had it kept the thread; one that starts
    // work aside again leaves the rest for when that is done.
    while (!busyAside_ && !waitingAside_.empty()) {
        const std::function<void()> handle = std::move(waitingAside_.front());
        waitingAside_.pop_front();
        handle();
    }
}

void TOrvantaF1::focusWindowChanged(QWindow* window) {
    if (!window)
        return;
    if (!afterAside([this, window = QPointer<QWindow>(window)] {
            if (window)
                takeFocusChange(window);
        }))
        takeFocusChange(window);
}

void TOrvantaF1::takeFocusChange(QWindow* window) {
    if (DisplayF1 && window == DisplayF1->windowHandle()) {
        lastFocus_ = LastFocus::Display;
        return;
    }
    if (window != windowHandle())
        return; // a message box, or nothing of ours
    const bool activation = lastFocus_ != LastFocus::Control || displayClosed_;
    lastFocus_ = LastFocus::Control;
    if (activation)
        queueActivation();
}

void TOrvantaF1::displayClosed() {
    if (!afterAside([this] { takeDisplayClose(); }))
        takeDisplayClose();
}

void TOrvantaF1::takeDisplayClose() {
    // mutter and kwin do not focus a window whose close button is clicked, and no window
    // manager moves the focus for a close from a task bar: the focus may never pass from the
    // display window to the control window. A close while the control window has the focus
    // is therefore a return to it; otherwise its next focus is. (Qt on X11 reports the focus
    // leaving for another program 100 ms late, in case a focus of its own follows: a close
    // within that time counts as one with the control window focused.)
    displayClosed_ = true;
    if (QGuiApplication::focusWindow() == windowHandle())
        queueActivation();
}

void TOrvantaF1::queueActivation() {
    // Run from the event loop, not from inside the focus change or close that is being
    // delivered; a close and the focus change that follows it make one activation.
    if (activating_ || activationQueued_)
        return;
    activationQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            activationQueued_ = false;
            runHandler([this] { FormActivate(); });
        },
        Qt::QueuedConnection);
}

void TOrvantaF1::FormActivate() {
    if (activating_)
        return;
    activating_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{activating_};

    const std::string supply = sPathToQuoteSupply.toStdString();
    std::vector<std::string> leftOut;
    orv::PathList found;
    whileAnswering([&] { found = orv::scanSupply(supply, &leftOut); });
    // An entry left out is told once, not at every activation while it stays.
    QSet<QString> leftOutNow;
    for (const std::string& line : leftOut) {
        const QString why = QString::fromStdString(line);
        if (!scanLeftOut_.contains(why))
            reporter_->tell(why);
        leftOutNow.insert(why);
    }
    scanLeftOut_ = std::move(leftOutNow);
    if (!found.empty()) {
        reporter_->working(scanFails_);
        showFileList(found);
    } else {
        reporter_->failing(scanFails_, whyNoFiles(sPathToQuoteSupply));
        QMessageBox box(QMessageBox::NoIcon, appTitle(),
                        QStringLiteral("No files found in ") + sPathToQuoteSupply, QMessageBox::Ok,
                        this);
        execAboveAll(box);
    }
    if (DisplayF1) {
        // Watched from its first showing on; installing again only moves the filter first.
        DisplayF1->installEventFilter(this);
        displayClosed_ = false;
        DisplayF1->makeVisible();
    }
    DoCopyAFile();
}

void TOrvantaF1::showFileList(const orv::PathList& entries) {
    // The list's text is already the entries, each followed by a line break.
    const std::string_view text = entries.text();
    ui->meFilesAvail->setPlainText(QString::fromUtf8(text.data(), qsizetype(text.size())));
}

QString TOrvantaF1::pickSource() {
    // Read from the box at every pick: the user's edits are candidates, and a name that the
    // box shows as two lines is two entries, as the user sees it.
    const QTextDocument* doc = ui->meFilesAvail->document();
    const int n = entryCount(doc);
    const std::size_t r = orv::programPicker().pick(static_cast<std::size_t>(n));
    return n > 0 ? doc->findBlockByNumber(static_cast<int>(r)).text() : QString();
}

bool TOrvantaF1::DoCopyAFile() {
    if (busyAside_) {
        // A tick while a large copy or scan goes on: it rotates once that is done, as a tick
        // does that comes while the thread is busy.
        rotationWaiting_ = true;
        return false;
    }
    const QString source = pickSource();
    const TTargetFile& target = options_.targetFile;
    const std::string from = source.toStdString();
    std::string whyNot;
    bool ok = false;
    whileAnswering([&] { ok = orv::copyOver(from, target.utf8(), &whyNot); });
    if (!ok) {
        const QString why = whyNoCopy(target.path(), whyNot);
        // A file refused for what it is (too large, still being written) is told once, also
        // when picks of other files come between its picks.
        if (copyWhyNotFor_.value(source) != why)
            reporter_->failing(copyFails_, why);
        copyWhyNotFor_.insert(source, why);
        return false;
    }
    copyWhyNotFor_.remove(source);
    reporter_->working(copyFails_);
    emit rotated(TRotation{source, target.path(), QDateTime::currentDateTimeUtc()});
    return true;
}

void TOrvantaF1::setTimerInterval(int ms) {
    // QTimer restarts on every setInterval; the same value must leave the count running.
    if (Timer1->interval() != ms)
        Timer1->setInterval(ms);
}

void TOrvantaF1::Timer1Timer() {
    DoCopyAFile();
}

void TOrvantaF1::RadioButton1Change() {
    iMsBetweenImageChanges = kMsFor10Sec;
    setTimerInterval(iMsBetweenImageChanges);
}

void TOrvantaF1::RadioButton2Change() {
    iMsBetweenImageChanges = kMsFor3Min;
    setTimerInterval(iMsBetweenImageChanges);
}

void TOrvantaF1::buDoCopyFileClick() {
    if (!DoCopyAFile())
        ui->meMsgs->appendPlainText(QStringLiteral("There was a problem, Houston"));
}

void TOrvantaF1::cbDispOnTopChange() {
    if (DisplayF1)
        DisplayF1->setStayOnTop(ui->cbDispOnTop->isChecked());
}

void TOrvantaF1::buQuitClick() {
    close();
}

bool TOrvantaF1::eventFilter(QObject* watched, QEvent* event) {
    if (DisplayF1 && watched == DisplayF1) {
        if (event->type() == QEvent::Close)
            displayClosed();
        return false;
    }
    if (watched != ui->RadioButton1 && watched != ui->RadioButton2)
        return QWidget::eventFilter(watched, event);
    QRadioButton* option = static_cast<QRadioButton*>(watched);
    QRadioButton* other = option == ui->RadioButton1 ? ui->RadioButton2 : ui->RadioButton1;
    // Tab enters the pair of options at the selected one, as on every desktop.
    if (event->type() == QEvent::FocusIn && !option->isChecked() && other->isChecked()) {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) {
            other->setFocus(reason);
            return true;
        }
    }
    // The arrow keys move the focus between the two options without selecting either: only
    // a click or Space changes the interval.
    if (event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Left:
        case Qt::Key_Right:
            other->setFocus(Qt::OtherFocusReason);
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TOrvantaF1::closeEvent(QCloseEvent* event) {
    // Closing the control window ends the program, the display window shown or not; ticks
    // that still arrive are not acted on.
    Timer1->stop();
    event->accept();
    QCoreApplication::quit();
}
